// Byte arrays kept for reuse, thread-safe: a connection's reader takes the
// buffers of large frames from here and the delivered messages give theirs
// back when they are freed (on whatever thread), so that a stream of large
// messages does not allocate (and fault in) fresh memory for each one.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "base/streams.h"

namespace wpk {

class TwpkBufferPool {
public:
  // Buffers smaller than kMinCapacity or larger than kMaxCapacity are not
  // kept, nor more than kMaxKept of them or kMaxKeptBytes in all.  Messages
  // delivered on the main thread come back in batches of up to 16 (the
  // dispatcher's held wake-ups); a batch of 64 KiB ones fits.
  static constexpr size_t kMinCapacity = 4 * 1024;
  static constexpr size_t kMaxCapacity = 1024 * 1024;
  static constexpr size_t kMaxKept = 16;
  static constexpr size_t kMaxKeptBytes = 4 * 1024 * 1024;

  // An empty array with room for at least aCount bytes when one is kept,
  // otherwise an empty array without room.
  TBytes Take(size_t aCount) {
    TBytes bytes = TakeKept(aCount);
    bytes.clear();
    return bytes;
  }

  // An array of exactly aCount bytes whose content is left over from its
  // last use: a receive fills it, so the bytes a kept array had already
  // are not zeroed again (only those beyond its last size are).
  TBytes TakeSized(size_t aCount) {
    TBytes bytes = TakeKept(aCount);
    bytes.resize(aCount);
    return bytes;
  }

  // Keeps aBytes' storage, and its size, for a later Take (or frees it).
  void Give(TBytes&& aBytes) {
    const size_t capacity = aBytes.capacity();
    if (capacity < kMinCapacity || capacity > kMaxCapacity) return;
    std::lock_guard<std::mutex> guard(FLock);
    if (FKept.size() >= kMaxKept) return;
    size_t kept = capacity;
    for (const TBytes& bytes : FKept) kept += bytes.capacity();
    if (kept <= kMaxKeptBytes) FKept.push_back(std::move(aBytes));
  }

private:
  // The kept array with room for aCount that needs the least zeroing, or
  // an empty one.
  TBytes TakeKept(size_t aCount) {
    std::lock_guard<std::mutex> guard(FLock);
    auto best = FKept.end();
    for (auto it = FKept.begin(); it != FKept.end(); ++it) {
      if (it->capacity() < aCount) continue;
      if (best == FKept.end() || it->size() > best->size()) best = it;
      if (best->size() >= aCount) break;
    }
    if (best == FKept.end()) return TBytes();
    TBytes bytes = std::move(*best);
    FKept.erase(best);
    return bytes;
  }

  std::mutex FLock;
  std::vector<TBytes> FKept;
};

}  // namespace wpk
