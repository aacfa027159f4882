// Worker threads: the looping thread base TIdThread, TwpkIdThread (which
// knows its own id and whether it is delivering a callback), the plain
// looping TwpkThread of the thread pool, and wpkFreeThread, the safe way to
// free a TwpkIdThread (and so a TwpkTimer) from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace wpk {

// Gives the calling thread a debugger-visible name (cut to the platform's
// limit, 15 bytes on Linux).
void wpkSetCurrentThreadName(const std::string& aName);
// The platform id of the calling thread (never 0).
uint32_t wpkCurrentThreadId();

// Looping worker thread on std::thread.
//
// The worker calls Run() once per start (Loop false) or again and again
// (Loop true) until it is stopped or terminated; an exception escaping Run
// ends the worker.  A C++ base cannot call into a subclass before the
// subclass is built, so a thread created with ACreateSuspended = false starts
// when the most-derived constructor calls AfterConstruction() (or Start()).
//
// Destroying terminates the worker and waits for it.  Subclasses that override
// Run must call TerminateAndWaitFor() in their own destructor, so that Run never
// runs on a half-destroyed object.  Waiting on the main thread keeps running
// the dispatcher's pending calls (a worker may be waiting in
// wpkSynchronizeMethod), so it cannot deadlock on that.
class TIdThread {
public:
  explicit TIdThread(bool ACreateSuspended = true, bool ALoop = true,
                     const std::string& AName = "");
  virtual ~TIdThread();
  TIdThread(const TIdThread&) = delete;
  TIdThread& operator=(const TIdThread&) = delete;

  // Lets a stopped or suspended thread run; no effect once terminated.
  void Start();
  // The worker pauses after the current pass (until Start or Terminate).
  void Stop();
  // Sets Terminated at once; the worker ends after the current pass.
  virtual void Terminate();
  // Waits until the worker has ended (returns at once when it never started,
  // or when called by the worker itself).
  void WaitFor();
  void TerminateAndWaitFor();

  bool Terminated() const;
  // Terminated, stopped or suspended.
  bool Stopped() const;
  // True once the worker has ended (or when it never ran and is terminated).
  bool Finished() const;
  // Waits up to aMs milliseconds for Finished (without running the
  // dispatcher's pending calls); returns Finished().
  bool WaitFinished(int aMs);
  bool Loop() const;
  void SetLoop(bool aValue);
  std::string Name() const;
  void SetName(const std::string& aValue);

protected:
  // One pass of the worker.
  virtual void Run() = 0;
  // On the worker, once before the first pass / once after the last one.
  virtual void BeforeRun() {}
  virtual void AfterRun() {}
  // Starts the worker when the thread was created with ACreateSuspended false.
  void AfterConstruction();
  // Waits up to aMs milliseconds or until terminated; returns Terminated().
  bool WaitTerminated(int aMs);
  // A thread that frees itself waits here (on its worker) before deleting
  // itself, so that no delivery still runs inside the object.
  virtual void WaitDeliveriesDone() {}

private:
  friend void wpkFreeThreadObject(class TwpkIdThread* aThread);
  void Execute();
  void FreeOnFinish();  // the worker deletes the object when it ends
  bool FinishedLocked() const { return FFinished || (!FSpawned && FTerminated); }  // under FMutex

  mutable std::mutex FMutex;
  std::condition_variable FCond;
  std::mutex FJoinMutex;  // one joiner at a time
  std::thread FThread;
  std::string FName;
  bool FCreateSuspended;
  bool FLoop;
  bool FStopped = true;
  bool FTerminated = false;
  bool FSpawned = false;
  bool FFinished = false;
  bool FFreeOnFinish = false;
};

// TIdThread that records its platform id on its first pass and tracks the
// user callbacks it delivers (IsExecuting), so that wpkFreeThread never waits
// for a thread from inside that thread's own callback.
class TwpkIdThread : public TIdThread {
public:
  explicit TwpkIdThread(bool ACreateSuspended = true, bool ALoop = true,
                        const std::string& AName = "");
  ~TwpkIdThread() override;

  std::string DebugName() const;
  void SetDebugName(const std::string& aValue);
  // True while a callback of this thread is being delivered (on any thread).
  bool IsExecuting() const;
  // True when the caller is this object's worker thread.
  bool IsCurrentThread() const;
  uint32_t ThreadId() const { return FThreadId.load(); }

protected:
  void Run() override;        // records the id; subclasses override
  void BeforeRun() override;  // records the id before the first pass
  // Marks a callback delivery on the calling thread; pair them (see the scope).
  void BeginExecuting();
  void EndExecuting();
  class TExecutingScope {
  public:
    explicit TExecutingScope(TwpkIdThread* aThread) : FThread(aThread) { FThread->BeginExecuting(); }
    ~TExecutingScope() { FThread->EndExecuting(); }
    TExecutingScope(const TExecutingScope&) = delete;
    TExecutingScope& operator=(const TExecutingScope&) = delete;
  private:
    TwpkIdThread* FThread;
  };
  // Waits until no other thread delivers a callback of this object.
  void WaitDeliveriesDone() override;

  std::atomic<uint32_t> FThreadId{0};

private:
  mutable std::mutex FExecMutex;
  std::condition_variable FExecDone;
  std::vector<std::thread::id> FExecuting;  // one entry per running delivery
  std::string FDebugName;
};

// Frees aThread (taking ownership) safely from any thread: from another
// thread, not inside one of its deliveries, it terminates it and waits for it;
// from its own worker or inside one of its deliveries it only terminates it
// and lets the worker delete the object when it ends.
void wpkFreeThreadObject(TwpkIdThread* aThread);

template <class T>
void wpkFreeThread(std::unique_ptr<T>& aThread) {
  static_assert(std::is_base_of_v<TwpkIdThread, T>, "wpkFreeThread frees TwpkIdThread objects");
  if (!aThread) return;
  TwpkIdThread* p = aThread.release();  // the reference is empty from now on
  wpkFreeThreadObject(p);
}

class TwpkThread;
using TwpkThreadExceptionEvent =
    std::function<void(TwpkThread* Sender, TwpkThread* aThread, const std::exception& E)>;

// Plain looping thread: created suspended; after Start it runs the execute
// delivery (OnExecute) until terminated; an exception raised there goes to the
// exception delivery (OnException) and the loop goes on.  Set the events
// before Start.
class TwpkThread {
public:
  TwpkThread();
  virtual ~TwpkThread();
  TwpkThread(const TwpkThread&) = delete;
  TwpkThread& operator=(const TwpkThread&) = delete;

  void Start();
  void Terminate();
  void WaitFor();  // main thread: keeps running pending dispatcher calls
  void TerminateAndWaitFor() { Terminate(); WaitFor(); }
  bool Terminated() const { return FTerminated.load(); }

  std::string ThreadName() const;
  void SetThreadName(const std::string& aValue);

  TwpkThreadExceptionEvent OnException;
  std::function<void(TwpkThread* Sender)> OnExecute;

protected:
  virtual void Execute();
  virtual void DoExecute();
  virtual void DoException(const std::exception& E);

private:
  mutable std::mutex FMutex;
  std::condition_variable FCond;
  std::mutex FJoinMutex;
  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  bool FSetThreadName = false;
  std::string FThreadName;
};

}  // namespace wpk
