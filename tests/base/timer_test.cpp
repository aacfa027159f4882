#include "base/timer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "base/dispatcher.h"
#include "base/exceptions.h"
#include "sync_event.h"

using namespace wpk;
using wpktest::TEvent;
using Clock = std::chrono::steady_clock;

namespace {

// Tells when it is destroyed.
class ObservedTimer : public TwpkTimer {
public:
  explicit ObservedTimer(std::atomic<bool>& aDestroyed) : FDestroyed(aDestroyed) {}
  ~ObservedTimer() override { FDestroyed = true; }

private:
  std::atomic<bool>& FDestroyed;
};

class Timer : public ::testing::Test {
protected:
  void SetUp() override { wpkProcessPendingCalls(); }
  void TearDown() override {
    wpkSetUnhandledExceptionHandler(nullptr);
    wpkProcessPendingCalls();
  }
};

bool Pump(const std::function<bool()>& aDone, int aMs = 5000) { return wpkRunUntil(aDone, aMs); }

}  // namespace

TEST_F(Timer, DefaultsAndNoTickWhenNeverStarted) {
  std::atomic<int> ticks{0};
  {
    TwpkTimer timer;
    EXPECT_EQ(timer.Interval(), 60000);
    EXPECT_FALSE(timer.Enabled());
    EXPECT_EQ(timer.NotifyEvents(), neNoSync);
    timer.SetInterval(100);
    timer.OnTimer = [&](TwpkTimer*) { ++ticks; };
    EXPECT_FALSE(Pump([&] { return ticks > 0; }, 400)) << "a timer that was never started ticked";
  }
  EXPECT_EQ(ticks.load(), 0);
}

TEST_F(Timer, Interval250TicksAboutEvery300ms) {
  std::mutex m;
  std::vector<Clock::time_point> at;
  std::atomic<bool> onWorker{true};
  std::string workerName;
  TwpkTimer timer;
  timer.SetDebugName("HeartBeat");
  timer.SetInterval(250);
  timer.OnTimer = [&](TwpkTimer* Sender) {
    if (!Sender->IsCurrentThread() || !Sender->IsExecuting() || wpkIsMainThread()) onWorker = false;
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> g(m);
    workerName = name;
    at.push_back(Clock::now());
  };
  const auto start = Clock::now();
  timer.SetEnabled(true);
  EXPECT_TRUE(timer.Enabled());
  ASSERT_TRUE(Pump([&] {
    std::lock_guard<std::mutex> g(m);
    return at.size() >= 3;
  })) << "three ticks did not come within 5 s";
  timer.SetEnabled(false);
  std::lock_guard<std::mutex> g(m);
  const double third = std::chrono::duration<double>(at[2] - start).count();
  EXPECT_GE(third, 0.8) << "ticks came faster than every 300 ms";
  EXPECT_LE(third, 3.0);
  const double first = std::chrono::duration<double>(at[0] - start).count();
  EXPECT_GE(first, 0.28) << "the first tick comes after a full period";
  EXPECT_TRUE(onWorker.load()) << "neNoSync ticks run on the timer's worker, marked as executing";
  EXPECT_EQ(workerName, "TwpkTimer-Heart") << "worker named TwpkTimer-<DebugName>, cut to 15 bytes";
  EXPECT_EQ(timer.Name(), "TwpkTimer-HeartBeat");
}

TEST_F(Timer, DisableDuringCountdownEndsWithoutTickAndIsFinal) {
  std::atomic<int> ticks{0};
  TwpkTimer timer;
  timer.SetInterval(1000);
  timer.OnTimer = [&](TwpkTimer*) { ++ticks; };
  timer.SetEnabled(true);
  EXPECT_FALSE(Pump([&] { return ticks > 0; }, 300));  // part of the countdown
  const auto stop = Clock::now();
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Enabled());
  ASSERT_TRUE(Pump([&] { return timer.Finished(); }, 2000)) << "worker still running 2 s after disabling";
  EXPECT_LT(wpktest::SecondsSince(stop), 1.0) << "worker should end within about 100 ms";
  timer.SetInterval(100);
  timer.SetEnabled(true);  // a disabled timer does not run again
  EXPECT_FALSE(Pump([&] { return ticks > 0; }, 1200)) << "a tick came after disabling";
}

TEST_F(Timer, ExceptionInOnTimerReachesOnExceptionAndTicksGoOn) {
  std::mutex m;
  std::vector<std::string> errors;
  std::vector<TwpkTimer*> senders;
  std::atomic<int> ticks{0};
  TwpkTimer timer;
  timer.SetInterval(100);
  timer.OnTimer = [&](TwpkTimer*) {
    ++ticks;
    throw EwpkIOError("tick " + std::to_string(ticks.load()) + " failed");
  };
  timer.OnException = [&](TwpkTimer* Sender, const std::exception& E) {
    std::lock_guard<std::mutex> g(m);
    senders.push_back(Sender);
    errors.push_back(E.what());
  };
  timer.Start();
  EXPECT_FALSE(timer.Enabled()) << "Start leaves Enabled alone";
  ASSERT_TRUE(Pump([&] { return ticks >= 2; })) << "the tick after a failing one did not come";
  timer.TerminateAndWaitFor();
  std::lock_guard<std::mutex> g(m);
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[0], "tick 1 failed");
  EXPECT_EQ(errors[1], "tick 2 failed");
  for (TwpkTimer* s : senders) EXPECT_EQ(s, &timer);
}

TEST_F(Timer, ExceptionWithoutHandlerDoesNotStopTheWorker) {
  std::atomic<int> ticks{0};
  TwpkTimer timer;
  timer.SetInterval(100);
  timer.OnTimer = [&](TwpkTimer*) {
    ++ticks;
    throw std::runtime_error("unhandled");
  };
  timer.SetEnabled(true);
  EXPECT_TRUE(Pump([&] { return ticks >= 2; })) << "the worker stopped after an unhandled tick error";
}

TEST_F(Timer, QueuedModesTickOnTheMainThread) {
  for (TwsNotifyEvent mode : {neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(mode == neAsynchronous ? "neAsynchronous" : "neSynchronous");
    int ticks = 0;  // only touched on the main thread
    bool allOnMain = true, executing = true;
    TwpkTimer timer;
    timer.SetNotifyEvents(mode);
    timer.SetInterval(100);
    timer.OnTimer = [&](TwpkTimer* Sender) {
      allOnMain = allOnMain && wpkIsMainThread();
      executing = executing && Sender->IsExecuting();
      ++ticks;
    };
    timer.SetEnabled(true);
    ASSERT_TRUE(Pump([&] { return ticks >= 3; })) << "queued ticks were not delivered";
    EXPECT_TRUE(allOnMain);
    EXPECT_TRUE(executing);
  }
}

TEST_F(Timer, AsynchronousExceptionWithoutHandlerReachesTheMainLoopHandler) {
  std::vector<std::string> reported;
  wpkSetUnhandledExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      reported.push_back(x.what());
    }
  });
  int ticks = 0;
  TwpkTimer timer;
  timer.SetNotifyEvents(neAsynchronous);
  timer.SetInterval(100);
  timer.OnTimer = [&](TwpkTimer*) {
    ++ticks;
    throw EwpkIOError("async failure");
  };
  timer.SetEnabled(true);
  ASSERT_TRUE(Pump([&] { return ticks >= 2; }));
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported[0], "async failure");
}

TEST_F(Timer, QueuedTickOfAFreedTimerIsDropped) {
  int ticks = 0;
  std::atomic<bool> destroyed{false};
  std::unique_ptr<ObservedTimer> timer = std::make_unique<ObservedTimer>(destroyed);
  timer->SetNotifyEvents(neAsynchronous);
  timer->SetInterval(100);
  timer->OnTimer = [&](TwpkTimer*) { ++ticks; };
  timer->SetEnabled(true);
  // wait, without running them, until a tick is queued
  const auto start = Clock::now();
  while (wpkPendingCallCount() == 0 && wpktest::SecondsSince(start) < 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(wpkPendingCallCount(), 0) << "no tick was queued";
  wpkFreeThread(timer);
  EXPECT_TRUE(destroyed.load());
  wpkProcessPendingCalls();
  EXPECT_EQ(ticks, 0) << "a tick queued before the timer was freed ran afterwards";
}

struct FreeFromOwnTickCase {
  TwsNotifyEvent Mode;
  const char* Name;
  friend std::ostream& operator<<(std::ostream& os, const FreeFromOwnTickCase& c) { return os << c.Name; }
};

class TimerFreeFromOwnTick : public ::testing::TestWithParam<FreeFromOwnTickCase> {};

TEST_P(TimerFreeFromOwnTick, ReturnsAtOnceAndReleasesAfterTheHandler) {
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroyedInsideHandler{false};
  std::atomic<bool> freed{false};
  std::atomic<int> ticks{0};
  auto holder = std::make_unique<std::unique_ptr<ObservedTimer>>(std::make_unique<ObservedTimer>(destroyed));
  ObservedTimer* timer = holder->get();
  timer->SetNotifyEvents(GetParam().Mode);
  timer->SetInterval(100);
  timer->OnTimer = [&, h = holder.get()](TwpkTimer*) {
    ++ticks;
    if (!*h) return;  // a later tick queued before the free (asynchronous mode)
    wpkFreeThread(*h);
    destroyedInsideHandler = destroyed.load();
    freed = true;
  };
  timer->SetEnabled(true);
  {
    wpktest::TDeadlockGuard guard("wpkFreeThread from the timer's own handler", 20);
    ASSERT_TRUE(Pump([&] { return freed.load(); })) << "the handler did not run or wpkFreeThread blocked";
  }
  EXPECT_FALSE(destroyedInsideHandler.load()) << "the timer was released while its handler ran";
  EXPECT_EQ(*holder, nullptr) << "the reference is cleared at once";
  EXPECT_TRUE(Pump([&] { return destroyed.load(); })) << "the timer was never released";
  EXPECT_FALSE(Pump([&] { return ticks > 1; }, 300)) << "a tick came after the free";
  wpkProcessPendingCalls();
}

INSTANTIATE_TEST_SUITE_P(Modes, TimerFreeFromOwnTick,
                         ::testing::Values(FreeFromOwnTickCase{neNoSync, "NoSync"},
                                           FreeFromOwnTickCase{neAsynchronous, "Asynchronous"},
                                           FreeFromOwnTickCase{neSynchronous, "Synchronous"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Timer, FreeingASynchronousTimerFromTheMainThreadDoesNotDeadlock) {
  std::atomic<int> ticks{0};
  TEvent firstTick;
  auto timer = std::make_unique<TwpkTimer>();
  timer->SetNotifyEvents(neSynchronous);
  timer->SetInterval(100);
  timer->OnTimer = [&](TwpkTimer*) {
    ++ticks;
    firstTick.Set();
  };
  timer->SetEnabled(true);
  ASSERT_TRUE(Pump([&] { return firstTick.IsSet(); }));
  // let the worker come back with the next tick and wait in the delivery
  const auto start = Clock::now();
  while (wpkPendingCallCount() == 0 && wpktest::SecondsSince(start) < 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  wpktest::TDeadlockGuard guard("freeing a timer that waits for the main thread", 20);
  wpkFreeThread(timer);
  EXPECT_EQ(timer, nullptr);
}
