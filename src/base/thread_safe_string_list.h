// String list whose Add, Clear, Delete, IndexOf and IndexOfName run under a
// lock of its own; every other operation is unlocked.
#pragma once

#include <memory>
#include <string>

#include "base/critical_section.h"
#include "base/string_list.h"

namespace wpk {

class TwpkThreadSafeStringList : public TwpkStringList {
public:
  TwpkThreadSafeStringList();
  ~TwpkThreadSafeStringList() override;
  TwpkThreadSafeStringList(const TwpkThreadSafeStringList&) = delete;
  TwpkThreadSafeStringList& operator=(const TwpkThreadSafeStringList&) = delete;

  int Add(const std::string& S) override;
  void Clear() override;
  void Delete(int Index) override;
  int IndexOf(const std::string& S) const override;
  int IndexOfName(const std::string& Name) const override;

  // The list's lock, for callers that need several operations in one piece.
  TwpkCriticalSection& Lock() const { return *FLock; }

private:
  std::unique_ptr<TwpkCriticalSection> FLock;
};

}  // namespace wpk
