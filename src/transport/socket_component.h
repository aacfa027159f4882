// Component bases of every socket component: the component locks and the
// notification mode (on which thread events are delivered).
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include "base/component.h"
#include "base/critical_section.h"
#include "base/notify.h"

namespace wpk {

class TwpkSocketConnection_Base;

// Whether this code runs inside a dynamically loaded library rather than a
// program; components then default to neNoSync.  Programs leave it false.
bool wpkIsLibrary();
void wpkSetIsLibrary(bool aValue);

class TwpkSocketComponent_Base : public TwpkComponent_Base {
public:
  static constexpr int kLockCount = 6;

  TwpkSocketComponent_Base();
  ~TwpkSocketComponent_Base() override;

  virtual void EnterCS();
  virtual void EnterCS(int aIndex);
  virtual void LeaveCS();
  virtual void LeaveCS(int aIndex);
  virtual bool AssignedCS() const { return true; }
  virtual bool AssignedCS(int aIndex) const { return aIndex >= 0 && aIndex < kLockCount; }

  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents; }
  virtual void SetNotifyEvents(TwsNotifyEvent aValue) { FNotifyEvents = aValue; }

  // Marks the connection freed; the caller then drops its reference.
  virtual void FreeConnection(const std::shared_ptr<TwpkSocketConnection_Base>& aConnection);

private:
  std::array<TwpkCriticalSection, kLockCount> FCSArray;
  TwpkCriticalSection FCS;
  std::atomic<TwsNotifyEvent> FNotifyEvents;  // read by the reading threads
};

class TwpkTCPComponent_Base : public TwpkSocketComponent_Base {};

}  // namespace wpk
