#include "base/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace wpk {

namespace {

// State of a call whose caller waits for it (wpkSynchronizeMethod).
struct TSyncState {
  std::mutex Mutex;
  std::condition_variable Done;
  bool Finished = false;
  std::exception_ptr Error;
};

struct TPendingCall {
  TwpkMethod Method;
  std::shared_ptr<TSyncState> Sync;  // empty for queued calls
};

struct TDispatcher {
  std::mutex Mutex;
  std::condition_variable Wake;  // new calls, or an explicit wake-up
  std::deque<TPendingCall> Calls;
  uint64_t WakeCount = 0;
  // Read on every queued call: an atomic of its own, not under Mutex.
  std::atomic<std::thread::id> MainThread{std::this_thread::get_id()};
  std::function<void()> WakeUp;
  std::function<void(std::exception_ptr)> ExceptionHandler;
};

TDispatcher& Dispatcher() {
  // First used during static initialisation (see below).  Never destroyed:
  // threads that end after main() returns may still wake the main thread.
  static TDispatcher* d = new TDispatcher;
  return *d;
}

// Makes the thread that runs static initialisation (main's thread) the main thread.
const bool gDispatcherReady = (Dispatcher(), true);

void ReportUnhandled(std::exception_ptr aError) {
  std::function<void(std::exception_ptr)> handler;
  {
    std::lock_guard<std::mutex> g(Dispatcher().Mutex);
    handler = Dispatcher().ExceptionHandler;
  }
  try {
    if (handler) {
      handler(aError);
      return;
    }
    std::rethrow_exception(aError);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Unhandled exception in a queued call: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Unhandled exception in a queued call\n");
  }
}

// This thread's wake-up batching (TwpkWakeUpBatch): how many batches it is
// in, and how many items wait behind the wake-up it holds back (0: none held).
thread_local int tBatchDepth = 0;
thread_local int tHeldItems = 0;

// Wakes the main thread: its wait in wpkRunUntil, and the host's loop.
void WakeUp(std::unique_lock<std::mutex>& aLock) {
  TDispatcher& d = Dispatcher();
  ++d.WakeCount;
  const std::function<void()> wakeUp = d.WakeUp;
  aLock.unlock();
  d.Wake.notify_all();
  if (wakeUp) wakeUp();
}

// Appends a call and wakes the main thread, unless aWake is false (the
// caller holds the wake-up back).
void Append(TPendingCall aCall, bool aWake = true) {
  TDispatcher& d = Dispatcher();
  std::unique_lock<std::mutex> lock(d.Mutex);
  d.Calls.push_back(std::move(aCall));
  if (!aWake) return;
  tHeldItems = 0;  // this wake-up covers the held items too
  WakeUp(lock);
}

}  // namespace

TwpkWakeUpBatch::TwpkWakeUpBatch() { ++tBatchDepth; }

TwpkWakeUpBatch::~TwpkWakeUpBatch() {
  if (--tBatchDepth > 0) return;
  try {
    wpkFlushWakeUp();
  } catch (...) {
    // A host hook that fails leaves the calls to the main loop's next pass.
  }
}

void wpkQueueMethodHeld(TwpkMethod aMethod) {
  if (!aMethod) return;
  if (tBatchDepth == 0 || wpkIsMainThread()) {
    wpkQueueMethod(std::move(aMethod));
    return;
  }
  Append({std::move(aMethod), nullptr}, false);
  if (tHeldItems == 0) tHeldItems = 1;  // the first item held
  else wpkHoldWakeUp();
}

void wpkHoldWakeUp() {
  if (tHeldItems == 0) return;  // the item rides on a wake-up already given
  if (++tHeldItems >= kHeldWakeUpLimit) wpkFlushWakeUp();
}

void wpkFlushWakeUp() {
  if (tHeldItems == 0) return;
  tHeldItems = 0;
  std::unique_lock<std::mutex> lock(Dispatcher().Mutex);
  WakeUp(lock);
}

bool wpkIsMainThread() {
  return Dispatcher().MainThread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void wpkSetMainThread() {
  Dispatcher().MainThread.store(std::this_thread::get_id(), std::memory_order_release);
}

void wpkSetMainThreadWakeUp(std::function<void()> aWakeUp) {
  TDispatcher& d = Dispatcher();
  std::lock_guard<std::mutex> g(d.Mutex);
  d.WakeUp = std::move(aWakeUp);
}

void wpkSetUnhandledExceptionHandler(std::function<void(std::exception_ptr)> aHandler) {
  TDispatcher& d = Dispatcher();
  std::lock_guard<std::mutex> g(d.Mutex);
  d.ExceptionHandler = std::move(aHandler);
}

void wpkQueueMethod(TwpkMethod aMethod) {
  if (!aMethod) return;
  if (wpkIsMainThread()) {
    aMethod();
    return;
  }
  Append({std::move(aMethod), nullptr});
}

void wpkSynchronizeMethod(TwpkMethod aMethod) {
  if (!aMethod) return;
  if (wpkIsMainThread()) {
    aMethod();
    return;
  }
  auto sync = std::make_shared<TSyncState>();
  Append({std::move(aMethod), sync});
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lk(sync->Mutex);
    sync->Done.wait(lk, [&] { return sync->Finished; });
    error = std::move(sync->Error);  // the exception now lives on this thread only
  }
  if (error) std::rethrow_exception(error);
}

int wpkProcessPendingCalls() {
  if (!wpkIsMainThread()) return 0;
  TDispatcher& d = Dispatcher();
  size_t limit;
  {
    std::lock_guard<std::mutex> g(d.Mutex);
    limit = d.Calls.size();  // calls queued while we run wait for the next pass
  }
  int count = 0;
  // One call at a time off the shared queue, so that a call which pumps the
  // queue itself (nested) still sees the remaining calls in order.
  for (size_t i = 0; i < limit; ++i) {
    TPendingCall call;
    {
      std::lock_guard<std::mutex> g(d.Mutex);
      if (d.Calls.empty()) break;
      call = std::move(d.Calls.front());
      d.Calls.pop_front();
    }
    ++count;
    std::exception_ptr error;
    try {
      call.Method();
    } catch (...) {
      error = std::current_exception();
    }
    if (call.Sync) {
      {
        std::lock_guard<std::mutex> g(call.Sync->Mutex);
        call.Sync->Error = std::move(error);
        call.Sync->Finished = true;
      }
      call.Sync->Done.notify_all();
    } else if (error) {
      ReportUnhandled(error);
    }
  }
  return count;
}

bool wpkRunUntil(const std::function<bool()>& aDone, int aTimeoutMs) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(std::max(aTimeoutMs, 0));
  // A condition may turn true on another thread without anything being
  // queued; the sleep is therefore cut into slices.
  const auto slice = std::chrono::milliseconds(10);
  TDispatcher& d = Dispatcher();
  const bool main = wpkIsMainThread();
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> g(d.Mutex);
      seen = d.WakeCount;
    }
    if (main) wpkProcessPendingCalls();
    if (aDone()) return true;
    auto now = clock::now();
    if (aTimeoutMs >= 0 && now >= deadline) return false;
    auto until = now + slice;
    if (aTimeoutMs >= 0 && deadline < until) until = deadline;
    std::unique_lock<std::mutex> lk(d.Mutex);
    d.Wake.wait_until(lk, until, [&] {
      return d.WakeCount != seen || (main && !d.Calls.empty());
    });
  }
}

void wpkWakeMainThread() {
  TDispatcher& d = Dispatcher();
  {
    std::lock_guard<std::mutex> g(d.Mutex);
    ++d.WakeCount;
  }
  d.Wake.notify_all();
}

int wpkPendingCallCount() {
  TDispatcher& d = Dispatcher();
  std::lock_guard<std::mutex> g(d.Mutex);
  return static_cast<int>(d.Calls.size());
}

}  // namespace wpk
