// Re-entrant lock of the library, its time-out exception, and a small
// lockable base object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/exceptions.h"

namespace wpk {

WPK_DECLARE_EXCEPTION(TwpkCriticalSectionException, EwpkException);

// Process-wide settings of TwpkCriticalSection::Acquire.
// CSAcquireTimeout: failed retries tolerated before Acquire gives up;
// 0 or less (the default) waits without limit.
// CSAcquireSleep: pause in milliseconds between two retries (default 1).
int32_t CSAcquireTimeout();
void SetCSAcquireTimeout(int32_t aValue);
int32_t CSAcquireSleep();
void SetCSAcquireSleep(int32_t aValue);

// A re-entrant mutual-exclusion lock: the owning thread may take it again and
// must release it as often as it took it.  Also usable with std::lock_guard /
// std::unique_lock (lock() = Acquire, unlock() = Release).
class TwpkCriticalSection {
public:
  TwpkCriticalSection() = default;
  virtual ~TwpkCriticalSection() = default;
  TwpkCriticalSection(const TwpkCriticalSection&) = delete;
  TwpkCriticalSection& operator=(const TwpkCriticalSection&) = delete;

  // Takes the lock; with CSAcquireTimeout > 0 gives up after that many
  // retries with TwpkCriticalSectionException ("Critical Section Acquire
  // Timeout!!!"), the lock then not held.
  virtual void Acquire();
  // Leaves the lock once; a release by a thread that does not hold it is ignored.
  virtual void Release();
  // Blocking enter.
  virtual void Enter();
  // One non-blocking attempt; true when the lock was taken.
  virtual bool TryEnter();
  bool TryAcquire() { return TryEnter(); }
  // True when no thread holds the lock (the caller included).
  bool CanFree();
  // True when the calling thread holds the lock.
  bool HeldByCurrentThread();

  void lock() { Acquire(); }
  void unlock() { Release(); }
  bool try_lock() { return TryEnter(); }

private:
  std::mutex FMutex;                     // held while a thread owns the section
  std::atomic<std::thread::id> FOwner{};  // that thread (set and cleared by it)
  int FCount = 0;                        // how often it took the section (owner only)
};

// A plain object with its own lock.
class TwpkThreadSafeBase {
public:
  TwpkThreadSafeBase();
  virtual ~TwpkThreadSafeBase();

protected:
  virtual void DoEnterCS();
  virtual void DoLeaveCS();
  std::unique_ptr<TwpkCriticalSection> FCS;
};

class TwpkThreadSafe : public TwpkThreadSafeBase {
public:
  void EnterCS() { DoEnterCS(); }
  void LeaveCS() { DoLeaveCS(); }
};

}  // namespace wpk
