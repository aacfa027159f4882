#include "base/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/dispatcher.h"
#include "sync_event.h"

using namespace wpk;
using wpktest::TEvent;

namespace {

// Counts its passes; can throw, name itself, free itself from its own pass.
class CountingThread : public TwpkIdThread {
public:
  CountingThread(bool aLoop, const std::string& aName = "")
      : TwpkIdThread(true, aLoop, aName) {}
  ~CountingThread() override {
    TerminateAndWaitFor();
    if (Destroyed) Destroyed->Set();
  }

  std::atomic<int> Passes{0};
  std::atomic<bool> WasCurrentInside{false};
  std::atomic<uint32_t> IdInside{0};
  std::string NameInside;
  bool ThrowOnPass = false;
  std::unique_ptr<CountingThread>* FreeMe = nullptr;  // freed from inside the pass
  std::atomic<bool> FreeReturned{false};
  std::atomic<bool>* FreedEarly = nullptr;  // the object was gone when wpkFreeThread returned
  TEvent PassDone;
  TEvent* Destroyed = nullptr;

protected:
  void Run() override {
    TwpkIdThread::Run();
    WasCurrentInside = IsCurrentThread();
    IdInside = wpkCurrentThreadId();
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    NameInside = name;
    ++Passes;
    if (FreeMe) {
      wpkFreeThread(*FreeMe);
      FreeReturned = true;
      if (FreedEarly) *FreedEarly = Destroyed && Destroyed->IsSet();
      PassDone.Set();
      return;
    }
    PassDone.Set();
    if (ThrowOnPass) throw std::runtime_error("pass failed");
    WaitTerminated(5);
  }
};

bool WaitUntil(const std::function<bool()>& aDone, int aMs = 5000) { return wpkRunUntil(aDone, aMs); }

}  // namespace

TEST(IdThread, SinglePassPerStartWithoutLoop) {
  CountingThread t(false, "SinglePass");
  EXPECT_TRUE(t.Stopped()) << "created suspended";
  EXPECT_EQ(t.ThreadId(), 0u);
  t.Start();
  ASSERT_TRUE(WaitUntil([&] { return t.Passes == 1 && t.Stopped(); })) << "first pass did not run";
  EXPECT_FALSE(wpkRunUntil([&] { return t.Passes > 1; }, 100)) << "Loop false runs one pass per start";
  t.Start();
  ASSERT_TRUE(WaitUntil([&] { return t.Passes == 2; })) << "second start did not run a pass";
  EXPECT_TRUE(t.WasCurrentInside.load());
  EXPECT_FALSE(t.IsCurrentThread()) << "the test thread is not the worker";
  EXPECT_NE(t.ThreadId(), 0u);
  EXPECT_EQ(t.ThreadId(), t.IdInside.load());
  EXPECT_NE(t.ThreadId(), wpkCurrentThreadId());
  EXPECT_EQ(t.NameInside, "SinglePass");
  t.TerminateAndWaitFor();
  EXPECT_TRUE(t.Finished());
}

TEST(IdThread, LoopsUntilTerminatedAndDoesNotRestart) {
  CountingThread t(true, "ALongThreadNameBeyondTheLimit");
  t.Start();
  ASSERT_TRUE(WaitUntil([&] { return t.Passes >= 3; })) << "loop mode did not repeat its pass";
  EXPECT_EQ(t.NameInside, "ALongThreadName") << "names are cut to 15 characters";
  t.TerminateAndWaitFor();
  EXPECT_TRUE(t.Terminated());
  EXPECT_TRUE(t.Finished());
  const int passes = t.Passes;
  t.Start();
  EXPECT_FALSE(wpkRunUntil([&] { return t.Passes > passes; }, 100)) << "a terminated thread ran again";
}

TEST(IdThread, StopPausesTheLoopAndStartResumesIt) {
  CountingThread t(true);
  t.Start();
  ASSERT_TRUE(WaitUntil([&] { return t.Passes >= 1; }));
  t.Stop();
  EXPECT_TRUE(t.Stopped());
  // at most the pass running at Stop completes
  ASSERT_TRUE(WaitUntil([&] {
    const int a = t.Passes;
    return !wpkRunUntil([&] { return t.Passes != a; }, 60);
  })) << "the loop did not pause";
  const int paused = t.Passes;
  t.Start();
  ASSERT_TRUE(WaitUntil([&] { return t.Passes > paused; })) << "Start did not resume the loop";
}

TEST(IdThread, AnExceptionEscapingRunEndsTheThread) {
  CountingThread t(true);
  t.ThrowOnPass = true;
  t.Start();
  ASSERT_TRUE(WaitUntil([&] { return t.Finished(); })) << "worker still running after an exception";
  EXPECT_EQ(t.Passes.load(), 1);
  EXPECT_TRUE(t.Terminated());
}

TEST(FreeThread, FromAnotherThreadTerminatesWaitsAndClears) {
  TEvent destroyed;
  auto t = std::make_unique<CountingThread>(true);
  t->Destroyed = &destroyed;
  t->Start();
  ASSERT_TRUE(t->PassDone.WaitFor(5000));
  wpkFreeThread(t);
  EXPECT_EQ(t, nullptr);
  EXPECT_TRUE(destroyed.IsSet()) << "freed from outside, the object is gone when the call returns";
  wpkFreeThread(t);  // empty reference: nothing happens
}

TEST(FreeThread, NeverStartedThreadIsFreedAtOnce) {
  TEvent destroyed;
  auto t = std::make_unique<CountingThread>(true);
  t->Destroyed = &destroyed;
  wpkFreeThread(t);
  EXPECT_EQ(t, nullptr);
  EXPECT_TRUE(destroyed.IsSet());
}

TEST(FreeThread, FromInsideItsOwnPassReturnsAndFreesLater) {
  TEvent destroyed;
  auto holder = std::make_unique<std::unique_ptr<CountingThread>>(std::make_unique<CountingThread>(true));
  CountingThread* raw = holder->get();
  raw->Destroyed = &destroyed;
  raw->FreeMe = holder.get();
  std::atomic<bool> freedEarly{true};
  raw->FreedEarly = &freedEarly;
  raw->Start();
  ASSERT_TRUE(destroyed.WaitFor(5000)) << "a thread freed from its own pass was never released";
  EXPECT_FALSE(freedEarly.load()) << "the object must outlive the pass that freed it";
  EXPECT_EQ(*holder, nullptr);
}

namespace {

// A pass that is a delivery (so wpkFreeThread from outside hands the object
// to its worker) and ends as soon as the thread is terminated, without
// waiting for a wake-up.
class SpinningDelivery : public TwpkIdThread {
public:
  SpinningDelivery() : TwpkIdThread(true, true) {}
  ~SpinningDelivery() override {
    TerminateAndWaitFor();
    // Relaxed on purpose: the test thread watches this count without
    // synchronising with the worker, so that ThreadSanitizer judges the
    // freeing call's own accesses against the worker's.
    Destroyed.fetch_add(1, std::memory_order_relaxed);
  }
  static inline std::atomic<int> Destroyed{0};  // outlives every worker
  std::atomic<bool> Inside{false};

protected:
  void Run() override {
    TwpkIdThread::Run();
    TExecutingScope executing(this);
    Inside = true;
    while (!Terminated()) {
    }
  }
};

}  // namespace

TEST(FreeThread, AWorkerEndingAtOnceNeverMeetsTheFreeingCall) {
  // The worker may free the object the moment it sees itself terminated:
  // the call that handed it over must be done with the object by then.
  for (int i = 0; i < 50; ++i) {
    const int destroyed = SpinningDelivery::Destroyed.load(std::memory_order_relaxed);
    auto t = std::make_unique<SpinningDelivery>();
    t->Start();
    ASSERT_TRUE(WaitUntil([&] { return t->Inside.load(); })) << "round " << i;
    wpkFreeThread(t);
    EXPECT_EQ(t, nullptr);
    // Polled by hand, not with WaitUntil: the dispatcher's lock it takes
    // could order this thread after the worker and hide the race.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto freed = [&] { return SpinningDelivery::Destroyed.load(std::memory_order_relaxed) > destroyed; };
    while (!freed() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(freed()) << "round " << i << ": the worker did not free the object";
  }
}
