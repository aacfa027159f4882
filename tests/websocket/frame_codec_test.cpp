// The pure frame codec: header forms, RFC 6455 section 5.7 examples, masking,
// keys, close payloads and the UTF-8 table.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "base/helpers.h"
#include "support/memory_connection.h"
#include "websocket/ws_frame.h"

using namespace wpk;
using namespace wpktest;

namespace {

// Key for the masked examples below; the encoder writes it right after the length octet, so with
// it wpkBuildFrame must reproduce the masked wire bytes exactly.
const uint8_t kRfcKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// One wire frame and the header fields wpkDecodeFrameHeader must extract from it; HeaderLength is
// the byte count the decoder returns, 2 for a short unmasked frame and 6 when a 4-byte key
// follows.
struct TVector {
  const char* Name;
  TBytes Wire;
  bool Fin;
  uint8_t OpCode;
  bool Masked;
  uint64_t Length;
  size_t HeaderLength;
};

// Payload of aCount copies of aByte, used to reach each length form.
TBytes Repeat(uint8_t aByte, size_t aCount) { return TBytes(aCount, aByte); }

}  // namespace

TEST(FrameCodec, Rfc6455Section57ExamplesDecode) {
  const std::vector<TVector> vectors = {
      {"unmasked Hello", {0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}, true, 1, false, 5, 2},
      {"masked Hello",
       {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58},
       true, 1, true, 5, 6},
      {"first fragment Hel", {0x01, 0x03, 0x48, 0x65, 0x6c}, false, 1, false, 3, 2},
      {"last fragment lo", {0x80, 0x02, 0x6c, 0x6f}, true, 0, false, 2, 2},
      {"ping Hello", {0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}, true, 9, false, 5, 2},
      {"masked pong Hello",
       {0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58},
       true, 10, true, 5, 6},
  };
  for (const TVector& v : vectors) {
    SCOPED_TRACE(v.Name);
    TwsFrameHeader h;
    // A complete header yields its length in bytes, not the frame length; payload bytes after it
    // are not needed.
    ASSERT_EQ(wpkDecodeFrameHeader(v.Wire.data(), v.Wire.size(), h), v.HeaderLength);
    EXPECT_EQ(h.Fin, v.Fin);
    EXPECT_EQ(h.OpCode, v.OpCode);
    EXPECT_EQ(h.Masked, v.Masked);
    EXPECT_EQ(h.PayloadLength, v.Length);
    // None of these frames sets RSV bits.
    EXPECT_EQ(h.Rsv, 0);
    // Incomplete headers are reported as such.
    EXPECT_EQ(wpkDecodeFrameHeader(v.Wire.data(), v.HeaderLength - 1, h), 0u);
  }
  // Decoding the whole masked frame must give the plain text, so the payload is unmasked with the
  // key from the header.
  const auto frames = DecodeFrames(
      {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Text(), "Hello");
}

TEST(FrameCodec, Rfc6455Section57ExamplesEncode) {
  // 0x81 is FIN plus text; with no key the second byte is the bare length 0x05.
  EXPECT_EQ(wpkBuildFrame(0x81, "Hello", 5),
            (TBytes{0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
  // With a key the second byte gains the mask bit (0x05 becomes 0x85) and the four key bytes sit
  // between it and the masked payload.
  EXPECT_EQ(wpkBuildFrame(0x81, "Hello", 5, kRfcKey),
            (TBytes{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  // 0x01 has no FIN bit (first fragment), and 0x80 below is FIN with opcode 0 (final
  // continuation).
  EXPECT_EQ(wpkBuildFrame(0x01, "Hel", 3), (TBytes{0x01, 0x03, 0x48, 0x65, 0x6c}));
  EXPECT_EQ(wpkBuildFrame(0x80, "lo", 2), (TBytes{0x80, 0x02, 0x6c, 0x6f}));
  EXPECT_EQ(wpkBuildFrame(0x8a, "Hello", 5, kRfcKey),
            (TBytes{0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

TEST(FrameCodec, LengthForms) {
  struct TCase {
    size_t Size;
    // Bytes after the first octet: the 7-bit length or marker, then any extended length in
    // big-endian order.
    TBytes LengthOctets;  // after the first octet
  };
  // 0 to 125 fit in the 7-bit field; 126 is the first size needing marker 0x7E plus 16 bits (0x00
  // 0x7E), 65535 the last; 65536 needs marker 0x7F plus 8 bytes, 00 00 00 00 00 01 00 00.
  const std::vector<TCase> cases = {
      {0, {0x00}},
      {125, {0x7D}},
      {126, {0x7E, 0x00, 0x7E}},
      {256, {0x7E, 0x01, 0x00}},
      {65535, {0x7E, 0xFF, 0xFF}},
      {65536, {0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Size);
    const TBytes payload = Repeat(0xAB, c.Size);
    const TBytes frame = wpkBuildFrame(0x82, payload.data(), payload.size());
    // Unmasked, so the frame is the first octet, the length octets and the payload with no key in
    // between: for 256, 1 + 3 + 256 = 260.
    ASSERT_EQ(frame.size(), 1 + c.LengthOctets.size() + c.Size);
    EXPECT_EQ(TBytes(frame.begin() + 1, frame.begin() + 1 + c.LengthOctets.size()), c.LengthOctets);
    TwsFrameHeader h;
    ASSERT_EQ(wpkDecodeFrameHeader(frame.data(), frame.size(), h), 1 + c.LengthOctets.size());
    EXPECT_EQ(h.PayloadLength, c.Size);
  }
  // A 64-bit length is kept whole (no cut to 32 bits).
  uint8_t header[kwsMaxHeaderSize];
  // The header alone is built; 0x123456789 needs more than 32 bits, so the 64-bit form gives 2 + 8
  // = 10 bytes.
  const size_t n = wpkEncodeFrameHeader(header, 0x82, 0x123456789ULL, nullptr);
  TwsFrameHeader h;
  ASSERT_EQ(wpkDecodeFrameHeader(header, n, h), 10u);
  EXPECT_EQ(h.PayloadLength, 0x123456789ULL);
}

TEST(FrameCodec, MaskingMatchesBytewiseXorAtEveryOffsetAndLength) {
  const uint8_t key[4] = {0x01, 0x80, 0xFF, 0x5A};
  // Lengths on and around multiples of 4, 8 and 32, so bulk and leftover-byte paths are both
  // compared with the byte-wise reference.
  for (size_t length : {0u, 1u, 3u, 7u, 8u, 9u, 31u, 32u, 33u, 100u}) {
    // The offset is the key position the first byte uses, as when a payload is masked in pieces;
    // offset 2 xors byte 0 with key[2].
    for (size_t offset = 0; offset < 4; ++offset) {
      TBytes data(length);
      for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
      TBytes expected = data;
      // Reference: byte i uses key[(offset + i) % 4]; for offset 3 and i = 1 that is key[0].
      for (size_t i = 0; i < length; ++i) expected[i] ^= key[(offset + i) % 4];
      TBytes masked = data;
      wpkMaskBytes(masked.data(), masked.size(), key, offset);
      EXPECT_EQ(masked, expected) << "length " << length << " offset " << offset;
      // wpkMaskCopy takes no offset, so it is compared only where the key starts at index 0.
      if (offset == 0) {
        TBytes copy(length);
        wpkMaskCopy(copy.data(), data.data(), length, key);
        EXPECT_EQ(copy, expected) << "copy, length " << length;
      }
    }
  }
}

TEST(FrameCodec, MaskKeysAreFreshAndCoverAllOctetValues) {
  std::set<uint32_t> keys;
  bool seen[256] = {};
  for (int i = 0; i < 4096; ++i) {
    uint8_t key[4];
    wpkNewMaskKey(key);
    uint32_t word;
    // The four bytes are packed into one word only to count distinct keys; byte order does not
    // matter for that.
    std::memcpy(&word, key, 4);
    keys.insert(word);
    for (uint8_t b : key) seen[b] = true;
  }
  // 4096 random 32-bit keys collide only with negligible probability.
  EXPECT_GT(keys.size(), 4090u);
  // All 256 octet values must show up among the 16384 key bytes drawn.
  for (int b = 0; b < 256; ++b) EXPECT_TRUE(seen[b]) << "octet value " << b << " never drawn";
}

TEST(FrameCodec, WebSocketKeyIsBase64OfSixteenRandomBytes) {
  const std::string a = wpkNewWebSocketKey();
  const std::string b = wpkNewWebSocketKey();
  // 16 bytes fill five full 3-byte groups plus one leftover byte, so base64 gives 6 * 4 = 24
  // characters, the last two being padding.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.substr(22), "==");
  EXPECT_EQ(wpkDecodeBase64Bytes(a).size(), 16u);
  EXPECT_NE(a, b);
}

TEST(FrameCodec, ClosePayloadAndAcceptedCodes) {
  // The code is written as two big-endian bytes: 4000 = 0x0FA0.
  EXPECT_EQ(wpkEncodeClosePayload(4000), (TBytes{0x0F, 0xA0}));
  // A negative code gives an empty payload, with neither code nor reason.
  EXPECT_EQ(wpkEncodeClosePayload(-1), TBytes{});
  // The reason follows the code bytes unchanged: 1000 = 0x03E8, then "bye".
  EXPECT_EQ(wpkEncodeClosePayload(1000, "bye"), (TBytes{0x03, 0xE8, 'b', 'y', 'e'}));
  struct TCase {
    int Code;
    bool Accepted;
  };
  // Accepted here: 1000 to 1003, 1007 to 1011 and 3000 to 4999; refused: 1004 to 1006, 1012, 2999,
  // below 1000 and from 5000 up.
  for (const TCase& c : std::vector<TCase>{{0, false}, {999, false}, {1000, true}, {1003, true},
                                           {1004, false}, {1005, false}, {1006, false},
                                           {1007, true}, {1011, true}, {1012, false},
                                           {2999, false}, {3000, true}, {4999, true},
                                           {5000, false}, {65535, false}})
    EXPECT_EQ(wpkIsAcceptedCloseCode(c.Code), c.Accepted) << c.Code;
}

TEST(FrameCodec, Utf8Table) {
  struct TCase {
    const char* Name;
    TBytes Data;
    bool Valid;           // without the trailing-0xF4 allowance
    bool ValidTrailingF4; // with it
  };
  // Each case is checked twice: only a lone 0xF4 as the very last byte differs between the two
  // settings; 0xF4 followed by anything, or cut short, is refused either way.
  const std::vector<TCase> cases = {
      {"empty", {}, true, true},
      {"ascii run", Bytes("Hello, world! 0123456789"), true, true},
      {"two-byte", {0xC3, 0xA9}, true, true},
      {"overlong C0", {0xC0, 0x80}, false, false},
      {"overlong C1", {0xC1, 0xBF}, false, false},
      {"lone continuation", {0x80}, false, false},
      {"E0 lower bound", {0xE0, 0xA0, 0x80}, true, true},
      {"E0 overlong", {0xE0, 0x9F, 0x80}, false, false},
      {"euro sign", {0xE2, 0x82, 0xAC}, true, true},
      {"surrogate ED A0 80", {0xED, 0xA0, 0x80}, false, false},
      {"ED 9F BF", {0xED, 0x9F, 0xBF}, true, true},
      {"F0 overlong", {0xF0, 0x8F, 0xBF, 0xBF}, false, false},
      {"F0 90 80 80", {0xF0, 0x90, 0x80, 0x80}, true, true},
      {"F3 BF BF BF", {0xF3, 0xBF, 0xBF, 0xBF}, true, true},
      {"F4 8F BF BF (U+10FFFF)", {0xF4, 0x8F, 0xBF, 0xBF}, true, true},
      {"F4 90 80 80 (above U+10FFFF)", {0xF4, 0x90, 0x80, 0x80}, false, false},
      {"lone trailing F4", {'a', 'b', 0xF4}, false, true},
      {"F4 not last", {0xF4, 'a'}, false, false},
      {"truncated F4 8F", {'a', 0xF4, 0x8F}, false, false},
      {"F5", {0xF5, 0x80, 0x80, 0x80}, false, false},
      {"FF", {0xFF}, false, false},
      {"truncated three-byte", {0xE2, 0x82}, false, false},
      {"ascii then bad after 8-byte run", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xC3}, false, false},
  };
  for (const TCase& c : cases) {
    // The third argument turns the allowance for a trailing 0xF4 off here and on in the next
    // check.
    EXPECT_EQ(wpkIsValidUTF8Bytes(c.Data.data(), c.Data.size(), false), c.Valid) << c.Name;
    EXPECT_EQ(wpkIsValidUTF8Bytes(c.Data.data(), c.Data.size(), true), c.ValidTrailingF4) << c.Name;
  }
}

TEST(FrameCodec, Utf16LengthCountsSurrogatePairs) {
  // The result counts UTF-16 code units: one per character up to U+FFFF, two for each four-byte
  // sequence.
  EXPECT_EQ(wpkUTF16Length(""), 0);
  EXPECT_EQ(wpkUTF16Length("abc"), 3);
  EXPECT_EQ(wpkUTF16Length("\xC3\xA9\xC3\xA9\xC3\xA9"), 3);   // three two-byte characters
  EXPECT_EQ(wpkUTF16Length("\xF0\x9F\x98\x80"), 2);           // one emoji: a surrogate pair
}

TEST(FrameCodec, OpCodeMapping) {
  // Each opcode must survive the trip to its wire value and back.
  for (TOpcode op : {opContinuation, opText, opBinary, opClose, opPing, opPong})
    EXPECT_EQ(wpkWireToOpCode(wpkOpCodeToWire(op)), op);
  // Wire value 3 has no opcode and maps to opNone.
  EXPECT_EQ(wpkWireToOpCode(3), opNone);
  EXPECT_EQ(wpkOpCodeName(opPong), "pong");
  EXPECT_EQ(wpkOpCodeName(opNone), "none");
  // Close is a control opcode; continuation is not.
  EXPECT_TRUE(wpkIsControlOpCode(opClose));
  EXPECT_FALSE(wpkIsControlOpCode(opContinuation));
}
