// Timer on a worker thread of its own.  Each period counts Interval down in
// 100 ms steps, then delivers the tick as NotifyEvents says: on the worker
// (neNoSync), queued to the main thread (neAsynchronous) or on the main thread
// while the worker waits (neSynchronous).
//
// Configure it before enabling: DebugName, NotifyEvents, OnTimer, OnException,
// Interval, then SetEnabled(true) or Start().  A disabled (terminated) timer
// does not run again; free it with wpkFreeThread and create a new one.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "base/notify.h"
#include "base/threads.h"

namespace wpk {

class TwpkTimer;
using TwpkTimerOnException = std::function<void(TwpkTimer* Sender, const std::exception& E)>;

class TwpkTimer : public TwpkIdThread {
public:
  TwpkTimer();
  ~TwpkTimer() override;

  int32_t Interval() const { return FInterval.load(); }
  void SetInterval(int32_t aValue) { FInterval.store(aValue); }
  bool Enabled() const { return FEnabled.load(); }
  // true: Start; false: Terminate (no further tick; the worker ends within
  // about 100 ms).
  void SetEnabled(bool aValue);
  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
  void SetNotifyEvents(TwsNotifyEvent aValue) { FNotifyEvents.store(aValue); }

  std::function<void(TwpkTimer* Sender)> OnTimer;
  TwpkTimerOnException OnException;

  // Tick delivery (runs OnTimer); public so that queued deliveries can call it.
  virtual void DoOnTimer();

protected:
  void Run() override;
  virtual void DoOnException(const std::exception& E);

private:
  // Shared with the ticks queued to the main thread: the destructor clears it,
  // so a tick still queued after the timer was freed is dropped.
  struct TAlive {
    std::mutex Mutex;
    TwpkTimer* Timer;
  };
  std::atomic<bool> FEnabled{false};
  std::atomic<int32_t> FInterval{60000};
  std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
  bool FSetThreadName = false;
  std::shared_ptr<TAlive> FAlive;
};

}  // namespace wpk
