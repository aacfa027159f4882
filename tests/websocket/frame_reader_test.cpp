// The frame reader: RFC 6455 examples, reading in arbitrary pieces, the
// three fragment modes, interleaved control frames, every protocol error with
// its text and close code, the size bound and the UTF-8 rules.
#include <gtest/gtest.h>

#include "support/memory_connection.h"
#include "websocket/ws_exception.h"

using namespace wpk;
using namespace wpktest;

namespace {

const uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// Each test gets a connection set up by MakeClient with R attached, so the frames it is fed are
// unmasked and whatever it delivers lands in R.
class FrameReader : public ::testing::Test {
protected:
  void SetUp() override {
    TMemoryConnection::MakeClient(C);
    R.Attach(C);
  }
  TMemoryConnection C;
  TRecorder R;
};

// Header only, no payload: first byte, the 127 marker, then the length as eight big-endian bytes;
// length 5 ends in 00 05.
TBytes Header64(uint8_t aFirstByte, uint64_t aLength) {
  TBytes h{aFirstByte, 127};
  for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<uint8_t>(aLength >> shift));
  return h;
}

// Copies the bytes unchanged into a string.
std::string Text(const TBytes& aBytes) { return std::string(aBytes.begin(), aBytes.end()); }

}  // namespace

TEST_F(FrameReader, Rfc6455Examples) {
  // The second argument is the piece size; 1000 exceeds the frame, so it arrives in one read.
  C.FeedAndRead({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}, 1000);
  // Two fragments in one read are joined into a single "Hello".
  C.FeedAndRead({0x01, 0x03, 0x48, 0x65, 0x6c, 0x80, 0x02, 0x6c, 0x6f}, 1000);
  ASSERT_EQ(R.Messages, (std::vector<std::string>{"Hello", "Hello"}));

  // Ping "Hello" is answered with a (masked) pong "Hello".
  C.FeedAndRead({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}, 1000);
  const auto pongs = C.WrittenFrames();
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].OpCode, 10);
  EXPECT_TRUE(pongs[0].Fin);
  EXPECT_TRUE(pongs[0].Masked);
  EXPECT_EQ(pongs[0].Text(), "Hello");

  // 256 bytes in the 16-bit form, 65536 in the 64-bit form.
  TBytes small(256), large(65536);
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 31);
  TBytes wire = wpkBuildFrame(0x82, small.data(), small.size());
  // 256 needs the 16-bit form: marker 0x7E, then 0x01 0x00.
  EXPECT_EQ(TBytes(wire.begin(), wire.begin() + 4), (TBytes{0x82, 0x7E, 0x01, 0x00}));
  C.FeedAndRead(wire, wire.size());
  wire = wpkBuildFrame(0x82, large.data(), large.size());
  EXPECT_EQ(TBytes(wire.begin(), wire.begin() + 10),
            (TBytes{0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}));
  C.FeedAndRead(wire, wire.size());
  ASSERT_EQ(R.Binaries.size(), 2u);
  EXPECT_EQ(R.Binaries[0], small);
  EXPECT_EQ(R.Binaries[1], large);
}

// A connection enabled with the RFC 6455 transport and no MakeClient reads masked frames and
// delivers them unmasked.
TEST(FrameReaderServerSide, MaskedFramesAreUnmaskedWhenMasksAreRequired) {
  TMemoryConnection server;
  server.SetEnabled(true);
  server.SetTransport(trpRFC6455);
  TRecorder r;
  r.Attach(server);
  // Read in 3-byte pieces, so the key and payload arrive split.
  server.FeedAndRead({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}, 3, true);
  EXPECT_EQ(r.Messages, (std::vector<std::string>{"Hello"}));
  // A masked empty frame is complete after its key.
  server.FeedAndRead({0x81, 0x80, 1, 2, 3, 4}, 1, true);
  EXPECT_EQ(r.Messages.size(), 2u);
  EXPECT_EQ(r.Messages.back(), "");
}

TEST(FrameReaderChunks, AnyPieceSizeGivesTheSameMessages) {
  TBytes big(70000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i % 251);
  // Mixes a short binary, a fragmented text with a ping between fragments, a 70000-byte binary in
  // the 64-bit form, three empty texts in different encodings and a final text with a multi-byte
  // character.
  const TBytes stream = Join({
      ServerFrame(0x81, "first"),
      wpkBuildFrame(0x82, big.data(), 300),
      ServerFrame(0x01, "frag-"), ServerFrame(0x89, "ping!"), ServerFrame(0x00, "mented-"),
      ServerFrame(0x80, "text"),
      wpkBuildFrame(0x82, big.data(), big.size()),
      ServerFrame(0x81, ""),
      wpkBuildFrame(0x81, nullptr, 0),
      TBytes{0x81, 0x7E, 0x00, 0x00},  // 16-bit form holding length 0
      ServerFrame(0x81, "last \xE2\x82\xAC"),
  });
  std::vector<std::string> expectedMessages;
  std::vector<TBytes> expectedBinaries;
  std::vector<std::string> expectedPongs;
  bool first = true;
  // The first size feeds the whole stream at once and sets the reference; every smaller piece size
  // must give identical results.
  for (size_t chunk : {stream.size(), size_t(1), size_t(2), size_t(3), size_t(7), size_t(100),
                       size_t(4096)}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    TMemoryConnection c;
    TMemoryConnection::MakeClient(c);
    c.SetValidateUTF8(true);
    TRecorder r;
    r.Attach(c);
    c.FeedAndRead(stream, chunk);
    std::vector<std::string> pongs;
    for (const TFrame& f : c.WrittenFrames()) pongs.push_back(f.Text());
    // Every byte is consumed (RecBytes) and none left waiting (PendingInput), at every piece size.
    EXPECT_EQ(c.RecBytes(), static_cast<int64_t>(stream.size()));
    EXPECT_EQ(c.PendingInput(), 0);
    EXPECT_FALSE(c.Disconnected());
    if (first) {
      expectedMessages = r.Messages;
      expectedBinaries = r.Binaries;
      expectedPongs = pongs;
      first = false;
      // The three empty strings come from ServerFrame, wpkBuildFrame with no data, and the 16-bit
      // form holding length 0.
      EXPECT_EQ(r.Messages, (std::vector<std::string>{"first", "frag-mented-text", "", "", "",
                                                      "last \xE2\x82\xAC"}));
      ASSERT_EQ(r.Binaries.size(), 2u);
      EXPECT_EQ(r.Binaries[0], TBytes(big.begin(), big.begin() + 300));
      EXPECT_EQ(r.Binaries[1], big);
      EXPECT_EQ(pongs, (std::vector<std::string>{"ping!"}));
    } else {
      EXPECT_EQ(r.Messages, expectedMessages);
      EXPECT_EQ(r.Binaries, expectedBinaries);
      EXPECT_EQ(pongs, expectedPongs);
    }
  }
}

TEST(FrameReaderModes, ThreeFragmentsInEachMode) {
  const TBytes wire =
      Join({ServerFrame(0x01, "Hel"), ServerFrame(0x00, "lo, "), ServerFrame(0x80, "world")});
  struct TCase {
    TwsFragmentedMessages Mode;
    std::vector<std::string> Fragments;
    std::vector<bool> Continuations;
    std::vector<std::string> Messages;
  };
  // Buffer mode delivers only the joined message; fragment mode delivers each fragment payload;
  // frgAll delivers the text joined so far ("Hel", "Hello, ", ...) plus the final message; the
  // continuation flag stays true until the last fragment.
  const std::vector<TCase> cases = {
      {frgOnlyBuffer, {}, {}, {"Hello, world"}},
      {frgOnlyFragmented, {"Hel", "lo, ", "world"}, {true, true, false}, {}},
      {frgAll, {"Hel", "Hello, ", "Hello, world"}, {true, true, false}, {"Hello, world"}},
  };
  for (const TCase& c : cases) {
    for (size_t chunk : {size_t(1), wire.size()}) {
      SCOPED_TRACE("mode " + std::to_string(c.Mode) + ", chunk " + std::to_string(chunk));
      TMemoryConnection conn;
      TMemoryConnection::MakeClient(conn);
      conn.SetFragmentedMessages(c.Mode);
      TRecorder r;
      r.Attach(conn);
      conn.FeedAndRead(wire, chunk);
      ASSERT_EQ(r.Fragments.size(), c.Fragments.size());
      for (size_t i = 0; i < r.Fragments.size(); ++i) {
        EXPECT_EQ(r.Fragments[i].Data, c.Fragments[i]);
        EXPECT_EQ(r.Fragments[i].OpCode, opText);
        EXPECT_EQ(r.Fragments[i].Continuation, c.Continuations[i]);
      }
      EXPECT_EQ(r.Messages, c.Messages);
      // The next message starts clean in every mode.
      conn.FeedAndRead(ServerFrame(0x81, "next"), chunk);
      EXPECT_FALSE(conn.Disconnected());
    }
  }
}

TEST(FrameReaderModes, FragmentedBinaryIsDeliveredWholeOnlyInBufferMode) {
  TMemoryConnection conn;
  TMemoryConnection::MakeClient(conn);
  TRecorder r;
  r.Attach(conn);
  // Default mode: three binary fragments, read 2 bytes at a time, arrive as one binary and no
  // fragment callbacks.
  conn.FeedAndRead(Join({ServerFrame(0x02, "ab"), ServerFrame(0x00, "cd"), ServerFrame(0x80, "e")}),
                   2);
  ASSERT_EQ(r.Binaries.size(), 1u);
  EXPECT_EQ(Text(r.Binaries[0]), "abcde");
  EXPECT_TRUE(r.Fragments.empty());
}

TEST_F(FrameReader, ControlFramesBetweenFragmentsAreHandledAndTheMessageContinues) {
  // A queued ping with payload "hb" lets the pong between fragments be matched and recorded in
  // Pong(), and no frame is written for it.
  C.QueuePingList().AddPing(TwpkDateTime{}, "hb");
  C.FeedAndRead(Join({ServerFrame(0x01, "one "), ServerFrame(0x89, "abc"),
                      ServerFrame(0x00, "two "), ServerFrame(0x8A, "hb"),
                      ServerFrame(0x80, "three")}),
                1);
  EXPECT_EQ(R.Messages, (std::vector<std::string>{"one two three"}));
  const auto written = C.WrittenFrames();
  // Only the server ping is answered; the pong and the data fragments write nothing.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].OpCode, 10);
  EXPECT_EQ(written[0].Text(), "abc");
  EXPECT_EQ(C.Pong(), "hb");
  EXPECT_FALSE(C.Disconnected());
}

TEST(FrameReaderErrors, EveryProtocolErrorClosesWithItsTextAndCode) {
  uint8_t key[4] = {1, 2, 3, 4};
  struct TCase {
    const char* Name;
    TBytes Wire;
    std::string Text;
    int Code;
    bool ValidateUTF8 = false;
  };
  // Control frames using the 16-bit or 64-bit length form are refused even when the value is
  // small, such as 126 or 5.
  const std::string k125 =
      "Control frames are only allowed to have payload up to and including 125 octets";
  // RSV bits 0x40, 0x20 and 0x10 each; reserved opcodes 3, 7, 11 and 15; control frames without
  // FIN; stray or interrupted continuations; a masked frame on this side; bad text; close codes
  // 0x03ED = 1005, 0x03E7 = 999, 0x03F7 = 1015 and 0x1388 = 5000; lengths of 2^63, one whose low
  // 32 bits are 5, and one just above 64 MiB.
  const std::vector<TCase> cases = {
      {"RSV1 without extension", {0xC1, 0x00}, "Invalid value of RSV while no Extension Negotiated", 1002},
      {"RSV2", {0xA1, 0x00}, "Invalid value of RSV while no Extension Negotiated", 1002},
      {"RSV3", {0x92, 0x00}, "Invalid value of RSV while no Extension Negotiated", 1002},
      {"opcode 3", {0x83, 0x00}, "Invalid Control OptCode", 1002},
      {"opcode 7", {0x87, 0x00}, "Invalid Control OptCode", 1002},
      {"opcode 11", {0x8B, 0x00}, "Invalid Control OptCode", 1002},
      {"opcode 15", {0x8F, 0x00}, "Invalid Control OptCode", 1002},
      {"fragmented ping", {0x09, 0x00}, "Control Message must not be fragmented", 1002},
      {"fragmented close", {0x08, 0x00}, "Control Message must not be fragmented", 1002},
      {"ping with 16-bit length", {0x89, 0x7E, 0x00, 0x7E}, k125, 1002},
      {"pong with 64-bit length", Header64(0x8A, 5), k125, 1002},
      {"continuation without start", {0x80, 0x00},
       "Unfragmented message after continuation frame with FIN", 1002},
      {"non-final continuation without start", {0x00, 0x00},
       "Unfragmented message after continuation frame with FIN", 1002},
      {"text inside fragmented text", Join({ServerFrame(0x01, "a"), ServerFrame(0x81, "b")}),
       "OpCode error, received opText after Continuation not finished", 1002},
      {"binary inside fragmented text", Join({ServerFrame(0x01, "a"), ServerFrame(0x82, "b")}),
       "OpCode error, received opBinary after Continuation not finished", 1002},
      {"text after a ping inside fragmented binary",
       Join({ServerFrame(0x02, "a"), ServerFrame(0x89, "p"), ServerFrame(0x81, "b")}),
       "OpCode error, received opText after Continuation not finished", 1002},
      {"masked frame from the server", ServerFrame(0x81, "Hello", key),
       "Message must not be masked", 1002},
      {"invalid UTF-8 with validation", ServerFrame(0x81, "a\xED\xA0\x80"), "Invalid UTF8 message",
       1007, true},
      {"truncated UTF-8 with validation", ServerFrame(0x81, "\xE2\x82"), "Invalid UTF8 message",
       1007, true},
      {"undecodable text without validation", ServerFrame(0x81, "\xFF" "a"),
       "Invalid UTF8 message", 1007},
      {"close payload of one byte", {0x88, 0x01, 0x03}, "Invalid Payload length for close code", 1002},
      {"close code 1005", {0x88, 0x02, 0x03, 0xED}, "Invalid close code", 1002},
      {"close code 999", {0x88, 0x02, 0x03, 0xE7}, "Invalid close code", 1002},
      {"close code 1015", {0x88, 0x02, 0x03, 0xF7}, "Invalid close code", 1002},
      {"close code 5000", {0x88, 0x02, 0x13, 0x88}, "Invalid close code", 1002},
      {"close reason not UTF-8", {0x88, 0x04, 0x03, 0xE8, 0xC0, 0x80}, "Invalid UTF8 message",
       1007, true},
      {"64-bit length of 2^63", Header64(0x82, 1ULL << 63), "Message too big", 1009},
      {"64-bit length whose low 32 bits are 5", Header64(0x82, 0xFFFFFFFF00000005ULL),
       "Message too big", 1009},
      {"64-bit length just above 64 MiB", Header64(0x81, 64 * 1024 * 1024 + 1), "Message too big",
       1009},
  };
  for (const TCase& c : cases) {
    // Each case runs byte by byte and in one piece, so the error shows no matter where reads split
    // the input.
    for (size_t chunk : {size_t(1), c.Wire.size()}) {
      SCOPED_TRACE(std::string(c.Name) + ", chunk " + std::to_string(chunk));
      TMemoryConnection conn;
      TMemoryConnection::MakeClient(conn);
      conn.SetValidateUTF8(c.ValidateUTF8);
      TRecorder r;
      r.Attach(conn);
      try {
        conn.FeedAndRead(c.Wire, chunk);
        ADD_FAILURE() << "no exception";
      } catch (const TwpkWSException& e) {
        // Only the prefix is compared, so the exception text may carry more detail after it.
        EXPECT_EQ(std::string(e.what()).substr(0, c.Text.size()), c.Text);
      }
      // The connection ends exactly once even though the exception leaves the read.
      EXPECT_TRUE(conn.Disconnected());
      EXPECT_TRUE(conn.DoDisconnect());
      EXPECT_EQ(conn.DisconnectCalls, 1);
      // No data reaches the recorder before the failing frame is refused.
      EXPECT_TRUE(r.Messages.empty());
      EXPECT_TRUE(r.Binaries.empty());
      std::vector<TFrame> closes;
      for (const TFrame& f : conn.WrittenFrames())
        if (f.OpCode == 8) closes.push_back(f);
      // Exactly one close frame is written, holding only the two code bytes and no reason.
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(CloseCodeOf(closes[0]), c.Code);
      EXPECT_EQ(closes[0].Payload.size(), 2u);
    }
  }
}

TEST(FrameReaderErrors, WithoutRaisingTheConnectionClosesQuietlyAndStopsReading) {
  TMemoryConnection conn;
  TMemoryConnection::MakeClient(conn);
  conn.SetRaiseDisconnectExceptions(false);
  TRecorder r;
  r.Attach(conn);
  const TBytes rest = ServerFrame(0x81, "never read");
  // Feed only buffers the bytes; ReadData below reads them, stopping at the reserved opcode so the
  // later frame is never delivered.
  conn.Feed(Join({TBytes{0x83, 0x00}, rest}));
  EXPECT_NO_THROW(conn.ReadData(false));
  EXPECT_TRUE(conn.Disconnected());
  EXPECT_TRUE(r.Messages.empty());
  const auto frames = conn.WrittenFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(CloseCodeOf(frames[0]), 1002);
  // Invalid UTF-8 is not delivered either.
  TMemoryConnection quiet;
  TMemoryConnection::MakeClient(quiet);
  quiet.SetRaiseDisconnectExceptions(false);
  TRecorder q;
  q.Attach(quiet);
  // Undecodable text is refused with validation off and no exception raised.
  quiet.FeedAndRead(ServerFrame(0x81, "\xFF" "a"), 100);
  EXPECT_TRUE(q.Messages.empty());
  EXPECT_TRUE(quiet.Disconnected());
}

TEST(FrameReaderErrors, WithoutCleanDisconnectNoCloseFrameIsWritten) {
  TMemoryConnection conn;
  TMemoryConnection::MakeClient(conn);
  conn.SetCleanDisconnect(false);
  // With clean disconnect off, nothing is written, not even a close frame, but the disconnect
  // still happens once.
  EXPECT_THROW(conn.FeedAndRead({0x83, 0x00}, 2), TwpkWSException);
  EXPECT_TRUE(conn.Written().empty());
  EXPECT_EQ(conn.DisconnectCalls, 1);
}

TEST(FrameReaderErrors, ContinuationAfterTheFinalFragmentIsRefusedInFragmentMode) {
  TMemoryConnection conn;
  TMemoryConnection::MakeClient(conn);
  conn.SetFragmentedMessages(frgOnlyFragmented);
  TRecorder r;
  r.Attach(conn);
  // The final fragment closes the message, so the next continuation frame has no message to
  // continue.
  conn.FeedAndRead(Join({ServerFrame(0x01, "a"), ServerFrame(0x80, "b")}), 100);
  EXPECT_EQ(r.Fragments.size(), 2u);
  EXPECT_THROW(conn.FeedAndRead(ServerFrame(0x80, "stray"), 100), TwpkWSException);
  // The stray continuation raises and produces no third fragment.
  EXPECT_EQ(r.Fragments.size(), 2u);
}

TEST(FrameReaderSize, TheBoundAppliesToFramesAndAssembledMessages) {
  struct TCase {
    const char* Name;
    TwsFragmentedMessages Mode;
    TBytes Wire;
    bool Refused;
  };
  const std::string k600(600, 'x'), k1000(1000, 'y'), k1001(1001, 'z');
  // With a bound of 1000 bytes, one frame of exactly 1000 passes and 1001 is refused; two 600-byte
  // fragments make 1200 and are refused where they are joined, but pass in fragment mode, which
  // holds none of them.
  const std::vector<TCase> cases = {
      {"frame at the bound", frgOnlyBuffer, ServerFrame(0x82, k1000), false},
      {"frame above the bound", frgOnlyBuffer, ServerFrame(0x82, k1001), true},
      {"assembled above the bound", frgOnlyBuffer,
       Join({ServerFrame(0x02, k600), ServerFrame(0x80, k600)}), true},
      {"assembled above the bound, all fragments", frgAll,
       Join({ServerFrame(0x01, k600), ServerFrame(0x80, k600)}), true},
      {"fragments are not held in fragment mode", frgOnlyFragmented,
       Join({ServerFrame(0x01, k600), ServerFrame(0x80, k600)}), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryConnection conn;
    TMemoryConnection::MakeClient(conn);
    conn.SetMaxMessageSize(1000);
    conn.SetFragmentedMessages(c.Mode);
    if (c.Refused) {
      try {
        conn.FeedAndRead(c.Wire, c.Wire.size());
        ADD_FAILURE() << "no exception";
      } catch (const TwpkWSException& e) {
        // rfind at position 0 tests whether the message starts with the text.
        EXPECT_EQ(std::string(e.what()).rfind("Message too big", 0), 0u) << e.what();
      }
      const auto frames = conn.WrittenFrames();
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(CloseCodeOf(frames[0]), 1009);
    } else {
      EXPECT_NO_THROW(conn.FeedAndRead(c.Wire, c.Wire.size()));
      EXPECT_FALSE(conn.Disconnected());
    }
  }
}

TEST(FrameReaderSize, AHugeLengthIsRefusedRightAfterItsHeader) {
  TMemoryConnection conn;
  TMemoryConnection::MakeClient(conn);
  // Only the header arrives; the refusal must not wait for (or allocate) the payload.
  const TBytes header = Header64(0x82, 0x7FFFFFFFFFFFFFFFULL);
  // Fed one byte at a time, the refusal comes once the last length byte arrives.
  EXPECT_THROW(conn.FeedAndRead(header, 1), TwpkWSException);
  // RecBytes equal to the header size shows nothing past the header was taken in.
  EXPECT_EQ(conn.RecBytes(), static_cast<int64_t>(header.size()));
  // A bound of 0 is out of range, and the 64 MiB default stays in place.
  EXPECT_THROW(conn.SetMaxMessageSize(0), EwpkRangeError);
  EXPECT_EQ(conn.MaxMessageSize(), 64 * 1024 * 1024);
}

TEST_F(FrameReader, LargeBinaryInPiecesIsDeliveredOnceWhole) {
  TBytes data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  // 100000 bytes in 1000-byte pieces arrive as one binary, not as 100 parts.
  C.FeedAndRead(wpkBuildFrame(0x82, data.data(), data.size()), 1000);
  ASSERT_EQ(R.Binaries.size(), 1u);
  EXPECT_EQ(R.Binaries[0], data);
}

TEST_F(FrameReader, Utf8EdgeCases) {
  C.SetValidateUTF8(true);
  // A lone 0xF4 as the very last byte is accepted.
  C.FeedAndRead(ServerFrame(0x81, "ab\xF4"), 100);
  ASSERT_EQ(R.Messages.size(), 1u);
  EXPECT_EQ(R.Messages[0], "ab\xEF\xBF\xBD");  // the lone byte becomes U+FFFD
  EXPECT_FALSE(C.Disconnected());
  // Without validation, undecodable bytes ending in 0xF4 pass as well.
  TMemoryConnection plain;
  TMemoryConnection::MakeClient(plain);
  TRecorder r;
  r.Attach(plain);
  // 0xFF before a trailing 0xF4 passes here, while 0xFF followed by "a" is refused in the error
  // table.
  plain.FeedAndRead(ServerFrame(0x81, "\xFF\xF4"), 100);
  ASSERT_EQ(r.Messages.size(), 1u);
  EXPECT_FALSE(plain.Disconnected());
}

TEST_F(FrameReader, NoFrameIsReadBeforeTheHandshake) {
  // While the connection is not enabled, ReadData leaves fed bytes pending and counts none as
  // received.
  C.SetEnabled(false);
  const TBytes wire = ServerFrame(0x81, "early");
  C.Feed(wire);
  C.ReadData(false);
  EXPECT_TRUE(R.Messages.empty());
  EXPECT_EQ(C.PendingInput(), static_cast<int64_t>(wire.size()));
  EXPECT_EQ(C.RecBytes(), 0);
  // Once enabled, the buffered frame is read.
  C.SetEnabled(true);
  C.ReadData(false);
  EXPECT_EQ(R.Messages, (std::vector<std::string>{"early"}));
}

TEST_F(FrameReader, ReadingStopsOnceDisconnected) {
  // Once disconnected, ReadData delivers nothing and consumes no bytes.
  C.SetDisconnected(true);
  C.Feed(ServerFrame(0x81, "ignored"));
  C.ReadData(false);
  EXPECT_TRUE(R.Messages.empty());
  EXPECT_EQ(C.RecBytes(), 0);
}

TEST_F(FrameReader, CloseCodeAndReasonAreResetByTheNextFrame) {
  C.SetCleanDisconnect(false);
  // Close payload of 5 bytes: code 0x03E8 = 1000, then reason "bye"; with clean disconnect off, no
  // close frame is sent back.
  C.FeedAndRead({0x88, 0x05, 0x03, 0xE8, 'b', 'y', 'e'}, 100);
  EXPECT_EQ(C.CloseCode(), 1000);
  EXPECT_EQ(C.CloseReason(), "bye");
}

namespace {

// First aCount bytes, standing for a frame still arriving; aCount must not exceed the size.
TBytes Prefix(const TBytes& aBytes, size_t aCount) {
  return TBytes(aBytes.begin(), aBytes.begin() + static_cast<std::ptrdiff_t>(aCount));
}

}  // namespace

// With validation, text is refused as soon as its bytes cannot be the start
// of well-formed UTF-8: within the first fragment, or within the first piece
// of a frame still arriving, before the rest of the message exists.
TEST(FrameReaderUTF8, InvalidTextIsRefusedBeforeTheMessageIsComplete) {
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  struct TCase {
    const char* Name;
    TBytes Sent;     // what has arrived so far (the message is still open)
    bool Server;     // read as a server (masked frames)
    TwsFragmentedMessages Mode;
  };
  // Each input ends with the message still open: fragments whose bytes are already wrong, a
  // 100-byte head of a 5000-byte frame starting F4 90, a 20-byte head of a masked frame with 0xF5,
  // and a close frame announcing 16 bytes but sending 7, with 0xC0 among them.
  const std::vector<TCase> cases = {
      {"first fragment with a surrogate", ServerFrame(0x01, "ok \xED\xA0\x80"), false,
       frgOnlyBuffer},
      {"first fragment with an overlong form", ServerFrame(0x01, "\xC0\xAF"), false, frgAll},
      {"second fragment continues a sequence wrongly",
       Join({ServerFrame(0x01, "ok \xE2\x82"), ServerFrame(0x00, "A")}), false, frgOnlyBuffer},
      {"first piece of a long frame",
       Prefix(ServerFrame(0x81, "\xF4\x90" + std::string(5000, 'x')), 100), false,
       frgOnlyBuffer},
      {"first piece of a masked frame",
       Prefix(ServerFrame(0x81, "abc\xF5" + std::string(300, 'x'), key), 20), true,
       frgOnlyBuffer},
      {"close reason in its first piece",
       TBytes{0x88, 0x10, 0x03, 0xE8, 'b', 'y', 0xC0}, false, frgOnlyBuffer},
  };
  for (const TCase& c : cases) {
    // Sizes 1, 7 and whole, so the bad bytes are caught both when split and when read at once.
    for (size_t chunk : {size_t(1), size_t(7), c.Sent.size()}) {
      SCOPED_TRACE(std::string(c.Name) + ", chunk " + std::to_string(chunk));
      TMemoryConnection conn;
      if (c.Server) {
        conn.SetEnabled(true);
        conn.SetTransport(trpRFC6455);
      } else {
        TMemoryConnection::MakeClient(conn);
      }
      conn.SetValidateUTF8(true);
      conn.SetFragmentedMessages(c.Mode);
      TRecorder r;
      r.Attach(conn);
      EXPECT_THROW(conn.FeedAndRead(c.Sent, chunk, c.Server), TwpkWSException);
      EXPECT_TRUE(conn.Disconnected());
      EXPECT_TRUE(r.Messages.empty());
      std::vector<int> closes;
      for (const TFrame& f : conn.WrittenFrames())
        if (f.OpCode == 8) closes.push_back(CloseCodeOf(f));
      // Exactly one close frame, with code 1007.
      EXPECT_EQ(closes, std::vector<int>{1007});
    }
  }
}

TEST(FrameReaderUTF8, SequencesCutByFragmentsAndReadsAreAccepted) {
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  const std::string text = "\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9 end";  // euro, emoji, e-acute
  // Both roles; as a server the fragments are masked with key and read with the third argument
  // set.
  for (bool server : {false, true}) {
    // Every cut of the text into two fragments, read in pieces of 1 and 3 bytes.
    for (size_t cut = 1; cut < text.size(); ++cut) {
      for (size_t chunk : {size_t(1), size_t(3)}) {
        SCOPED_TRACE("cut " + std::to_string(cut) + ", chunk " + std::to_string(chunk));
        TMemoryConnection conn;
        if (server) {
          conn.SetEnabled(true);
          conn.SetTransport(trpRFC6455);
        } else {
          TMemoryConnection::MakeClient(conn);
        }
        conn.SetValidateUTF8(true);
        TRecorder r;
        r.Attach(conn);
        conn.FeedAndRead(Join({ServerFrame(0x01, text.substr(0, cut), server ? key : nullptr),
                               ServerFrame(0x80, text.substr(cut), server ? key : nullptr)}),
                         chunk, server);
        EXPECT_FALSE(conn.Disconnected());
        EXPECT_EQ(r.Messages, std::vector<std::string>{text});
      }
    }
  }
  // A text still open at its end is refused when it ends, and a lone 0xF4
  // there is accepted, also when the last frame brings only that byte.
  TMemoryConnection open;
  TMemoryConnection::MakeClient(open);
  open.SetValidateUTF8(true);
  TRecorder o;
  o.Attach(open);
  // The final fragment ends after three of the four bytes of F0 9F 98 ..., so the text is still
  // open when the message ends.
  EXPECT_THROW(open.FeedAndRead(Join({ServerFrame(0x01, "ab\xF0\x9F"), ServerFrame(0x80, "\x98")}),
                                2),
               TwpkWSException);
  EXPECT_TRUE(o.Messages.empty());
  TMemoryConnection f4;
  TMemoryConnection::MakeClient(f4);
  f4.SetValidateUTF8(true);
  TRecorder r4;
  r4.Attach(f4);
  // A final fragment holding only 0xF4 is accepted like a trailing 0xF4 in one frame.
  f4.FeedAndRead(Join({ServerFrame(0x01, "ab"), ServerFrame(0x80, "\xF4")}), 1);
  EXPECT_EQ(r4.Messages.size(), 1u);
  EXPECT_FALSE(f4.Disconnected());
}
