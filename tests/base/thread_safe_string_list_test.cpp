#include "base/thread_safe_string_list.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "sync_event.h"

using namespace wpk;
using wpktest::TEvent;

TEST(ThreadSafeStringList, LockedOperationsBehaveAsTheStringList) {
  TwpkThreadSafeStringList list;
  EXPECT_EQ(list.Add("alpha"), 0);
  EXPECT_EQ(list.Add("Name=Value"), 1);
  EXPECT_EQ(list.IndexOf("alpha"), 0);
  EXPECT_EQ(list.IndexOf("missing"), -1);
  EXPECT_EQ(list.IndexOfName("Name"), 1);
  EXPECT_EQ(list.Values("Name"), "Value");
  list.Delete(0);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_THROW(list.Delete(5), EwpkListError);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(list.Lock().CanFree()) << "every operation must release the lock, also on error";
}

TEST(ThreadSafeStringList, ConcurrentAddsAreAllKept) {
  TwpkThreadSafeStringList list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&list, t] {
      for (int i = 0; i < 500; ++i) list.Add(std::to_string(t) + "-" + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(list.Count(), 2000);
  EXPECT_GE(list.IndexOf("3-499"), 0);
}

TEST(ThreadSafeStringList, AddWaitsForTheLockHolder) {
  TwpkThreadSafeStringList list;
  TEvent added;
  std::thread other;
  {
    std::lock_guard<TwpkCriticalSection> g(list.Lock());
    other = std::thread([&] {
      list.Add("x");
      added.Set();
    });
    EXPECT_FALSE(added.WaitFor(150)) << "Add ran while another thread held the lock";
  }
  EXPECT_TRUE(added.WaitFor(5000)) << "Add did not proceed after the lock was released";
  other.join();
  EXPECT_EQ(list.Count(), 1);
}
