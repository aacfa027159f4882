// Storage kept for reuse: what is kept, what is handed out again, and the
// hand-over of a memory stream's bytes without a copy.
#include <gtest/gtest.h>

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
