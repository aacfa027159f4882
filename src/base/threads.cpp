/*
 * Runs code on worker threads. TIdThread keeps its terminated, stopped and finished flags under
 * FMutex and signals FCond; its worker runs BeforeRun, then one Run pass per start (or repeatedly
 * while looping) until terminated, then AfterRun. Joins in WaitFor and the destructors let a main
 * thread keep serving dispatcher calls meanwhile. TwpkIdThread tracks threads inside a delivery so
 * a self-freeing object is deleted only after they leave; TwpkThread loops DoExecute until
 * terminated.
 */
#include "base/threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "base/dispatcher.h"
#include "base/exceptions.h"

namespace wpk {

void wpkSetCurrentThreadName(const std::string& aName) {
  if (aName.empty()) return;
  // Linux thread names hold at most 15 characters plus the terminator and a longer one is refused,
  // so it is cut.
  pthread_setname_np(pthread_self(), aName.substr(0, 15).c_str());
}

uint32_t wpkCurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

namespace {

// Waits for a flag set by a worker as it ends; the main thread keeps running
// the dispatcher's pending calls meanwhile (the worker may be waiting for one).
template <class F>
void WaitForWorkerEnd(F aFinished) {
  // Only the main thread pumps; on any other thread this returns at once and the caller's join
  // does the waiting.
  if (wpkIsMainThread()) wpkRunUntil(aFinished, -1);
}

}  // namespace

// ---------------------------------------------------------------- TIdThread

TIdThread::TIdThread(bool ACreateSuspended, bool ALoop, const std::string& AName)
    : FName(AName), FCreateSuspended(ACreateSuspended), FLoop(ALoop) {}

TIdThread::~TIdThread() {
  {
    std::lock_guard<std::mutex> g(FMutex);
    // Terminated before notifying, so a worker waiting to be started wakes up and leaves its loop.
    FTerminated = true;
  }
  FCond.notify_all();
  // FJoinMutex keeps this and WaitFor from joining the same thread twice.
  std::lock_guard<std::mutex> j(FJoinMutex);
  if (FThread.joinable()) {
    // Reached when Execute deletes the object on its own thread, where a join could not succeed.
    if (FThread.get_id() == std::this_thread::get_id()) {
      FThread.detach();  // the worker frees itself; it returns right after
    } else {
      WaitForWorkerEnd([this] { return Finished(); });
      FThread.join();
    }
  }
}

void TIdThread::AfterConstruction() {
  // Kept out of the constructor so the worker does not call the virtual hooks before the derived
  // parts are built.
  if (!FCreateSuspended) Start();
}

void TIdThread::Start() {
  std::lock_guard<std::mutex> g(FMutex);
  if (FTerminated) return;
  FStopped = false;
  // The first start spawns the worker; later ones only wake it for another pass, and any start
  // after Terminate is ignored.
  if (!FSpawned) {
    FThread = std::thread([this] { Execute(); });
    FSpawned = true;
  } else {
    FCond.notify_all();
  }
}

void TIdThread::Stop() {
  std::lock_guard<std::mutex> g(FMutex);
  FStopped = true;
}

void TIdThread::Terminate() {
  {
    std::lock_guard<std::mutex> g(FMutex);
    FTerminated = true;
  }
  FCond.notify_all();
}

void TIdThread::WaitFor() {
  std::lock_guard<std::mutex> j(FJoinMutex);
  if (!FThread.joinable() || FThread.get_id() == std::this_thread::get_id()) return;
  WaitForWorkerEnd([this] { return Finished(); });
  FThread.join();
}

void TIdThread::TerminateAndWaitFor() {
  Terminate();
  WaitFor();
}

bool TIdThread::Terminated() const {
  std::lock_guard<std::mutex> g(FMutex);
  return FTerminated;
}

bool TIdThread::Stopped() const {
  std::lock_guard<std::mutex> g(FMutex);
  return FTerminated || FStopped;
}

bool TIdThread::Finished() const {
  std::lock_guard<std::mutex> g(FMutex);
  return FinishedLocked();
}

bool TIdThread::Loop() const {
  std::lock_guard<std::mutex> g(FMutex);
  return FLoop;
}

void TIdThread::SetLoop(bool aValue) {
  std::lock_guard<std::mutex> g(FMutex);
  FLoop = aValue;
}

std::string TIdThread::Name() const {
  std::lock_guard<std::mutex> g(FMutex);
  return FName;
}

void TIdThread::SetName(const std::string& aValue) {
  std::lock_guard<std::mutex> g(FMutex);
  FName = aValue;
}

bool TIdThread::WaitTerminated(int aMs) {
  std::unique_lock<std::mutex> lk(FMutex);
  FCond.wait_for(lk, std::chrono::milliseconds(aMs), [this] { return FTerminated; });
  return FTerminated;
}

bool TIdThread::WaitFinished(int aMs) {
  std::unique_lock<std::mutex> lk(FMutex);
  return FCond.wait_for(lk, std::chrono::milliseconds(aMs), [this] { return FinishedLocked(); });
}

void TIdThread::Execute() {
  wpkSetCurrentThreadName(Name());
  try {
    BeforeRun();
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(FMutex);
        FCond.wait(lk, [this] { return FTerminated || !FStopped; });
        if (FTerminated) break;
      }
      // Run is called without FMutex, so Stop, Terminate and the getters still work while a pass
      // runs.
      Run();
      std::lock_guard<std::mutex> g(FMutex);
      // Without Loop, each Start gives one pass before the worker waits again.
      if (!FLoop) FStopped = true;
    }
  } catch (...) {
    // an exception escaping a pass ends the worker
  }
  try {
    AfterRun();
  } catch (...) {
  }
  bool freeSelf;
  {
    std::lock_guard<std::mutex> g(FMutex);
    FTerminated = true;
    // Both flags are set and notified under FMutex, so WaitFinished and a concurrent FreeOnFinish
    // see one consistent state.
    FFinished = true;
    freeSelf = FFreeOnFinish;
    FCond.notify_all();
  }
  wpkWakeMainThread();
  if (freeSelf) {
    // Waits for other threads still inside a delivery before the object goes away.
    WaitDeliveriesDone();
    delete this;  // the destructor detaches this worker
  }
}

void TIdThread::FreeOnFinish() {
  // Terminated first, while the worker may not free the object yet: once
  // FFreeOnFinish is set, a worker that ends deletes it at once, so nothing
  // here may touch the object after that (not even Terminate's wake-up).
  Terminate();
  bool noWorker;
  {
    std::lock_guard<std::mutex> g(FMutex);
    FFreeOnFinish = true;
    // Read in the same locked step that sets FFreeOnFinish: if the worker finished first, it saw
    // the flag false and will not delete; otherwise it will. Either way exactly one side deletes.
    noWorker = !FSpawned || FFinished;
  }
  if (noWorker) {
    // Nobody is left to free it: a short-lived thread does, once the
    // delivery that asked for it has returned.
    std::thread([this] {
      WaitDeliveriesDone();
      delete this;
    }).detach();
  }
}

// ------------------------------------------------------------- TwpkIdThread

TwpkIdThread::TwpkIdThread(bool ACreateSuspended, bool ALoop, const std::string& AName)
    : TIdThread(ACreateSuspended, ALoop, AName) {}

// Joins here, while this class's members still exist, instead of leaving it to the base
// destructor.
TwpkIdThread::~TwpkIdThread() { TerminateAndWaitFor(); }

std::string TwpkIdThread::DebugName() const {
  std::lock_guard<std::mutex> g(FExecMutex);
  return FDebugName;
}

void TwpkIdThread::SetDebugName(const std::string& aValue) {
  std::lock_guard<std::mutex> g(FExecMutex);
  FDebugName = aValue;
}

bool TwpkIdThread::IsExecuting() const {
  std::lock_guard<std::mutex> g(FExecMutex);
  return !FExecuting.empty();
}

bool TwpkIdThread::IsCurrentThread() const {
  const uint32_t id = FThreadId.load();
  return id != 0 && id == wpkCurrentThreadId();
}

void TwpkIdThread::Run() {
  if (FThreadId.load() == 0) FThreadId.store(wpkCurrentThreadId());
}

void TwpkIdThread::BeforeRun() { FThreadId.store(wpkCurrentThreadId()); }

void TwpkIdThread::BeginExecuting() {
  std::lock_guard<std::mutex> g(FExecMutex);
  FExecuting.push_back(std::this_thread::get_id());
}

void TwpkIdThread::EndExecuting() {
  // Notified under the lock: a waiter may delete the object as soon as it
  // gets the lock back.
  std::lock_guard<std::mutex> g(FExecMutex);
  // Removes a single entry for the calling thread, so nested Begin/End pairs unwind one at a time.
  for (auto it = FExecuting.begin(); it != FExecuting.end(); ++it) {
    if (*it == std::this_thread::get_id()) {
      FExecuting.erase(it);
      break;
    }
  }
  FExecDone.notify_all();
}

void TwpkIdThread::WaitDeliveriesDone() {
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lk(FExecMutex);
  // Entries of the calling thread are ignored, since waiting for its own delivery to end would
  // never finish.
  FExecDone.wait(lk, [&] {
    for (auto id : FExecuting)
      if (id != self) return false;
    return true;
  });
}

void wpkFreeThreadObject(TwpkIdThread* aThread) {
  if (!aThread) return;
  // From another thread with no delivery running, the object is deleted here; otherwise deletion
  // is left to FreeOnFinish.
  if (!aThread->IsCurrentThread() && !aThread->IsExecuting()) {
    if (!aThread->Terminated()) {
      aThread->Terminate();
      for (int i = 0; i < 1001 && !aThread->Terminated(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    delete aThread;  // waits for the worker to end
  } else {
    aThread->FreeOnFinish();
  }
}

// --------------------------------------------------------------- TwpkThread

TwpkThread::TwpkThread() = default;

TwpkThread::~TwpkThread() {
  Terminate();
  std::lock_guard<std::mutex> j(FJoinMutex);
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id()) {
      FThread.detach();
    } else {
      WaitForWorkerEnd([this] { return FFinished.load(); });
      FThread.join();
    }
  }
}

void TwpkThread::Start() {
  std::lock_guard<std::mutex> g(FMutex);
  // The thread starts at most once: a second Start, or one after Terminate, is ignored.
  if (FThread.joinable() || FTerminated) return;
  FThread = std::thread([this] { Execute(); });
}

void TwpkThread::Terminate() {
  {
    std::lock_guard<std::mutex> g(FMutex);
    FTerminated = true;
  }
  FCond.notify_all();
}

void TwpkThread::WaitFor() {
  std::lock_guard<std::mutex> j(FJoinMutex);
  if (!FThread.joinable() || FThread.get_id() == std::this_thread::get_id()) return;
  WaitForWorkerEnd([this] { return FFinished.load(); });
  FThread.join();
}

std::string TwpkThread::ThreadName() const {
  std::lock_guard<std::mutex> g(FMutex);
  return FThreadName;
}

void TwpkThread::SetThreadName(const std::string& aValue) {
  std::lock_guard<std::mutex> g(FMutex);
  FThreadName = aValue;
}

void TwpkThread::Execute() {
  if (!FSetThreadName) {
    FSetThreadName = true;
    wpkSetCurrentThreadName(ThreadName());
  }
  try {
    while (!Terminated()) {
      try {
        DoExecute();
      } catch (const std::exception& e) {
        // A std::exception from one pass goes to DoException and the loop goes on; any other
        // exception ends the thread.
        DoException(e);
      }
    }
  } catch (...) {
    // anything else (or a failing exception delivery) ends the thread
  }
  // Set after the loop, and then the main thread is woken so that WaitForWorkerEnd sees it.
  FFinished = true;
  wpkWakeMainThread();
}

void TwpkThread::DoExecute() {
  if (OnExecute) {
    OnExecute(this);
  } else {
    // nothing to do: idle instead of spinning
    std::unique_lock<std::mutex> lk(FMutex);
    // Terminate notifies FCond, so this 1 ms wait ends early when the thread is terminated.
    FCond.wait_for(lk, std::chrono::milliseconds(1), [this] { return FTerminated.load(); });
  }
}

void TwpkThread::DoException(const std::exception& E) {
  if (OnException) OnException(this, this, E);
}

}  // namespace wpk
