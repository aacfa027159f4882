// A list of untyped object references guarded by its own re-entrant lock.
// The referenced objects are not owned at this level; subclasses that own
// them override Clear.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/critical_section.h"

namespace wpk {

enum TwpkThreadListType : uint8_t { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };
enum TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };
enum TwpkListDirection : uint8_t { FromBeginning, FromEnd };

using TwpkList = std::vector<void*>;

class TwpkThreadList {
public:
  TwpkThreadList() = default;
  virtual ~TwpkThreadList();
  TwpkThreadList(const TwpkThreadList&) = delete;
  TwpkThreadList& operator=(const TwpkThreadList&) = delete;

  // Appends Item; with dupIgnore an Item already present is not added again,
  // with dupError that raises EwpkListError and the list is unchanged.
  void Add(void* Item);
  void AddKey(void* Item, const std::string& aKey);  // the key is not stored
  virtual void Clear();
  void Delete(int Index);  // EwpkListError when out of range
  void DeleteKey(int Index, const std::string& aKey);
  void Remove(void* Item) { RemoveItem(Item, FromBeginning); }
  // Removes the first occurrence seen from the given end; absent items are ignored.
  void RemoveItem(void* Item, TwpkListDirection Direction);

  // Takes the lock and returns the inner list; pair with UnlockList on every
  // path (or use TwpkThreadListLock).
  TwpkList& LockList();
  void UnlockList();

  bool IsEmpty();
  int Count();
  void* GetValue(const std::string& /*aKey*/) const { return nullptr; }

  TDuplicates Duplicates();
  void SetDuplicates(TDuplicates aValue);
  // Every list behaves as tdlOnlyThread.
  TwpkThreadListType ListType() const { return tdlOnlyThread; }
  void SetListType(TwpkThreadListType /*aValue*/) { FListType = tdlOnlyThread; }

protected:
  // The error Add raises for a duplicate under dupError.
  static EwpkListError DuplicateError(const void* Item);

  TwpkList FList;
  TwpkCriticalSection FLock;
  TDuplicates FDuplicates = dupIgnore;
  TwpkThreadListType FListType = tdlOnlyThread;
};

// Scope guard for LockList/UnlockList.
class TwpkThreadListLock {
public:
  explicit TwpkThreadListLock(TwpkThreadList& aList) : FList(aList), FItems(aList.LockList()) {}
  ~TwpkThreadListLock() { FList.UnlockList(); }
  TwpkThreadListLock(const TwpkThreadListLock&) = delete;
  TwpkThreadListLock& operator=(const TwpkThreadListLock&) = delete;
  TwpkList& Items() { return FItems; }

private:
  TwpkThreadList& FList;
  TwpkList& FItems;
};

}  // namespace wpk
