#include "base/thread_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <thread>

#include "sync_event.h"

using namespace wpk;
using wpktest::TEvent;

namespace {

std::string DuplicateText(void* p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "List does not allow duplicates ($0%llX)",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

}  // namespace

struct DuplicatesCase {
  TDuplicates Mode;
  int ExpectedCount;
  bool Raises;
  friend std::ostream& operator<<(std::ostream& os, const DuplicatesCase& c) {
    static const char* names[] = {"dupIgnore", "dupAccept", "dupError"};
    return os << names[c.Mode];
  }
};

class ThreadListDuplicates : public ::testing::TestWithParam<DuplicatesCase> {};

TEST_P(ThreadListDuplicates, SecondAddOfTheSameItem) {
  const DuplicatesCase c = GetParam();
  TwpkThreadList list;
  EXPECT_EQ(list.Duplicates(), dupIgnore) << "default mode";
  list.SetDuplicates(c.Mode);
  int item = 0;
  list.Add(&item);
  if (c.Raises) {
    try {
      list.Add(&item);
      FAIL() << "dupError must raise on a duplicate";
    } catch (const EwpkListError& e) {
      EXPECT_EQ(std::string(e.what()), DuplicateText(&item));
    }
  } else {
    EXPECT_NO_THROW(list.Add(&item));
  }
  EXPECT_EQ(list.Count(), c.ExpectedCount);
  int other = 0;
  list.Add(&other);  // a different item is always appended
  EXPECT_EQ(list.Count(), c.ExpectedCount + 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, ThreadListDuplicates,
                         ::testing::Values(DuplicatesCase{dupIgnore, 1, false},
                                           DuplicatesCase{dupAccept, 2, false},
                                           DuplicatesCase{dupError, 1, true}));

TEST(ThreadList, ListTypeIsAlwaysOnlyThreadAndKeysAreIgnored) {
  TwpkThreadList list;
  EXPECT_EQ(list.ListType(), tdlOnlyThread);
  list.SetListType(tdlOnlyDictionary);
  EXPECT_EQ(list.ListType(), tdlOnlyThread);
  list.SetListType(tdlThreadDictionary);
  EXPECT_EQ(list.ListType(), tdlOnlyThread);
  int a = 0;
  list.AddKey(&a, "key");
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetValue("key"), nullptr);
  list.DeleteKey(0, "key");
  EXPECT_TRUE(list.IsEmpty());
}

TEST(ThreadList, RemoveFromEitherEndAndDelete) {
  TwpkThreadList list;
  list.SetDuplicates(dupAccept);
  int a = 0, b = 0, c = 0;
  for (void* p : {static_cast<void*>(&a), static_cast<void*>(&b), static_cast<void*>(&a)}) list.Add(p);

  list.RemoveItem(&a, FromEnd);
  {
    TwpkThreadListLock lock(list);
    EXPECT_EQ(lock.Items(), (TwpkList{&a, &b}));
  }
  list.Add(&a);
  list.Remove(&a);  // from the beginning
  {
    TwpkThreadListLock lock(list);
    EXPECT_EQ(lock.Items(), (TwpkList{&b, &a}));
  }
  list.Remove(&c);  // absent: ignored
  EXPECT_EQ(list.Count(), 2);
  EXPECT_THROW(list.Delete(2), EwpkListError);
  EXPECT_THROW(list.Delete(-1), EwpkListError);
  list.Delete(0);
  {
    TwpkThreadListLock lock(list);
    EXPECT_EQ(lock.Items(), (TwpkList{&a}));
  }
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
}

TEST(ThreadList, LockListExcludesOtherThreads) {
  TwpkThreadList list;
  int a = 0;
  TwpkList& items = list.LockList();
  TEvent added;
  std::thread other([&] {
    list.Add(&a);
    added.Set();
  });
  EXPECT_FALSE(added.WaitFor(150)) << "Add ran while another thread held the list";
  EXPECT_TRUE(items.empty());
  list.Add(&a);  // the holder itself may still use the list
  EXPECT_EQ(items.size(), 1u);
  list.UnlockList();
  EXPECT_TRUE(added.WaitFor(5000)) << "Add did not proceed after UnlockList";
  other.join();
  EXPECT_EQ(list.Count(), 1) << "dupIgnore: the second Add of the same item is ignored";
}
