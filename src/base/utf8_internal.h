// UTF-8 decoding step shared by the helper sources (not part of the API).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace wpk::detail {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at S[i] and advances i.  Returns false for an
// invalid sequence (overlong, surrogate, above U+10FFFF, truncated, stray
// continuation byte); then i advances by one byte and aCodePoint is U+FFFD.
inline bool DecodeUTF8(const std::string& S, size_t& i, char32_t& aCodePoint) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(S[k]); };
  const unsigned char b0 = byte(i);
  aCodePoint = kReplacementChar;
  if (b0 < 0x80) {
    aCodePoint = b0;
    ++i;
    return true;
  }
  size_t len;
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else { ++i; return false; }
  if (i + len > S.size()) { ++i; return false; }
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) { ++i; return false; }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return false; }
  aCodePoint = cp;
  i += len;
  return true;
}

// Well-formed UTF-8 after the Unicode table (no overlongs, surrogates,
// values above U+10FFFF or truncated sequences).  Skips ASCII 16 bytes at a
// time and checks other text in 16-byte blocks where the processor allows
// (SSSE3, chosen at run time); the byte-by-byte path serves elsewhere.
bool IsValidUTF8Bytes(const uint8_t* aData, size_t aCount);
// The two paths on their own (the block path falls back to the byte path
// where the processor lacks it): for tests and benchmarks.
bool IsValidUTF8Scalar(const uint8_t* aData, size_t aCount);
bool IsValidUTF8Blocks(const uint8_t* aData, size_t aCount);
// Whether IsValidUTF8Bytes uses the block path on this processor.
bool HasUTF8BlockPath();

}  // namespace wpk::detail
