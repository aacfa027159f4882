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
  // kept, nor more than kMaxKept of them.
  static constexpr size_t kMinCapacity = 4 * 1024;
  static constexpr size_t kMaxCapacity = 1024 * 1024;
  static constexpr size_t kMaxKept = 4;

  // An empty array with room for at least aCount bytes when one is kept,
  // otherwise an empty array without room.
  TBytes Take(size_t aCount) {
    std::lock_guard<std::mutex> guard(FLock);
    for (auto it = FKept.begin(); it != FKept.end(); ++it) {
      if (it->capacity() < aCount) continue;
      TBytes bytes = std::move(*it);
      FKept.erase(it);
      return bytes;
    }
    return TBytes();
  }

  // Keeps aBytes' storage for a later Take (or frees it).
  void Give(TBytes&& aBytes) {
    const size_t capacity = aBytes.capacity();
    if (capacity < kMinCapacity || capacity > kMaxCapacity) return;
    aBytes.clear();
    std::lock_guard<std::mutex> guard(FLock);
    if (FKept.size() < kMaxKept) FKept.push_back(std::move(aBytes));
  }

private:
  std::mutex FLock;
  std::vector<TBytes> FKept;
};

}  // namespace wpk
