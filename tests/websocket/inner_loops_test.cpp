// The word-at-a-time and SIMD paths of payload masking and of the UTF-8
// tests, compared with plain byte-by-byte reference versions over many
// lengths, starts, key offsets and tricky byte sequences.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/helpers.h"
#include "base/utf8_internal.h"
#include "websocket/ws_frame.h"

using namespace wpk;

namespace {

const uint8_t kKey[4] = {0x37, 0xFA, 0x21, 0x3D};

// ---- references ----

void ReferenceMask(uint8_t* aDest, const uint8_t* aSource, size_t aCount, const uint8_t aKey[4],
                   size_t aKeyOffset) {
  for (size_t i = 0; i < aCount; ++i) aDest[i] = aSource[i] ^ aKey[(aKeyOffset + i) % 4];
}

// Decodes each sequence to its code point and checks the rules one by one.
bool ReferenceUTF8(const uint8_t* aData, size_t aCount) {
  size_t i = 0;
  while (i < aCount) {
    const uint32_t b = aData[i];
    size_t length;
    uint32_t value, minimum;
    if (b < 0x80) { length = 1; value = b; minimum = 0; }
    else if ((b & 0xE0) == 0xC0) { length = 2; value = b & 0x1F; minimum = 0x80; }
    else if ((b & 0xF0) == 0xE0) { length = 3; value = b & 0x0F; minimum = 0x800; }
    else if ((b & 0xF8) == 0xF0) { length = 4; value = b & 0x07; minimum = 0x10000; }
    else return false;
    if (aCount - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((aData[i + k] & 0xC0) != 0x80) return false;
      value = (value << 6) | (aData[i + k] & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

TBytes B(const std::string& S) { return TBytes(S.begin(), S.end()); }

// Every validating entry point must agree with the reference.
void ExpectAllAgree(const TBytes& aBytes, const std::string& aWhat) {
  const uint8_t* data = aBytes.data();
  const size_t n = aBytes.size();
  const bool expected = ReferenceUTF8(data, n);
  ASSERT_EQ(detail::IsValidUTF8Scalar(data, n), expected) << "byte path: " << aWhat;
  ASSERT_EQ(detail::IsValidUTF8Blocks(data, n), expected) << "block path: " << aWhat;
  ASSERT_EQ(detail::IsValidUTF8Bytes(data, n), expected) << "chosen path: " << aWhat;
  ASSERT_EQ(wpkIsValidUTF8(std::string(aBytes.begin(), aBytes.end())), expected)
      << "wpkIsValidUTF8: " << aWhat;
  ASSERT_EQ(wpkIsValidUTF8Bytes(data, n, false), expected) << "frame test: " << aWhat;
  // A lone 0xF4 at the very end is accepted on top of well-formed text.
  const bool lenient = n > 0 && data[n - 1] == 0xF4 ? ReferenceUTF8(data, n - 1) : expected;
  ASSERT_EQ(wpkIsValidUTF8Bytes(data, n, true), lenient) << "frame test, trailing F4: " << aWhat;
}

std::string Hex(const TBytes& aBytes) { return wpkBytesToHex(aBytes); }

}  // namespace

TEST(InnerLoops, MaskingMatchesReferenceForEveryLengthStartAndKeyOffset) {
  std::mt19937 random(7);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {255u, 256u, 257u, 1000u, 4096u, 4109u, 65536u + 3u}) lengths.push_back(n);
  constexpr size_t kGuard = 24;
  for (size_t n : lengths) {
    TBytes source(n + 2 * kGuard);
    for (auto& b : source) b = static_cast<uint8_t>(random());
    for (size_t start = 0; start < 16; ++start) {
      for (size_t keyOffset = 0; keyOffset < 8; ++keyOffset) {
        // In place, from an unaligned start; the guard bytes stay as they were.
        TBytes actual = source, expected = source;
        wpkMaskBytes(actual.data() + kGuard + start, n, kKey, keyOffset);
        ReferenceMask(expected.data() + kGuard + start, source.data() + kGuard + start, n, kKey,
                      keyOffset);
        ASSERT_EQ(actual, expected) << "in place, length " << n << ", start " << start
                                    << ", key offset " << keyOffset;
      }
      // Copying, source and destination at different alignments.
      const size_t destStart = (start * 5 + 3) % 16;
      TBytes actual(n + 2 * kGuard, 0xEE), expected(n + 2 * kGuard, 0xEE);
      wpkMaskCopy(actual.data() + kGuard + destStart, source.data() + kGuard + start, n, kKey);
      ReferenceMask(expected.data() + kGuard + destStart, source.data() + kGuard + start, n, kKey,
                    0);
      ASSERT_EQ(actual, expected) << "copy, length " << n << ", source start " << start
                                  << ", destination start " << destStart;
    }
  }
}

TEST(InnerLoops, MaskingInPiecesEqualsMaskingAtOnce) {
  // A payload masked piece by piece, each piece continuing the key where
  // the last ended, equals the whole payload masked in one go.
  TBytes payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31 + 7);
  TBytes whole = payload;
  wpkMaskBytes(whole.data(), whole.size(), kKey);
  for (size_t piece : {1u, 3u, 5u, 7u, 13u, 16u, 63u, 65u, 1000u}) {
    TBytes pieces = payload;
    for (size_t at = 0; at < pieces.size(); at += piece)
      wpkMaskBytes(pieces.data() + at, std::min(piece, pieces.size() - at), kKey, at);
    ASSERT_EQ(pieces, whole) << "pieces of " << piece;
  }
  // Masking twice gives the payload back.
  wpkMaskBytes(whole.data(), whole.size(), kKey);
  EXPECT_EQ(whole, payload);
}

TEST(InnerLoops, TrickyUTF8AtEveryPositionAndAlignment) {
  struct TCase {
    const char* Name;
    std::string Bytes;
  };
  const std::vector<TCase> cases = {
      {"two-byte", "\xC3\xA9"},
      {"three-byte", "\xE2\x82\xAC"},
      {"four-byte", "\xF0\x9F\x98\x80"},
      {"largest", "\xF4\x8F\xBF\xBF"},
      {"last before surrogates", "\xED\x9F\xBF"},
      {"first after surrogates", "\xEE\x80\x80"},
      {"smallest three-byte", "\xE0\xA0\x80"},
      {"smallest four-byte", "\xF0\x90\x80\x80"},
      {"overlong C0", "\xC0\x80"},
      {"overlong C1", "\xC1\xBF"},
      {"overlong E0", "\xE0\x80\x80"},
      {"overlong E0 9F", "\xE0\x9F\xBF"},
      {"overlong F0", "\xF0\x80\x80\x80"},
      {"overlong F0 8F", "\xF0\x8F\xBF\xBF"},
      {"surrogate low", "\xED\xA0\x80"},
      {"surrogate high", "\xED\xBF\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"F5 lead", "\xF5\x80\x80\x80"},
      {"F7 lead", "\xF7\xBF\xBF\xBF"},
      {"F8 lead", "\xF8\x88\x80\x80\x80"},
      {"FF", "\xFF"},
      {"FE", "\xFE"},
      {"lone continuation", "\x80"},
      {"continuation after two-byte", "\xC3\xA9\x80"},
      {"five continuations", "\xE2\x82\xAC\x80\x80"},
      {"two-byte cut", "\xC3"},
      {"three-byte cut after 1", "\xE2"},
      {"three-byte cut after 2", "\xE2\x82"},
      {"four-byte cut after 1", "\xF0"},
      {"four-byte cut after 2", "\xF0\x9F"},
      {"four-byte cut after 3", "\xF0\x9F\x98"},
      {"lone F4", "\xF4"},
      {"F4 with one continuation", "\xF4\x80"},
      {"lead then ASCII", "\xE2" "a\x82\xAC"},
      {"lead then lead", "\xC3\xC3\xA9"},
      {"NUL", std::string(1, '\0')},
  };
  for (const TCase& c : cases) {
    // Inside ASCII, at every place in and across 16-byte blocks, short and
    // long enough for the block path.
    for (size_t before : {0u, 1u, 5u, 13u, 14u, 15u, 16u, 17u, 30u, 31u, 47u, 62u, 63u, 64u, 77u}) {
      for (size_t after : {0u, 1u, 2u, 3u, 15u, 16u, 40u, 70u}) {
        const std::string text = std::string(before, 'a') + c.Bytes + std::string(after, 'z');
        ExpectAllAgree(B(text), std::string(c.Name) + " after " + std::to_string(before) +
                                    " and before " + std::to_string(after));
        // Behind multi-byte text too, so the block path is already at work.
        std::string mixed;
        while (mixed.size() < before) mixed += "\xD0\x96";
        ExpectAllAgree(B(mixed + c.Bytes + std::string(after, 'z')),
                       std::string(c.Name) + " behind Cyrillic " + std::to_string(before));
      }
    }
  }
}

TEST(InnerLoops, TruncatedTextAtEveryLength) {
  std::string text;
  while (text.size() < 300)
    text += "ab \xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80\xD0\x96\xE4\xBD\xA0x\xF4\x8F\xBF\xBF";
  for (size_t length = 0; length <= text.size(); ++length) {
    const TBytes bytes = B(text.substr(0, length));
    ExpectAllAgree(bytes, "first " + std::to_string(length) + " bytes");
    // Cut at the front too: the text then starts with continuation bytes.
    ExpectAllAgree(B(text.substr(length)), "from byte " + std::to_string(length));
  }
}

TEST(InnerLoops, EverySequenceOfTwoAndChosenThreeAndFourBytes) {
  // All byte pairs, at a block boundary and at the end.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      TBytes bytes(70, 'q');
      bytes[15] = static_cast<uint8_t>(a);
      bytes[16] = static_cast<uint8_t>(b);
      ExpectAllAgree(bytes, "pair " + Hex(TBytes{bytes[15], bytes[16]}) + " across a block");
      bytes.resize(68);
      bytes[66] = static_cast<uint8_t>(a);
      bytes[67] = static_cast<uint8_t>(b);
      ExpectAllAgree(bytes, "pair " + Hex(TBytes{bytes[66], bytes[67]}) + " at the end");
    }
  }
  // Leads with continuation bytes at the edges of their ranges.
  const std::vector<uint8_t> follow = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                       0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xF0, 0xF4, 0xFF};
  for (int lead = 0xC0; lead < 256; ++lead) {
    for (uint8_t b1 : follow) {
      for (uint8_t b2 : follow) {
        for (uint8_t b3 : {uint8_t(0x41), uint8_t(0x80), uint8_t(0xBF), uint8_t(0xC3)}) {
          for (size_t at : {13u, 14u, 15u, 60u}) {
            TBytes bytes(66, 'q');
            bytes[at] = static_cast<uint8_t>(lead);
            bytes[at + 1] = b1;
            bytes[at + 2] = b2;
            bytes[at + 3] = b3;
            ExpectAllAgree(bytes, Hex(TBytes(bytes.begin() + at, bytes.begin() + at + 4)) +
                                      " at " + std::to_string(at));
          }
        }
      }
    }
  }
}

TEST(InnerLoops, RandomTextWithRandomDamage) {
  const std::vector<std::string> pieces = {"a", "hello ", "\xC3\xA9", "\xD0\x96", "\xE2\x82\xAC",
                                           "\xE4\xBD\xA0", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
                                           "\xED\x9F\xBF", "\xEE\x80\x80", "\n"};
  std::mt19937 random(11);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const size_t length = random() % 300;
    while (text.size() < length) text += pieces[random() % pieces.size()];
    TBytes bytes = B(text);
    ExpectAllAgree(bytes, "clean round " + std::to_string(round));
    if (bytes.empty()) continue;
    // One to three bytes replaced, dropped or inserted.
    for (int k = 1 + static_cast<int>(random() % 3); k > 0; --k) {
      const size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0: bytes[at] = static_cast<uint8_t>(random()); break;
        case 1: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
        default:
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       static_cast<uint8_t>(0x80 + random() % 0x80));
      }
      if (bytes.empty()) break;
    }
    ExpectAllAgree(bytes, "damaged round " + std::to_string(round) + ": " + Hex(bytes));
  }
}

TEST(InnerLoops, LongTextsThroughTheBlockPath) {
  // Long valid text, then one bad byte at chosen places (early exit and the
  // final check both see it).
  std::string text;
  while (text.size() < 5000) text += "Gr\xC3\xBC\xC3\x9F" "e \xD0\x9F\xD1\x80\xE4\xBD\xA0 \xF0\x9F\x98\x80 ok ";
  TBytes bytes = B(text);
  ExpectAllAgree(bytes, "long mixed text");
  for (size_t at : {0u, 15u, 16u, 1023u, 1024u, 1025u, 4095u, 4999u}) {
    TBytes damaged = bytes;
    damaged[at] = 0xFF;
    ExpectAllAgree(damaged, "0xFF at " + std::to_string(at));
  }
  TBytes ascii(100000, 'x');
  ExpectAllAgree(ascii, "long ASCII");
  ascii.back() = 0xC3;
  ExpectAllAgree(ascii, "long ASCII ending in a lead byte");
  ascii.back() = 0xF4;
  ExpectAllAgree(ascii, "long ASCII ending in a lone F4");
}
