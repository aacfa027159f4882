#include "base/pool_of_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/dispatcher.h"
#include "base/exceptions.h"

using namespace wpk;

namespace {

// Counts its passes; the first pass can fail; reports its destruction.
class CountingItem : public TwpkPoolOfThreadsItem {
public:
  CountingItem(std::atomic<int>& aDestroyed, bool aFailFirst = false)
      : FDestroyed(aDestroyed), FFailFirst(aFailFirst) {}
  ~CountingItem() override {
    Stop();
    ++FDestroyed;
  }
  std::atomic<int> Passes{0};

protected:
  void DoExecute() override {
    const int n = ++Passes;
    if (FFailFirst && n == 1) throw EwpkIOError("pass 1 failed");
    TwpkPoolOfThreadsItem::DoExecute();
  }

private:
  std::atomic<int>& FDestroyed;
  bool FFailFirst;
};

bool Pump(const std::function<bool()>& aDone) { return wpkRunUntil(aDone, 5000); }

}  // namespace

TEST(PoolOfThreads, StartRunsEveryItemAndStopFreesThemAll) {
  std::atomic<int> destroyed{0};
  TwpkPoolOfThreads pool;
  EXPECT_TRUE(pool.OwnObjects());
  std::vector<CountingItem*> items;
  for (int i = 0; i < 3; ++i) {
    auto item = std::make_unique<CountingItem>(destroyed);
    item->SetID("item" + std::to_string(i));
    item->SetThreadName("PoolItem" + std::to_string(i));
    items.push_back(item.get());
    pool.AddThread(std::move(item));
  }
  EXPECT_EQ(pool.Count(), 3);
  EXPECT_EQ(pool.Items(1), items[1]);
  EXPECT_EQ(items[0]->Thread()->ThreadName(), "PoolItem0");
  EXPECT_EQ(items[0]->Passes.load(), 0) << "items are created suspended";
  pool.Start();
  ASSERT_TRUE(Pump([&] {
    for (auto* i : items)
      if (i->Passes < 2) return false;
    return true;
  })) << "not every item ran";
  pool.Stop();
  EXPECT_EQ(destroyed.load(), 3);
  EXPECT_TRUE(pool.IsEmpty());
}

TEST(PoolOfThreads, ExceptionsReachThePoolAndTheItemGoesOn) {
  std::atomic<int> destroyed{0};
  std::mutex m;
  std::vector<std::string> errors;
  std::vector<TwpkThread*> senders;
  TwpkPoolOfThreads pool;
  pool.OnException = [&](TwpkThread* Sender, TwpkThread* aThread, const std::exception& E) {
    std::lock_guard<std::mutex> g(m);
    errors.push_back(E.what());
    senders.push_back(Sender);
    EXPECT_EQ(Sender, aThread);
  };
  auto* item = static_cast<CountingItem*>(pool.AddThread(std::make_unique<CountingItem>(destroyed, true)));
  pool.Start();
  ASSERT_TRUE(Pump([&] { return item->Passes >= 3; })) << "the item stopped after its failing pass";
  {
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "pass 1 failed");
    EXPECT_EQ(senders[0], item->Thread());
  }
}

TEST(PoolOfThreads, RemoveThreadFreesThatItemOnly) {
  std::atomic<int> destroyed{0};
  TwpkPoolOfThreads pool;
  auto* a = pool.AddThread(std::make_unique<CountingItem>(destroyed));
  auto* b = pool.AddThread(std::make_unique<CountingItem>(destroyed));  // same (empty) ID as a
  pool.Start();
  EXPECT_TRUE(pool.RemoveThread(b));
  EXPECT_EQ(destroyed.load(), 1);
  ASSERT_EQ(pool.Count(), 1);
  EXPECT_EQ(pool.Items(0), a) << "the item itself is removed, not the first with an equal ID";
  CountingItem stranger(destroyed);
  stranger.SetID("nobody");
  EXPECT_FALSE(pool.RemoveThread(&stranger));
  EXPECT_EQ(pool.Count(), 1);
}

TEST(PoolOfThreads, DestroyingThePoolStopsRunningItems) {
  std::atomic<int> destroyed{0};
  CountingItem* item;
  {
    TwpkPoolOfThreads pool;
    item = static_cast<CountingItem*>(pool.AddThread(std::make_unique<CountingItem>(destroyed)));
    pool.Start();
    ASSERT_TRUE(Pump([&] { return item->Passes >= 1; }));
  }
  EXPECT_EQ(destroyed.load(), 1);
}
