#include "base/streams.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace wpk {
namespace {

std::string Content(const TwpkMemoryStream& aStream) {
  return std::string(reinterpret_cast<const char*>(aStream.Memory()),
                     static_cast<size_t>(aStream.Size()));
}

TEST(MemoryStream, ReadWriteSeekSize) {
  TwpkMemoryStream s;
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Write("hello", 5), 5);
  EXPECT_EQ(s.Position(), 5);
  EXPECT_EQ(s.Size(), 5);

  char buffer[16] = {};
  EXPECT_EQ(s.Read(buffer, 4), 0);  // at the end
  EXPECT_EQ(s.Seek(1, soBeginning), 1);
  EXPECT_EQ(s.Read(buffer, 16), 4);  // short read
  EXPECT_STREQ(buffer, "ello");

  EXPECT_EQ(s.Seek(-2, soEnd), 3);
  EXPECT_EQ(s.Seek(1, soCurrent), 4);
  s.Write("O!", 2);  // overwrite and grow
  EXPECT_EQ(Content(s), "hellO!");

  EXPECT_THROW(s.Seek(-1, soBeginning), EwpkRangeError);
}

TEST(MemoryStream, WriteBeyondEndZeroFills) {
  TwpkMemoryStream s;
  s.SetPosition(3);
  EXPECT_EQ(s.Size(), 0);
  s.Write("x", 1);
  EXPECT_EQ(s.Size(), 4);
  EXPECT_EQ(Content(s), std::string("\0\0\0x", 4));
}

TEST(MemoryStream, SetSizeClampsPositionAndClearResets) {
  TwpkMemoryStream s;
  s.Write("abcdef", 6);
  s.SetSize(2);
  EXPECT_EQ(s.Position(), 2);
  EXPECT_EQ(Content(s), "ab");
  s.SetSize(4);
  EXPECT_EQ(s.Size(), 4);
  EXPECT_EQ(s.Position(), 2);
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
}

TEST(MemoryStream, BufferHelpersAndCopyFrom) {
  TwpkMemoryStream a;
  a.WriteBytes({1, 2, 3, 4});
  a.SetPosition(1);
  uint8_t two[2];
  a.ReadBuffer(two, 2);
  EXPECT_EQ(two[0], 2);
  EXPECT_EQ(two[1], 3);
  EXPECT_THROW(a.ReadBuffer(two, 2), EwpkIOError);  // only one byte left

  TwpkMemoryStream b;
  EXPECT_EQ(b.CopyFrom(a), 4);  // 0 = everything from the start
  EXPECT_EQ(b.Bytes(), (TBytes{1, 2, 3, 4}));
  a.SetPosition(2);
  EXPECT_EQ(b.CopyFrom(a, 2), 2);
  EXPECT_EQ(b.Bytes(), (TBytes{1, 2, 3, 4, 3, 4}));
  EXPECT_THROW(b.CopyFrom(a, 1), EwpkIOError);  // a is exhausted

  a.SetPosition(1);
  EXPECT_EQ(a.ReadBytes(10), (TBytes{2, 3, 4}));
}

TEST(BytesStream, StartsAtZeroWithTheBytes) {
  TwpkBytesStream s(TBytes{9, 8, 7});
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Size(), 3);
  EXPECT_EQ(s.Bytes(), (TBytes{9, 8, 7}));

  TBytes payload(1000, 0x55);
  const uint8_t* data = payload.data();
  TwpkBytesStream moved(std::move(payload));
  EXPECT_EQ(moved.Memory(), data);  // taken over without a copy
  EXPECT_EQ(moved.Size(), 1000);

  TwpkBytesStream empty{TBytes{}};
  EXPECT_EQ(empty.Size(), 0);
}

TEST(StringStream, DataStringAndWriteString) {
  TwpkStringStream s("abc");
  EXPECT_EQ(s.Position(), 0);
  s.BeginUpdate();
  s.Seek(0, soEnd);
  s.WriteString("d\xC3\xA9");
  s.EndUpdate();
  EXPECT_EQ(s.DataString(), "abcd\xC3\xA9");
  EXPECT_EQ(s.Size(), 6);
  s.SetPosition(1);
  EXPECT_EQ(s.ReadString(2), "bc");
  EXPECT_EQ(s.ReadString(100), "d\xC3\xA9");
}

class FileStreamTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wpk_stream_XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path = tmpl;
  }
  void TearDown() override { std::remove(path.c_str()); }
  std::string path;
};

TEST_F(FileStreamTest, CreateWriteReopenRead) {
  {
    TwpkFileStream f(path, fmCreate);
    EXPECT_EQ(f.Write("0123456789", 10), 10);
    EXPECT_EQ(f.Size(), 10);
    EXPECT_EQ(f.Seek(-3, soEnd), 7);
    f.SetSize(5);
    EXPECT_EQ(f.Size(), 5);
    EXPECT_EQ(f.Position(), 5);
  }
  TwpkFileStream r(path, fmOpenRead);
  char buffer[16] = {};
  EXPECT_EQ(r.Read(buffer, 16), 5);
  EXPECT_STREQ(buffer, "01234");
  EXPECT_EQ(r.Read(buffer, 16), 0);
  EXPECT_THROW(r.WriteBuffer("x", 1), EwpkIOError);  // opened read only

  TwpkMemoryStream m;
  m.LoadFromFile(path);
  EXPECT_EQ(Content(m), "01234");
}

TEST_F(FileStreamTest, OpenWriteKeepsContentAndCreateTruncates) {
  {
    TwpkFileStream f(path, fmCreate);
    f.Write("abcdef", 6);
  }
  {
    TwpkFileStream f(path, fmOpenWrite);
    f.Seek(0, soEnd);
    f.Write("gh", 2);
  }
  {
    TwpkFileStream f(path, fmOpenReadWrite);
    EXPECT_EQ(f.Size(), 8);
  }
  TwpkFileStream f(path, fmCreate);
  EXPECT_EQ(f.Size(), 0);
}

TEST_F(FileStreamTest, ErrorsNameTheFile) {
  const std::string missing = path + "_missing/none.bin";
  try {
    TwpkFileStream f(missing, fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const EwpkIOError& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  EXPECT_THROW(TwpkFileStream(missing, fmCreate), EwpkIOError);
}

}  // namespace
}  // namespace wpk
