// Root of every component of the library: a non-visual object with a
// version, a loading phase and free notifications between components.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace wpk {

enum class TOperation { opInsert, opRemove };

class TwpkComponent_Base {
public:
  TwpkComponent_Base() = default;
  virtual ~TwpkComponent_Base();
  TwpkComponent_Base(const TwpkComponent_Base&) = delete;
  TwpkComponent_Base& operator=(const TwpkComponent_Base&) = delete;

  static constexpr const char* kVersion = "2025.5.0";
  std::string Version() const { return kVersion; }

  // This library has no design mode.
  bool IsDesigning() const { return false; }
  bool IsDestroying() const { return FDestroying.load(); }
  bool IsLoading() const { return FLoading; }

  // Loading phase: properties set between BeginLoading and Loaded are stored
  // without side effects; Loaded then applies them (a stored Active = true
  // connects once, an API component registers with its client, ...).
  void BeginLoading() { FLoading = true; }
  virtual void Loaded() { FLoading = false; }

  // Ask to be told (Notification with opRemove) when aComponent is destroyed,
  // and tell it the same about us.  Mutual, as between a client and its API.
  void FreeNotification(TwpkComponent_Base* aComponent);
  void RemoveFreeNotification(TwpkComponent_Base* aComponent);

protected:
  // Called on every component that asked for a free notification.
  virtual void Notification(TwpkComponent_Base* /*aComponent*/, TOperation /*aOperation*/) {}
  // Derived destructors call this first so that IsDestroying reads true
  // while they tear down.
  void Destroying() { FDestroying = true; }

private:
  std::atomic<bool> FDestroying{false};  // read by worker threads
  bool FLoading = false;
  std::vector<TwpkComponent_Base*> FFreeNotifies;
};

}  // namespace wpk
