/*
 * Each overridden operation runs the base class version while holding FLock, so one call is
 * serialized against the other locked ones; a sequence of calls needs Lock() held around it.
 */
#include "base/thread_safe_string_list.h"

#include <mutex>

namespace wpk {

// The lock lives behind a pointer so the const look-ups can still lock it.
TwpkThreadSafeStringList::TwpkThreadSafeStringList()
    : FLock(std::make_unique<TwpkCriticalSection>()) {}

TwpkThreadSafeStringList::~TwpkThreadSafeStringList() = default;

int TwpkThreadSafeStringList::Add(const std::string& S) {
  std::lock_guard<TwpkCriticalSection> g(*FLock);
  return TwpkStringList::Add(S);
}

void TwpkThreadSafeStringList::Clear() {
  std::lock_guard<TwpkCriticalSection> g(*FLock);
  TwpkStringList::Clear();
}

void TwpkThreadSafeStringList::Delete(int Index) {
  std::lock_guard<TwpkCriticalSection> g(*FLock);
  TwpkStringList::Delete(Index);
}

int TwpkThreadSafeStringList::IndexOf(const std::string& S) const {
  std::lock_guard<TwpkCriticalSection> g(*FLock);
  return TwpkStringList::IndexOf(S);
}

int TwpkThreadSafeStringList::IndexOfName(const std::string& Name) const {
  std::lock_guard<TwpkCriticalSection> g(*FLock);
  return TwpkStringList::IndexOfName(Name);
}

}  // namespace wpk
