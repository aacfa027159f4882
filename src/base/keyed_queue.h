// Generic keyed queues: lock-guarded lists of TwpkQueueItemBase objects that
// are found by their ID, by position, or sorted by their Order.
//
// Ownership: a queue with OwnObjects true owns the items it holds and frees
// each one when it leaves the queue (DeleteItem, FIFO eviction, Clear, the
// queue's destruction); a queue with OwnObjects false only refers to items
// that live elsewhere and never frees them.  OwnObjects can only change while
// the queue is empty, and an owning queue never holds the same object twice,
// so no item is leaked or freed twice.
//
// A pointer returned by GetItem / GetItemByIndex stays valid until the item
// leaves its owning queue; threads that delete items while others read them
// coordinate through the queue's lock (LockList / TwpkThreadListLock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/component.h"
#include "base/critical_section.h"
#include "base/thread_list.h"

namespace wpk {

class TwpkQueueItemBase {
public:
  TwpkQueueItemBase() = default;
  // Freeing an item may raise; the queues swallow what a freed item raises.
  virtual ~TwpkQueueItemBase() noexcept(false) {}
  TwpkQueueItemBase(const TwpkQueueItemBase&) = delete;
  TwpkQueueItemBase& operator=(const TwpkQueueItemBase&) = delete;

  // Subclasses may compute both instead of storing them.
  virtual int64_t Order() const { return FOrder; }
  void SetOrder(int64_t aValue) { FOrder = aValue; }
  virtual std::string ID() const { return FID; }
  void SetID(const std::string& aValue) { FID = aValue; }

private:
  int64_t FOrder = 0;
  std::string FID;
};

class TwpkQueueCommon : public TwpkThreadList {
public:
  TwpkQueueCommon() = default;
  ~TwpkQueueCommon() override;  // Clear

  bool OwnObjects();
  // EwpkListError when the value would change while the queue holds items.
  void SetOwnObjects(bool aValue);

  // Removes every item, last to first; an owning queue frees each one (an
  // exception raised while freeing is swallowed).
  void Clear() override;

protected:
  // Frees aItem when the queue owns its items; swallows what freeing raises.
  void FreeItem(TwpkQueueItemBase* aItem);
  // Under the lock: true when aItem is to be appended; false when it is to be
  // ignored (a duplicate with dupIgnore, or any duplicate in an owning queue);
  // EwpkListError for a duplicate with dupError.
  bool Admits(TwpkQueueItemBase* aItem);
  // Removes the entry at Index (lock held, Index valid) and returns it, not freed.
  TwpkQueueItemBase* TakeAt(int Index);
  TwpkQueueItemBase* At(int Index) const { return static_cast<TwpkQueueItemBase*>(FList[Index]); }
  // Index of the first item with that ID, or -1 (lock held).
  int IndexOfID(const std::string& aID) const;

  bool FOwnObjects = false;

private:
  // Adding and removing references without the ownership rules is not
  // offered on queues: use AddItem and DeleteItem.
  using TwpkThreadList::Add;
  using TwpkThreadList::AddKey;
  using TwpkThreadList::Delete;
  using TwpkThreadList::DeleteKey;
  using TwpkThreadList::Remove;
  using TwpkThreadList::RemoveItem;
};

class TwpkQueueBase : public TwpkQueueCommon {
public:
  // Appends under the lock (a null item is ignored).  An owning queue takes
  // the item.
  virtual void AddItem(TwpkQueueItemBase* aItem);
  // Adds an item to an owning queue and returns it; EwpkListError (and the
  // item freed) when the queue does not own its items.
  template <class T>
  T* AddOwned(std::unique_ptr<T> aItem) {
    if (!OwnObjects()) throw EwpkListError("Queue does not own its items");
    T* item = aItem.get();
    AddItem(item);
    aItem.release();
    return item;
  }

  // Removes the first item whose ID equals aID (case-sensitive), freeing it
  // when owning; false when there is none.
  bool DeleteItem(const std::string& aID);
  // Same for a position; false when Index is out of range.
  bool DeleteItem(int Index);

  // First item with that ID, or nullptr.
  TwpkQueueItemBase* GetItem(const std::string& aID);
  // Item at a position, or nullptr when Index is out of range.
  TwpkQueueItemBase* GetItem(int Index) { return GetItemByIndex(Index); }
  virtual TwpkQueueItemBase* GetItemByIndex(int Index);
};

class TwpkQueue : public TwpkQueueBase {
public:
  // Sorts the items in place by Order (equal orders keep their sequence).
  void SortByOrder(bool aAscending);
};

// A queue bounded to MaxItems (0: unbounded): adding to a full queue first
// removes the oldest items (freed when owning).
class TwpkFIFOQueue : public TwpkQueueBase {
public:
  int32_t MaxItems();
  void SetMaxItems(int32_t aValue);

  void AddItem(TwpkQueueItemBase* aItem) override;

private:
  int32_t FMaxItems = 0;
};

// An owning queue with a look-up cache of the most recently found items.
// The cache only refers to the queue's items: it never frees one, and an
// item leaves the cache before it is freed.
class TwpkCacheQueue : public TwpkComponent_Base {
public:
  TwpkCacheQueue();
  ~TwpkCacheQueue() override;

  std::string QueueName();
  void SetQueueName(const std::string& aValue);
  // Cache capacity; 0 or less: no cache (GetItem searches the queue).
  int32_t CacheSize();
  void SetCacheSize(int32_t aValue);

  // The queue takes the item.
  void AddItem(TwpkQueueItemBase* aItem);
  template <class T>
  T* AddOwned(std::unique_ptr<T> aItem) {
    T* item = aItem.get();
    AddItem(aItem.release());
    return item;
  }
  // From the cache, else from the queue (and then remembered in the cache,
  // evicting the oldest cached entry when the cache is full).
  TwpkQueueItemBase* GetItem(const std::string& aID);
  // Removes the item from the cache and from the queue, freeing it; false
  // when the queue holds none with that ID.
  bool DeleteItem(const std::string& aID);
  void Clear();

  int Count() { return FQueue.Count(); }
  int CacheCount() { return FCache.Count(); }
  bool IsCached(const std::string& aID);

private:
  // Keeps a look-up, a deletion and the cache's refill one step, so a
  // deleted item can never be put (back) into the cache.
  TwpkCriticalSection FLock;
  std::string FQueueName;
  int32_t FCacheSize = 0;
  TwpkQueue FQueue;      // owning
  TwpkFIFOQueue FCache;  // non-owning; destroyed before the queue
};

}  // namespace wpk
