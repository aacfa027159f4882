// The frame writer: length forms, masking, streaming and fragmentation, the
// control-frame bound, one write per frame, and the write-failure mapping.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "support/memory_connection.h"
#include "transport/id_exceptions.h"
#include "websocket/ws_exception.h"

using namespace wpk;
using namespace wpktest;

namespace {

class FrameWriter : public ::testing::Test {
protected:
  void SetUp() override { TMemoryConnection::MakeClient(C); }
  TMemoryConnection C;
};

struct TExpect {
  uint8_t OpCode;
  bool Fin;
  std::string Payload;
};

void ExpectFrames(const std::vector<TFrame>& aFrames, const std::vector<TExpect>& aExpected) {
  ASSERT_EQ(aFrames.size(), aExpected.size());
  for (size_t i = 0; i < aFrames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(aFrames[i].OpCode, aExpected[i].OpCode);
    EXPECT_EQ(aFrames[i].Fin, aExpected[i].Fin);
    EXPECT_EQ(aFrames[i].Text(), aExpected[i].Payload);
    EXPECT_TRUE(aFrames[i].Masked);
    EXPECT_EQ(aFrames[i].Rsv, 0);
  }
}

// True when another thread can take the connection lock within two seconds.
bool LockIsFree(TMemoryConnection& aConnection) {
  auto taken = std::async(std::launch::async, [&] {
    aConnection.EnterCS();
    aConnection.LeaveCS();
  });
  return taken.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
}

}  // namespace

TEST_F(FrameWriter, BinaryLengthFormsAreMaskedAndRoundTrip) {
  struct TCase {
    size_t Size;
    uint8_t LengthCode;
    size_t HeaderLength;  // with the 4-octet key
  };
  for (const TCase& c : std::vector<TCase>{{0, 0, 6}, {125, 125, 6}, {126, 126, 8},
                                           {256, 126, 8}, {65535, 126, 8}, {65536, 127, 14}}) {
    SCOPED_TRACE(c.Size);
    C.ClearWritten();
    TwpkMemoryStream stream;
    TBytes data(c.Size);
    for (size_t i = 0; i < c.Size; ++i) data[i] = static_cast<uint8_t>(i);
    stream.WriteBytes(data);
    C.WriteData(stream);
    const TBytes wire = C.Written();
    ASSERT_GE(wire.size(), 2u);
    EXPECT_EQ(wire[0], 0x82);
    EXPECT_EQ(wire[1], 0x80 | c.LengthCode);
    const auto frames = DecodeFrames(wire);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].HeaderLength, c.HeaderLength);
    EXPECT_EQ(frames[0].Payload, data);
    // The caller's stream keeps its content.
    EXPECT_EQ(stream.Bytes(), data);
  }
}

TEST_F(FrameWriter, TextIsOneMaskedFrame) {
  C.WriteData("Hello");
  const TBytes wire = C.Written();
  ASSERT_EQ(wire.size(), 2u + 4u + 5u);
  EXPECT_EQ(wire[0], 0x81);
  EXPECT_EQ(wire[1], 0x85);
  // The wire bytes are masked, not the plain text.
  EXPECT_NE(std::string(wire.begin() + 6, wire.end()), "Hello");
  ExpectFrames(C.WrittenFrames(), {{1, true, "Hello"}});
  EXPECT_EQ(C.WriteCalls(), 1);
}

TEST_F(FrameWriter, EmptyTextIsSixOctets) {
  C.WriteData("");
  const TBytes wire = C.Written();
  ASSERT_EQ(wire.size(), 6u);
  EXPECT_EQ(wire[1], 0x80);
}

TEST_F(FrameWriter, StreamingModesAndFragmentation) {
  struct TCase {
    const char* Name;
    std::string Text;
    int32_t Size;
    TwsStreaming Streaming;
    std::vector<TExpect> Frames;
  };
  const std::string ten = "abcdefghij";
  const std::vector<TCase> cases = {
      {"none, whole", ten, 0, stmNone, {{1, true, ten}}},
      {"none, size >= length", ten, 10, stmNone, {{1, true, ten}}},
      {"none, cut by 4", ten, 4, stmNone,
       {{1, false, "abcd"}, {0, false, "efgh"}, {0, true, "ij"}}},
      {"first", ten, 0, stmFirst, {{1, false, ten}}},
      {"continue", ten, 0, stmContinue, {{0, false, ten}}},
      {"last", ten, 0, stmLast, {{0, true, ten}}},
      {"continue and last, short", ten, 0, stmContinueAndLast, {{0, true, ten}}},
      {"continue and last, cut by 4", ten, 4, stmContinueAndLast,
       {{0, false, "abcd"}, {0, false, "efgh"}, {0, true, "ij"}}},
      // Three two-byte characters do not exceed a size of 3 (counted in characters).
      {"three two-byte characters, size 3", "\xC3\xA9\xC3\xA9\xC3\xA9", 3, stmNone,
       {{1, true, "\xC3\xA9\xC3\xA9\xC3\xA9"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    C.ClearWritten();
    C.WriteData(c.Text, c.Size, c.Streaming);
    ExpectFrames(C.WrittenFrames(), c.Frames);
    // The same for a binary message (opcode 2 where the text had 1).
    C.ClearWritten();
    TwpkStringStream stream(c.Text);
    C.WriteData(stream, c.Size == 3 ? 6 : c.Size, c.Streaming);
    std::vector<TExpect> binary = c.Frames;
    for (TExpect& e : binary)
      if (e.OpCode == 1) e.OpCode = 2;
    ExpectFrames(C.WrittenFrames(), binary);
  }
}

TEST_F(FrameWriter, EveryFrameHasAFreshKey) {
  std::set<uint32_t> keys;
  for (int i = 0; i < 64; ++i) C.WriteData("same text");
  const auto frames = C.WrittenFrames();
  ASSERT_EQ(frames.size(), 64u);
  for (const TFrame& f : frames) {
    uint32_t key;
    std::memcpy(&key, f.Key, 4);
    keys.insert(key);
    EXPECT_EQ(f.Text(), "same text");
  }
  EXPECT_GT(keys.size(), 60u);
}

TEST_F(FrameWriter, UnmaskedConnectionWritesNoKey) {
  C.SetMasked(false);
  C.WriteData("Hello");
  EXPECT_EQ(C.Written(), (TBytes{0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}));
}

TEST_F(FrameWriter, NothingIsWrittenBeforeTheHandshake) {
  C.SetEnabled(false);
  TwpkStringStream stream("data");
  EXPECT_NO_THROW(C.WriteData("text"));
  EXPECT_NO_THROW(C.WriteData(stream));
  EXPECT_TRUE(C.Written().empty());
  EXPECT_EQ(C.SendBytes(), 0);
}

TEST_F(FrameWriter, ControlFramesAbove125BytesAreRefusedBeforeWriting) {
  EXPECT_THROW(C.Ping(std::string(126, 'p')), TwpkWSException);
  EXPECT_TRUE(C.QueuePingList().IsEmpty());
  TwpkBytesStream closePayload(wpkEncodeClosePayload(1000, std::string(124, 'r')));  // 126 bytes
  EXPECT_THROW(C.DoWriteFrame(closePayload, opClose, false, true), TwpkWSException);
  TwpkBytesStream pong(TBytes(126, 'x'));
  EXPECT_THROW(C.DoWriteFrame(pong, opPong, false, true), TwpkWSException);
  EXPECT_TRUE(C.Written().empty());
  EXPECT_TRUE(LockIsFree(C));
  // 125 bytes is the largest allowed payload.
  C.Ping(std::string(125, 'p'));
  TwpkBytesStream closeMax(wpkEncodeClosePayload(1000, std::string(123, 'r')));
  C.DoWriteFrame(closeMax, opClose, false, true);
  const auto frames = C.WrittenFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Payload.size(), 125u);
  EXPECT_EQ(frames[1].Payload.size(), 125u);
}

TEST_F(FrameWriter, WriteFailuresAreMapped) {
  struct TCase {
    const char* Name;
    std::function<void()> Raise;
    bool RaiseDisconnectExceptions;
    bool Throws;
    std::string Text;
    bool MarksDisconnected;
  };
  const std::vector<TCase> cases = {
      {"connection reset", [] { throw EIdSocketError(10054, "Connection reset by peer"); }, true,
       true, "Error writing message Connection reset by peer.", true},
      {"connection aborted", [] { throw EIdSocketError(10053, "aborted"); }, true, true,
       "Error writing message aborted.", true},
      {"network reset", [] { throw EIdSocketError(10052, "reset"); }, true, true,
       "Error writing message reset.", true},
      {"other socket error", [] { throw EIdSocketError(10060, "Timed out"); }, true, true,
       "Error writing message Timed out.", false},
      {"silent, raising", [] { throw EIdConnClosedGracefully("Connection Closed Gracefully."); },
       true, true, "Error writing message Connection Closed Gracefully..", false},
      {"silent, quiet", [] { throw EIdConnClosedGracefully("Connection Closed Gracefully."); },
       false, false, "", false},
      {"any other", [] { throw std::runtime_error("boom"); }, true, true,
       "Error writing message boom.", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryConnection conn;
    TMemoryConnection::MakeClient(conn);
    conn.SetRaiseDisconnectExceptions(c.RaiseDisconnectExceptions);
    conn.OnWrite = c.Raise;
    if (c.Throws) {
      try {
        conn.WriteData("x");
        ADD_FAILURE() << "no exception";
      } catch (const TwpkWSException& e) {
        EXPECT_EQ(std::string(e.what()), c.Text);
      }
    } else {
      EXPECT_NO_THROW(conn.WriteData("x"));
    }
    EXPECT_EQ(conn.Disconnected(), c.MarksDisconnected);
    EXPECT_TRUE(LockIsFree(conn));
    // The write buffer was closed: the next frame goes out normally.
    conn.OnWrite = nullptr;
    conn.ClearWritten();
    conn.WriteData("after");
    ExpectFrames(conn.WrittenFrames(), {{1, true, "after"}});
  }
}

TEST_F(FrameWriter, SendBytesCountsEveryFrameByteAndOneWritePerFrame) {
  TwpkMemoryStream big;
  big.WriteBytes(TBytes(70000, 7));
  C.WriteData("abc");
  C.WriteData(big);
  C.WriteData("abcdefghij", 3, stmNone);  // 4 frames
  C.Ping("p");
  const TBytes wire = C.Written();
  EXPECT_EQ(C.SendBytes(), static_cast<int64_t>(wire.size()));
  EXPECT_EQ(C.WriteCalls(), static_cast<int>(C.WrittenFrames().size()));
  EXPECT_EQ(C.WrittenFrames().size(), 7u);
}

TEST_F(FrameWriter, ConcurrentWritersNeverInterleaveFrameBytes) {
  constexpr int kThreads = 4, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string text(100 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kPerThread; ++i) C.WriteData(text);
    });
  for (auto& th : threads) th.join();
  const auto frames = C.WrittenFrames();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const TFrame& f : frames) {
    ASSERT_FALSE(f.Payload.empty());
    const int t = f.Payload[0] - 'a';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(f.Text(), std::string(100 + t * 50, static_cast<char>('a' + t)));
  }
}

TEST_F(FrameWriter, NegativeFragmentSizeIsRefused) {
  EXPECT_THROW(C.WriteData("abc", -1, stmNone), EwpkRangeError);
  EXPECT_TRUE(C.Written().empty());
}
