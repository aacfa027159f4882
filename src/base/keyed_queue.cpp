#include "base/keyed_queue.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace wpk {

namespace {

using TLock = std::lock_guard<TwpkCriticalSection>;

// Frees the taken items, last to first, when they were owned.
void FreeTaken(std::vector<TwpkQueueItemBase*>& aItems, bool aOwned) {
  if (!aOwned) return;
  for (auto it = aItems.rbegin(); it != aItems.rend(); ++it) {
    try {
      delete *it;
    } catch (...) {
      // A failing destructor must not keep the others from being freed.
    }
  }
}

}  // namespace

// ----------------------------------------------------------- TwpkQueueCommon

TwpkQueueCommon::~TwpkQueueCommon() { TwpkQueueCommon::Clear(); }

bool TwpkQueueCommon::OwnObjects() {
  TLock g(FLock);
  return FOwnObjects;
}

void TwpkQueueCommon::SetOwnObjects(bool aValue) {
  TLock g(FLock);
  if (aValue == FOwnObjects) return;
  // Items added under the other rule would be leaked or freed twice.
  if (!FList.empty()) throw EwpkListError("OwnObjects cannot change while the queue holds items");
  FOwnObjects = aValue;
}

void TwpkQueueCommon::Clear() {
  std::vector<TwpkQueueItemBase*> taken;
  bool owned;
  {
    TLock g(FLock);
    owned = FOwnObjects;
    taken.reserve(FList.size());
    for (void* p : FList) taken.push_back(static_cast<TwpkQueueItemBase*>(p));
    FList.clear();
  }
  // Freed outside the lock: an item's destructor may wait for a thread that
  // uses this queue.
  FreeTaken(taken, owned);
}

void TwpkQueueCommon::FreeItem(TwpkQueueItemBase* aItem) {
  std::vector<TwpkQueueItemBase*> one{aItem};
  FreeTaken(one, OwnObjects());
}

bool TwpkQueueCommon::Admits(TwpkQueueItemBase* aItem) {
  if (!aItem) return false;
  TLock g(FLock);
  if (std::find(FList.begin(), FList.end(), aItem) == FList.end()) return true;
  if (FDuplicates == dupError) throw DuplicateError(aItem);
  // Two entries of one owned object would free it twice.
  return FDuplicates == dupAccept && !FOwnObjects;
}

TwpkQueueItemBase* TwpkQueueCommon::TakeAt(int Index) {
  TLock g(FLock);
  auto* item = At(Index);
  FList.erase(FList.begin() + Index);
  return item;
}

int TwpkQueueCommon::IndexOfID(const std::string& aID) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (At(static_cast<int>(i))->ID() == aID) return static_cast<int>(i);
  return -1;
}

// ------------------------------------------------------------- TwpkQueueBase

void TwpkQueueBase::AddItem(TwpkQueueItemBase* aItem) {
  TLock g(FLock);
  if (Admits(aItem)) FList.push_back(aItem);
}

bool TwpkQueueBase::DeleteItem(const std::string& aID) {
  TwpkQueueItemBase* item;
  {
    TLock g(FLock);
    const int index = IndexOfID(aID);
    if (index < 0) return false;
    item = TakeAt(index);
  }
  FreeItem(item);
  return true;
}

bool TwpkQueueBase::DeleteItem(int Index) {
  TwpkQueueItemBase* item;
  {
    TLock g(FLock);
    if (Index < 0 || Index >= static_cast<int>(FList.size())) return false;
    item = TakeAt(Index);
  }
  FreeItem(item);
  return true;
}

TwpkQueueItemBase* TwpkQueueBase::GetItem(const std::string& aID) {
  TLock g(FLock);
  const int index = IndexOfID(aID);
  return index < 0 ? nullptr : At(index);
}

TwpkQueueItemBase* TwpkQueueBase::GetItemByIndex(int Index) {
  TLock g(FLock);
  if (Index < 0 || Index >= static_cast<int>(FList.size())) return nullptr;
  return At(Index);
}

// ----------------------------------------------------------------- TwpkQueue

void TwpkQueue::SortByOrder(bool aAscending) {
  TLock g(FLock);
  std::stable_sort(FList.begin(), FList.end(), [aAscending](void* a, void* b) {
    const int64_t x = static_cast<TwpkQueueItemBase*>(a)->Order();
    const int64_t y = static_cast<TwpkQueueItemBase*>(b)->Order();
    return aAscending ? x < y : y < x;
  });
}

// ------------------------------------------------------------- TwpkFIFOQueue

int32_t TwpkFIFOQueue::MaxItems() {
  TLock g(FLock);
  return FMaxItems;
}

void TwpkFIFOQueue::SetMaxItems(int32_t aValue) {
  TLock g(FLock);
  FMaxItems = aValue;
}

void TwpkFIFOQueue::AddItem(TwpkQueueItemBase* aItem) {
  std::vector<TwpkQueueItemBase*> evicted;
  bool owned;
  {
    TLock g(FLock);
    if (!Admits(aItem)) return;
    owned = FOwnObjects;
    // Down to one below the bound, also after MaxItems has been lowered.
    while (FMaxItems > 0 && static_cast<int32_t>(FList.size()) >= FMaxItems)
      evicted.push_back(TakeAt(0));
    FList.push_back(aItem);
  }
  // Oldest first, as they were evicted.
  std::reverse(evicted.begin(), evicted.end());
  FreeTaken(evicted, owned);
}

// ------------------------------------------------------------ TwpkCacheQueue

TwpkCacheQueue::TwpkCacheQueue() { FQueue.SetOwnObjects(true); }

TwpkCacheQueue::~TwpkCacheQueue() {
  Destroying();
  Clear();
}

std::string TwpkCacheQueue::QueueName() {
  TLock g(FLock);
  return FQueueName;
}

void TwpkCacheQueue::SetQueueName(const std::string& aValue) {
  TLock g(FLock);
  FQueueName = aValue;
}

int32_t TwpkCacheQueue::CacheSize() {
  TLock g(FLock);
  return FCacheSize;
}

void TwpkCacheQueue::SetCacheSize(int32_t aValue) {
  TLock g(FLock);
  FCacheSize = aValue;
  if (aValue <= 0) {
    FCache.Clear();
    FCache.SetMaxItems(0);
    return;
  }
  FCache.SetMaxItems(aValue);
  while (FCache.Count() > aValue) FCache.DeleteItem(0);
}

void TwpkCacheQueue::AddItem(TwpkQueueItemBase* aItem) {
  TLock g(FLock);
  FQueue.AddItem(aItem);
}

TwpkQueueItemBase* TwpkCacheQueue::GetItem(const std::string& aID) {
  TLock g(FLock);
  if (FCacheSize <= 0) return FQueue.GetItem(aID);
  if (auto* hit = FCache.GetItem(aID)) return hit;
  auto* found = FQueue.GetItem(aID);
  if (found) FCache.AddItem(found);
  return found;
}

bool TwpkCacheQueue::DeleteItem(const std::string& aID) {
  TLock g(FLock);
  // Every cache entry with that ID goes, whatever the cache size is now, so
  // that the cache never refers to a freed item.
  while (FCache.DeleteItem(aID)) {
  }
  return FQueue.DeleteItem(aID);
}

void TwpkCacheQueue::Clear() {
  TLock g(FLock);
  FCache.Clear();
  FQueue.Clear();
}

bool TwpkCacheQueue::IsCached(const std::string& aID) {
  TLock g(FLock);
  return FCache.GetItem(aID) != nullptr;
}

}  // namespace wpk
