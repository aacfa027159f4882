#include "base/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "base/threads.h"
#include "sync_event.h"

using namespace wpk;
using wpktest::TEvent;

namespace {

// Drains what earlier tests may have left and restores the process-wide hooks.
class Dispatcher : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(wpkIsMainThread()) << "the test body must run on the main thread";
    wpkProcessPendingCalls();
  }
  void TearDown() override {
    wpkSetMainThreadWakeUp(nullptr);
    wpkSetUnhandledExceptionHandler(nullptr);
    wpkProcessPendingCalls();
  }
};

}  // namespace

TEST_F(Dispatcher, CallsOnTheMainThreadRunAtOnce) {
  bool queued = false, synced = false;
  wpkQueueMethod([&] { queued = true; });
  EXPECT_TRUE(queued);
  wpkSynchronizeMethod([&] { synced = true; });
  EXPECT_TRUE(synced);
  EXPECT_EQ(wpkPendingCallCount(), 0);
  EXPECT_THROW(wpkSynchronizeMethod([] { throw EwpkIOError("boom"); }), EwpkIOError);
}

TEST_F(Dispatcher, QueuedCallsFromSeveralThreadsRunInQueueOrderOnTheMainThread) {
  constexpr int kThreads = 4, kCalls = 200;
  std::mutex order;  // makes the queue order observable: sequence numbers are taken with the append
  int next = 0;
  std::vector<int> ran;
  std::atomic<int> offMain{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        std::lock_guard<std::mutex> g(order);
        const int seq = next++;
        wpkQueueMethod([&ran, &offMain, seq] {
          if (!wpkIsMainThread()) ++offMain;
          ran.push_back(seq);
        });
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ran.empty()) << "queued calls must wait for the main thread";
  ASSERT_TRUE(wpkRunUntil([&] { return ran.size() == kThreads * kCalls; }, 5000))
      << "only " << ran.size() << " calls ran";
  EXPECT_EQ(offMain.load(), 0);
  for (int i = 0; i < kThreads * kCalls; ++i) ASSERT_EQ(ran[i], i) << "out of order at " << i;
}

TEST_F(Dispatcher, SynchronizeFromAWorkerRunsOnMainAndReraisesThere) {
  std::atomic<bool> ranOnMain{false};
  std::atomic<bool> seenAfterReturn{false};
  std::string caught;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    bool flag = false;
    wpkSynchronizeMethod([&] {
      ranOnMain = wpkIsMainThread();
      flag = true;
    });
    seenAfterReturn = flag;  // the worker waited for the call
    try {
      wpkSynchronizeMethod([] { throw EwpkConvertError("bad value"); });
    } catch (const EwpkConvertError& e) {
      caught = e.what();
    }
    done = true;
  });
  EXPECT_TRUE(wpkRunUntil([&] { return done.load(); }, 5000)) << "worker did not finish";
  worker.join();
  EXPECT_TRUE(ranOnMain.load());
  EXPECT_TRUE(seenAfterReturn.load());
  EXPECT_EQ(caught, "bad value");
}

TEST_F(Dispatcher, AnExceptionInAQueuedCallDoesNotLoseTheRest) {
  std::vector<std::string> reported;
  wpkSetUnhandledExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      reported.push_back(x.what());
    }
  });
  std::vector<int> ran;
  std::thread worker([&] {
    wpkQueueMethod([&] { ran.push_back(1); });
    wpkQueueMethod([] { throw std::runtime_error("first failure"); });
    wpkQueueMethod([&] { ran.push_back(2); });
    wpkQueueMethod([] { throw EwpkIOError("second failure"); });
    wpkQueueMethod([&] { ran.push_back(3); });
  });
  worker.join();
  EXPECT_EQ(wpkProcessPendingCalls(), 5);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(reported, (std::vector<std::string>{"first failure", "second failure"}));
}

TEST_F(Dispatcher, WakeUpHookIsCalledForCallsFromWorkers) {
  std::atomic<int> wakeUps{0};
  wpkSetMainThreadWakeUp([&] { ++wakeUps; });
  std::thread worker([] {
    wpkQueueMethod([] {});
    wpkQueueMethod([] {});
  });
  worker.join();
  EXPECT_EQ(wakeUps.load(), 2);
  wpkQueueMethod([] {});  // on the main thread: runs at once, no wake-up
  EXPECT_EQ(wakeUps.load(), 2);
  EXPECT_EQ(wpkProcessPendingCalls(), 2);
}

TEST_F(Dispatcher, WakeUpsHeldInABatchComeWithTheLimitAFlushOrTheBatchsEnd) {
  std::atomic<int> wakeUps{0};
  wpkSetMainThreadWakeUp([&] { ++wakeUps; });
  std::vector<int> ran, seen;  // seen: wake-ups so far, after each step
  auto step = [&] { seen.push_back(wakeUps.load()); };
  std::thread worker([&] {
    {
      TwpkWakeUpBatch batch;
      wpkQueueMethodHeld([&] { ran.push_back(1); });
      for (int i = 2; i < kHeldWakeUpLimit; ++i) wpkHoldWakeUp();
      step();           // 0: all held
      wpkHoldWakeUp();  // the limit
      step();           // 1
      wpkHoldWakeUp();  // rides on the wake-up just given
      wpkFlushWakeUp();
      step();           // 1
      wpkQueueMethodHeld([&] { ran.push_back(2); });
      wpkFlushWakeUp();
      step();  // 2
      wpkQueueMethodHeld([&] { ran.push_back(3); });
      wpkQueueMethod([&] { ran.push_back(4); });  // wakes for both
      step();                                      // 3
      {
        TwpkWakeUpBatch inner;
        wpkQueueMethodHeld([&] { ran.push_back(5); });
      }
      step();  // 3: an inner batch's end gives nothing
    }
    step();                                         // 4: the outermost's does
    wpkQueueMethodHeld([&] { ran.push_back(6); });  // outside a batch: at once
    step();                                         // 5
  });
  worker.join();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 1, 2, 3, 3, 4, 5}));
  EXPECT_EQ(wpkProcessPendingCalls(), 6);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(Dispatcher, ProcessingOffTheMainThreadDoesNothing) {
  std::atomic<int> processed{-1};
  bool ran = false;
  std::thread worker([&] {
    wpkQueueMethod([&] { ran = true; });
    processed = wpkProcessPendingCalls();
  });
  worker.join();
  EXPECT_EQ(processed.load(), 0);
  EXPECT_FALSE(ran);
  wpkProcessPendingCalls();
  EXPECT_TRUE(ran);
}

TEST_F(Dispatcher, RunUntilTimesOutAndWakesForCalls) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wpkRunUntil([] { return false; }, 100));
  const double waited = wpktest::SecondsSince(start);
  EXPECT_GE(waited, 0.09);
  EXPECT_LT(waited, 3.0);

  bool ran = false;
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    wpkQueueMethod([&] { ran = true; });
  });
  EXPECT_TRUE(wpkRunUntil([&] { return ran; }, 5000));
  worker.join();
}

TEST_F(Dispatcher, SetMainThreadMovesTheRole) {
  std::atomic<bool> wasMain{false}, isMainAfter{false};
  std::thread other([&] {
    wasMain = wpkIsMainThread();
    wpkSetMainThread();
    isMainAfter = wpkIsMainThread();
  });
  other.join();
  EXPECT_FALSE(wasMain.load());
  EXPECT_TRUE(isMainAfter.load());
  EXPECT_FALSE(wpkIsMainThread());
  wpkSetMainThread();
  EXPECT_TRUE(wpkIsMainThread());
}

namespace {

// A worker whose single pass waits for a call on the main thread.
class SyncingThread : public TwpkIdThread {
public:
  explicit SyncingThread(TEvent& aStarted, std::atomic<bool>& aRan)
      : TwpkIdThread(true, false, "SyncingThread"), FStarted(aStarted), FRan(aRan) {}
  ~SyncingThread() override { TerminateAndWaitFor(); }

protected:
  void Run() override {
    FStarted.Set();
    wpkSynchronizeMethod([this] { FRan = true; });
  }

private:
  TEvent& FStarted;
  std::atomic<bool>& FRan;
};

}  // namespace

TEST_F(Dispatcher, MainThreadJoiningAWorkerBlockedInSynchronizeDoesNotDeadlock) {
  TEvent started;
  std::atomic<bool> ran{false};
  auto thread = std::make_unique<SyncingThread>(started, ran);
  thread->Start();
  ASSERT_TRUE(started.WaitFor(5000)) << "worker did not start";
  {
    wpktest::TDeadlockGuard guard("destroying a thread that waits in wpkSynchronizeMethod", 20);
    thread.reset();  // terminates and waits, running the pending call meanwhile
  }
  EXPECT_TRUE(ran.load());
}
