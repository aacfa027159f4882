#include "base/critical_section.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sync_event.h"

using namespace wpk;
using wpktest::TEvent;

namespace {

// Restores the process-wide Acquire settings after a test changed them.
class AcquireSettings : public ::testing::Test {
protected:
  void SetUp() override {
    FTimeout = CSAcquireTimeout();
    FSleep = CSAcquireSleep();
  }
  void TearDown() override {
    SetCSAcquireTimeout(FTimeout);
    SetCSAcquireSleep(FSleep);
  }
  int32_t FTimeout = 0, FSleep = 0;
};

// Holds a lock on a thread of its own until told to let go.
class Holder {
public:
  explicit Holder(TwpkCriticalSection& aCS)
      : FThread([this, &aCS] {
          aCS.Acquire();
          FHeld.Set();
          FLetGo.WaitFor(10000);
          aCS.Release();
          FReleased.Set();
        }) {
    EXPECT_TRUE(FHeld.WaitFor(5000)) << "holder thread did not take the lock";
  }
  void LetGo() {
    FLetGo.Set();
    EXPECT_TRUE(FReleased.WaitFor(5000)) << "holder thread did not release the lock";
  }
  ~Holder() {
    FLetGo.Set();
    FThread.join();
  }

private:
  TEvent FHeld, FLetGo, FReleased;
  std::thread FThread;
};

}  // namespace

TEST(CriticalSection, ReentrantAndCanFreeAfterBalancedReleases) {
  TwpkCriticalSection cs;
  EXPECT_TRUE(cs.CanFree());
  cs.Acquire();
  cs.Acquire();  // the owner proceeds at once
  EXPECT_TRUE(cs.TryAcquire());
  EXPECT_FALSE(cs.CanFree()) << "held by the caller itself";
  cs.Release();
  cs.Release();
  EXPECT_FALSE(cs.CanFree()) << "still held once";
  cs.Release();
  EXPECT_TRUE(cs.CanFree());
}

TEST(CriticalSection, HeldByAnotherThread) {
  TwpkCriticalSection cs;
  Holder holder(cs);
  EXPECT_FALSE(cs.CanFree());
  EXPECT_FALSE(cs.TryAcquire());
  EXPECT_FALSE(cs.TryEnter());
  cs.Release();  // not the owner: ignored
  EXPECT_FALSE(cs.CanFree()) << "a release by a thread that does not hold the lock must not free it";
  holder.LetGo();
  EXPECT_TRUE(cs.CanFree());
  EXPECT_TRUE(cs.TryAcquire());
  cs.Release();
}

TEST(CriticalSection, DefaultAcquireWaitsForTheOwner) {
  TwpkCriticalSection cs;
  TEvent got;
  std::atomic<bool> released{false};
  std::atomic<bool> gotBeforeRelease{false};
  {
    Holder holder(cs);
    std::thread waiter([&] {
      cs.Acquire();
      gotBeforeRelease = !released.load();
      got.Set();
      cs.Release();
    });
    EXPECT_FALSE(got.WaitFor(150)) << "Acquire must wait while another thread holds the lock";
    released = true;
    holder.LetGo();
    EXPECT_TRUE(got.WaitFor(5000)) << "Acquire did not proceed after the release";
    waiter.join();
  }
  EXPECT_FALSE(gotBeforeRelease.load());
}

TEST_F(AcquireSettings, AcquireGivesUpAfterTheRetryLimit) {
  SetCSAcquireTimeout(3);
  SetCSAcquireSleep(20);
  TwpkCriticalSection cs;
  Holder holder(cs);
  const auto start = std::chrono::steady_clock::now();
  try {
    cs.Acquire();
    FAIL() << "Acquire returned although another thread holds the lock";
  } catch (const TwpkCriticalSectionException& e) {
    EXPECT_STREQ(e.what(), "Critical Section Acquire Timeout!!!");
  }
  // a limit of 3 pauses 5 times before giving up
  EXPECT_GE(wpktest::SecondsSince(start), 0.095);
  EXPECT_FALSE(cs.HeldByCurrentThread());
  holder.LetGo();
  EXPECT_TRUE(cs.CanFree()) << "the failed Acquire must not leave the lock held";
}

TEST_F(AcquireSettings, AcquireWithLimitSucceedsWhenReleasedInTime) {
  SetCSAcquireTimeout(100000);
  SetCSAcquireSleep(1);
  TwpkCriticalSection cs;
  Holder holder(cs);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder.LetGo();
  });
  EXPECT_NO_THROW(cs.Acquire());
  EXPECT_TRUE(cs.HeldByCurrentThread());
  cs.Release();
  releaser.join();
}

TEST_F(AcquireSettings, AcquireWithLimitTakesAFreeOrOwnLock) {
  SetCSAcquireTimeout(1);
  TwpkCriticalSection cs;
  cs.Acquire();
  EXPECT_NO_THROW(cs.Acquire()) << "the owner re-enters without retries";
  cs.Release();
  cs.Release();
  EXPECT_TRUE(cs.CanFree());
}

TEST(CriticalSection, MutualExclusionUnderContention) {
  TwpkCriticalSection cs;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard<TwpkCriticalSection> g(cs);
        std::lock_guard<TwpkCriticalSection> again(cs);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  EXPECT_TRUE(cs.CanFree());
}

TEST(ThreadSafe, EnterAndLeaveNest) {
  TwpkThreadSafe obj;
  obj.EnterCS();
  obj.EnterCS();
  obj.LeaveCS();
  obj.LeaveCS();
  TEvent entered;
  std::thread other([&] {
    obj.EnterCS();
    entered.Set();
    obj.LeaveCS();
  });
  EXPECT_TRUE(entered.WaitFor(5000)) << "the lock was not free after balanced LeaveCS calls";
  other.join();
}
