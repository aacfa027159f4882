#include "base/keyed_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace wpk;

namespace {

// Records the IDs of freed items, in the order they were freed.
struct TFreeLog {
  std::mutex Mutex;
  std::vector<std::string> Freed;
  std::atomic<int> Count{0};
  void Add(const std::string& aID) {
    std::lock_guard<std::mutex> g(Mutex);
    Freed.push_back(aID);
    ++Count;
  }
};

class TItem : public TwpkQueueItemBase {
public:
  TItem(TFreeLog* aLog, const std::string& aID, int64_t aOrder = 0, bool aThrowOnFree = false)
      : FLog(aLog), FThrowOnFree(aThrowOnFree) {
    SetID(aID);
    SetOrder(aOrder);
  }
  ~TItem() override {
    if (FLog) FLog->Add(ID());
    if (FThrowOnFree) throw std::runtime_error("freeing failed");
  }

private:
  TFreeLog* FLog;
  bool FThrowOnFree;
};

// Order and ID computed by the subclass rather than stored.
class TComputedItem : public TwpkQueueItemBase {
public:
  explicit TComputedItem(int aNumber) : FNumber(aNumber) {}
  int64_t Order() const override { return FNumber; }
  std::string ID() const override { return "n" + std::to_string(FNumber); }

private:
  int FNumber;
};

std::vector<std::string> IDs(TwpkQueueBase& aQueue) {
  std::vector<std::string> ids;
  for (int i = 0; i < aQueue.Count(); ++i) ids.push_back(aQueue.GetItemByIndex(i)->ID());
  return ids;
}

using TStrings = std::vector<std::string>;

}  // namespace

// ------------------------------------------------------------------ FIFO

struct FifoCase {
  const char* Name;
  bool Owning;
  int32_t MaxItems;
  TStrings Added;
  TStrings Kept;
  TStrings Freed;  // by the additions, before the queue goes
  friend std::ostream& operator<<(std::ostream& os, const FifoCase& c) { return os << c.Name; }
};

class FIFOQueue : public ::testing::TestWithParam<FifoCase> {};

TEST_P(FIFOQueue, AddingToAFullQueueDropsTheOldest) {
  const FifoCase c = GetParam();
  TFreeLog log;
  std::vector<std::unique_ptr<TItem>> outside;  // the items of a non-owning queue
  {
    TwpkFIFOQueue queue;
    EXPECT_EQ(queue.MaxItems(), 0) << "unbounded by default";
    queue.SetOwnObjects(c.Owning);
    queue.SetMaxItems(c.MaxItems);
    for (const auto& id : c.Added) {
      auto item = std::make_unique<TItem>(&log, id);
      queue.AddItem(item.get());
      if (c.Owning)
        item.release();
      else
        outside.push_back(std::move(item));
    }
    EXPECT_EQ(IDs(queue), c.Kept);
    EXPECT_EQ(log.Freed, c.Freed);
  }
  const size_t freedByTheQueue = c.Owning ? c.Added.size() : 0;
  EXPECT_EQ(log.Freed.size(), freedByTheQueue) << "an owning queue frees all, a non-owning one none";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FIFOQueue,
    ::testing::Values(FifoCase{"Owning", true, 2, {"A", "B", "C"}, {"B", "C"}, {"A"}},
                      FifoCase{"NotOwning", false, 2, {"A", "B", "C"}, {"B", "C"}, {}},
                      FifoCase{"Unbounded", true, 0, {"A", "B", "C"}, {"A", "B", "C"}, {}},
                      FifoCase{"SizeOne", true, 1, {"A", "B", "C"}, {"C"}, {"A", "B"}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(FIFOQueueBound, LoweringMaxItemsTrimsOnTheNextAdd) {
  TFreeLog log;
  TwpkFIFOQueue queue;
  queue.SetOwnObjects(true);
  for (const char* id : {"A", "B", "C", "D"}) queue.AddItem(new TItem(&log, id));
  queue.SetMaxItems(2);
  queue.AddItem(new TItem(&log, "E"));
  EXPECT_EQ(IDs(queue), (TStrings{"D", "E"}));
  EXPECT_EQ(log.Freed, (TStrings{"A", "B", "C"}));
}

// ----------------------------------------------------------------- Queue

TEST(KeyedQueue, SortByOrderUsesTheOrderGetter) {
  TwpkQueue queue;
  queue.SetOwnObjects(true);
  for (int n : {3, 1, 2}) queue.AddItem(new TComputedItem(n));
  queue.SortByOrder(true);
  EXPECT_EQ(IDs(queue), (TStrings{"n1", "n2", "n3"}));
  queue.SortByOrder(false);
  EXPECT_EQ(IDs(queue), (TStrings{"n3", "n2", "n1"}));
  EXPECT_EQ(queue.GetItem("n2")->Order(), 2) << "found by the computed ID";
}

TEST(KeyedQueue, LookUpAndDeletionByIDAndByIndex) {
  TFreeLog log;
  TwpkQueue queue;
  queue.SetOwnObjects(true);
  auto* a1 = queue.AddOwned(std::make_unique<TItem>(&log, "a"));
  auto* b = queue.AddOwned(std::make_unique<TItem>(&log, "b"));
  auto* a2 = queue.AddOwned(std::make_unique<TItem>(&log, "a"));  // same ID as a1

  EXPECT_EQ(queue.GetItem("a"), a1) << "the first with that ID";
  EXPECT_EQ(queue.GetItem("A"), nullptr) << "IDs compare case-sensitively";
  EXPECT_EQ(queue.GetItem(1), b);
  EXPECT_EQ(queue.GetItemByIndex(2), a2);
  EXPECT_EQ(queue.GetItem(3), nullptr);
  EXPECT_EQ(queue.GetItem(-1), nullptr);

  EXPECT_FALSE(queue.DeleteItem("missing"));
  EXPECT_FALSE(queue.DeleteItem("B"));
  EXPECT_FALSE(queue.DeleteItem(3));
  EXPECT_FALSE(queue.DeleteItem(-1));
  EXPECT_EQ(queue.Count(), 3) << "a failed deletion changes nothing";
  EXPECT_TRUE(log.Freed.empty());

  EXPECT_TRUE(queue.DeleteItem("a"));
  EXPECT_EQ(queue.GetItem("a"), a2) << "only the first went";
  EXPECT_TRUE(queue.DeleteItem(1));
  EXPECT_EQ(log.Freed, (TStrings{"a", "a"}));
  EXPECT_EQ(IDs(queue), (TStrings{"b"}));
}

TEST(KeyedQueue, ClearFreesLastToFirstAndSwallowsWhatFreeingRaises) {
  TFreeLog log;
  {
    TwpkQueue queue;
    queue.SetOwnObjects(true);
    queue.AddItem(new TItem(&log, "first"));
    queue.AddItem(new TItem(&log, "throws", 0, true));
    queue.AddItem(new TItem(&log, "last"));
    EXPECT_NO_THROW(queue.Clear());
    EXPECT_EQ(log.Freed, (TStrings{"last", "throws", "first"}));
    EXPECT_EQ(queue.Count(), 0);
    queue.AddItem(new TItem(&log, "kept"));
    EXPECT_NO_THROW(queue.DeleteItem("missing"));
  }
  EXPECT_EQ(log.Freed.back(), "kept") << "the queue's destruction frees what is left";
}

TEST(KeyedQueue, NonOwningQueueNeverFrees) {
  TFreeLog log;
  TItem a(&log, "a"), b(&log, "b");
  {
    TwpkQueue queue;
    EXPECT_FALSE(queue.OwnObjects()) << "not owning by default";
    queue.AddItem(&a);
    queue.AddItem(&b);
    EXPECT_TRUE(queue.DeleteItem("a"));
    EXPECT_TRUE(queue.DeleteItem(0));
    queue.AddItem(&a);
    queue.Clear();
    queue.AddItem(&b);
  }
  EXPECT_TRUE(log.Freed.empty());
}

TEST(KeyedQueue, OwnershipCannotBeMixedUp) {
  TFreeLog log;
  TwpkQueue queue;
  queue.SetOwnObjects(true);
  auto* a = queue.AddOwned(std::make_unique<TItem>(&log, "a"));
  EXPECT_THROW(queue.SetOwnObjects(false), EwpkListError) << "the items would leak";
  EXPECT_TRUE(queue.OwnObjects());

  // One object held twice would be freed twice: a second add is ignored, and
  // refused under dupError.
  queue.SetDuplicates(dupAccept);
  queue.AddItem(a);
  EXPECT_EQ(queue.Count(), 1);
  queue.SetDuplicates(dupError);
  EXPECT_THROW(queue.AddItem(a), EwpkListError);
  queue.AddItem(nullptr);
  EXPECT_EQ(queue.Count(), 1);

  TwpkQueue notOwning;
  EXPECT_THROW(notOwning.AddOwned(std::make_unique<TItem>(&log, "given")), EwpkListError);
  EXPECT_EQ(notOwning.Count(), 0);
  EXPECT_EQ(log.Freed, (TStrings{"given"})) << "the refused item is freed, not leaked";

  queue.Clear();
  EXPECT_NO_THROW(queue.SetOwnObjects(false)) << "an empty queue may change";
}

// ----------------------------------------------------------- Cache queue

TEST(CacheQueue, CachesLookUpsAndNeverFreesThroughTheCache) {
  TFreeLog log;
  {
    TwpkCacheQueue cache;
    cache.SetQueueName("connections");
    EXPECT_EQ(cache.QueueName(), "connections");
    cache.SetCacheSize(2);
    TwpkQueueItemBase* items[3];
    int i = 0;
    for (const char* id : {"a", "b", "c"}) items[i++] = cache.AddOwned(std::make_unique<TItem>(&log, id));
    EXPECT_EQ(cache.Count(), 3);
    EXPECT_EQ(cache.CacheCount(), 0) << "adding does not fill the cache";

    EXPECT_EQ(cache.GetItem("a"), items[0]);  // miss: found in the queue, now cached
    EXPECT_TRUE(cache.IsCached("a"));
    EXPECT_EQ(cache.GetItem("a"), items[0]);  // hit
    EXPECT_EQ(cache.GetItem("b"), items[1]);
    EXPECT_EQ(cache.GetItem("c"), items[2]);  // evicts "a" from the cache
    EXPECT_FALSE(cache.IsCached("a"));
    EXPECT_EQ(cache.CacheCount(), 2);
    EXPECT_EQ(cache.GetItem("a"), items[0]) << "eviction from the cache keeps the item";
    EXPECT_EQ(cache.GetItem("zzz"), nullptr);
    EXPECT_TRUE(log.Freed.empty()) << "the cache never frees";

    EXPECT_TRUE(cache.DeleteItem("c"));
    EXPECT_FALSE(cache.IsCached("c"));
    EXPECT_EQ(cache.GetItem("c"), nullptr);
    EXPECT_FALSE(cache.DeleteItem("c"));
    EXPECT_EQ(log.Freed, (TStrings{"c"}));
    EXPECT_EQ(cache.Count(), 2);
  }
  EXPECT_EQ(log.Count.load(), 3) << "the queue frees each item once";
}

TEST(CacheQueue, ResizingTheCacheLeavesNoStaleEntry) {
  TFreeLog log;
  TwpkCacheQueue cache;
  cache.SetCacheSize(3);
  cache.AddItem(new TItem(&log, "a"));
  cache.AddItem(new TItem(&log, "b"));
  cache.GetItem("a");
  cache.GetItem("b");
  cache.SetCacheSize(1);
  EXPECT_EQ(cache.CacheCount(), 1);
  EXPECT_TRUE(cache.IsCached("b")) << "shrinking keeps the newest entries";

  cache.SetCacheSize(0);
  EXPECT_EQ(cache.CacheCount(), 0);
  EXPECT_NE(cache.GetItem("b"), nullptr) << "without a cache the queue is searched";
  EXPECT_TRUE(cache.DeleteItem("b"));  // freed while there is no cache
  cache.SetCacheSize(2);
  EXPECT_EQ(cache.GetItem("b"), nullptr);
  EXPECT_EQ(cache.Count(), 1);
}

// ------------------------------------------------------------ Threads

TEST(KeyedQueueThreads, ConcurrentAddFindDelete) {
  constexpr int kThreads = 4;
  constexpr int kItems = 300;
  TFreeLog log;
  TwpkQueue queue;
  queue.SetOwnObjects(true);
  TwpkFIFOQueue fifo;
  fifo.SetOwnObjects(true);
  fifo.SetMaxItems(8);
  TwpkCacheQueue cache;
  cache.SetCacheSize(4);
  std::atomic<int> mismatches{0}, fifoOverflows{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        const std::string id = std::to_string(t) + ":" + std::to_string(i);
        auto* item = queue.AddOwned(std::make_unique<TItem>(&log, id));
        if (queue.GetItem(id) != item) ++mismatches;
        if (i % 2 == 0 && !queue.DeleteItem(id)) ++mismatches;

        fifo.AddItem(new TItem(&log, id));
        if (fifo.Count() > 8) ++fifoOverflows;

        auto* cached = cache.AddOwned(std::make_unique<TItem>(&log, id));
        if (cache.GetItem(id) != cached || cache.GetItem(id) != cached) ++mismatches;
        if (!cache.DeleteItem(id)) ++mismatches;
        cache.GetItem(std::to_string((t + 1) % kThreads) + ":" + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(fifoOverflows.load(), 0);
  EXPECT_EQ(queue.Count(), kThreads * kItems / 2);
  EXPECT_EQ(fifo.Count(), 8);
  EXPECT_EQ(cache.Count(), 0);
  queue.Clear();
  fifo.Clear();
  EXPECT_EQ(log.Count.load(), 3 * kThreads * kItems) << "every item freed exactly once";
}
