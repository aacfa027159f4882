// Storage kept for reuse: what is kept, what is handed out again, and the
// hand-over of a memory stream's bytes without a copy.
#include <gtest/gtest.h>

#include <vector>

#include "base/buffer_pool.h"
#include "base/streams.h"

using namespace wpk;

TEST(BufferPool, KeepsMidSizedStorageAndHandsItOutForAFittingRequest) {
  TwpkBufferPool pool;
  TBytes large(64 * 1024, 7);
  const uint8_t* storage = large.data();
  pool.Give(std::move(large));
  EXPECT_EQ(pool.Take(128 * 1024).capacity(), 0u);  // too small for that
  TBytes again = pool.Take(60 * 1024);
  EXPECT_EQ(again.data(), storage);  // the same storage, emptied
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(pool.Take(1).capacity(), 0u);  // it was handed out once only

  // Tiny and huge storage is not kept, nor more than kMaxKept buffers.
  pool.Give(TBytes(16));
  pool.Give(TBytes(TwpkBufferPool::kMaxCapacity + 1));
  EXPECT_EQ(pool.Take(1).capacity(), 0u);
  for (size_t i = 0; i < TwpkBufferPool::kMaxKept + 2; ++i) pool.Give(TBytes(8192));
  size_t kept = 0;
  while (pool.Take(1).capacity() > 0) ++kept;
  EXPECT_EQ(kept, TwpkBufferPool::kMaxKept);

  // Large ones count against the byte limit too; what is taken makes room.
  constexpr size_t kLarge = TwpkBufferPool::kMaxCapacity;
  constexpr size_t kFit = TwpkBufferPool::kMaxKeptBytes / kLarge;
  for (size_t i = 0; i < kFit + 1; ++i) pool.Give(TBytes(kLarge));
  std::vector<TBytes> taken;
  for (TBytes b; (b = pool.Take(1)).capacity() > 0;) taken.push_back(std::move(b));
  EXPECT_EQ(taken.size(), kFit);
  pool.Give(std::move(taken.back()));
  EXPECT_EQ(pool.Take(1).capacity(), kLarge);
}

TEST(BufferPool, SizedTakeKeepsTheOldBytesAndZeroesOnlyWhatIsNew) {
  TwpkBufferPool pool;
  TBytes small(8 * 1024, 1);
  small.reserve(64 * 1024);
  TBytes full(32 * 1024, 2);
  pool.Give(std::move(small));
  pool.Give(std::move(full));
  // Both have room; the one whose bytes cover the request is taken.
  TBytes sized = pool.TakeSized(16 * 1024);
  ASSERT_EQ(sized.size(), 16u * 1024);
  EXPECT_EQ(sized.front(), 2);
  EXPECT_EQ(sized.back(), 2);
  // The other one grows: its old bytes stay, the new ones are zero.
  TBytes grown = pool.TakeSized(40 * 1024);
  ASSERT_EQ(grown.size(), 40u * 1024);
  EXPECT_EQ(grown[8 * 1024 - 1], 1);
  EXPECT_EQ(grown[8 * 1024], 0);
  EXPECT_EQ(grown.back(), 0);
  // Nothing kept: a fresh zeroed array.
  EXPECT_EQ(pool.TakeSized(100), TBytes(100));
}

TEST(BufferPool, StreamHandsItsBytesOverWithoutCopying) {
  TwpkBytesStream stream(TBytes{1, 2, 3});
  stream.SetPosition(2);
  const uint8_t* storage = stream.Memory();
  TBytes bytes = stream.TakeBytes();
  EXPECT_EQ(bytes, (TBytes{1, 2, 3}));
  EXPECT_EQ(bytes.data(), storage);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);
}
