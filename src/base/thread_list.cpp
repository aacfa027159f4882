/*
 * Each method takes FLock for its whole operation, while LockList hands the lock out across calls
 * until UnlockList. Add applies the duplicate policy and checks for an existing entry by pointer
 * value under that same lock, so a concurrent Add cannot slip a duplicate in between. The keyed
 * methods ignore their key and do what their unkeyed forms do.
 */
#include "base/thread_list.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace wpk {

TwpkThreadList::~TwpkThreadList() {
  std::lock_guard<TwpkCriticalSection> g(FLock);
  FList.clear();
}

void TwpkThreadList::Add(void* Item) {
  std::lock_guard<TwpkCriticalSection> g(FLock);
  if (FDuplicates == dupAccept || std::find(FList.begin(), FList.end(), Item) == FList.end()) {
    FList.push_back(Item);
  } else if (FDuplicates == dupError) {
    throw DuplicateError(Item);
  }
}

EwpkListError TwpkThreadList::DuplicateError(const void* Item) {
  char text[64];
  // The pointer value goes into the message in hex, e.g. 0x1F00 shows as "$01F00".
  std::snprintf(text, sizeof text, "List does not allow duplicates ($0%llX)",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(Item)));
  return EwpkListError(text);
}

void TwpkThreadList::AddKey(void* Item, const std::string& /*aKey*/) { Add(Item); }

void TwpkThreadList::Clear() {
  std::lock_guard<TwpkCriticalSection> g(FLock);
  FList.clear();
}

void TwpkThreadList::Delete(int Index) {
  std::lock_guard<TwpkCriticalSection> g(FLock);
  if (Index < 0 || Index >= static_cast<int>(FList.size()))
    throw EwpkListError("List index out of bounds (" + std::to_string(Index) + ")");
  FList.erase(FList.begin() + Index);
}

void TwpkThreadList::DeleteKey(int Index, const std::string& /*aKey*/) { Delete(Index); }

void TwpkThreadList::RemoveItem(void* Item, TwpkListDirection Direction) {
  std::lock_guard<TwpkCriticalSection> g(FLock);
  if (Direction == FromBeginning) {
    auto it = std::find(FList.begin(), FList.end(), Item);
    if (it != FList.end()) FList.erase(it);
  } else {
    auto it = std::find(FList.rbegin(), FList.rend(), Item);
    // A reverse iterator's base() points one past its element, so std::next(it).base() is the
    // element that was found from the end.
    if (it != FList.rend()) FList.erase(std::next(it).base());
  }
}

TwpkList& TwpkThreadList::LockList() {
  // Left held on return: the other methods block in other threads until UnlockList.
  FLock.Acquire();
  return FList;
}

void TwpkThreadList::UnlockList() { FLock.Release(); }

bool TwpkThreadList::IsEmpty() {
  std::lock_guard<TwpkCriticalSection> g(FLock);
  return FList.empty();
}

int TwpkThreadList::Count() {
  std::lock_guard<TwpkCriticalSection> g(FLock);
  return static_cast<int>(FList.size());
}

TDuplicates TwpkThreadList::Duplicates() {
  std::lock_guard<TwpkCriticalSection> g(FLock);
  return FDuplicates;
}

void TwpkThreadList::SetDuplicates(TDuplicates aValue) {
  std::lock_guard<TwpkCriticalSection> g(FLock);
  FDuplicates = aValue;
}

}  // namespace wpk
