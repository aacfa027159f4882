// Base64, hexadecimal, UTF-8 and JSON string conversions.
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#include <tmmintrin.h>
// The SSSE3 block validator is compiled only on x86; on other targets HasUTF8BlockPath returns
// false and IsValidUTF8Blocks uses the scalar test.
#define WPK_UTF8_X86 1
#endif

#include "base/helpers.h"
#include "base/utf8_internal.h"
#include "base/utf8_validator.h"

namespace wpk {

namespace {

// Indexed by a 6-bit value. The URL form is made afterwards by swapping '+' and '/', not by a
// second table.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Value of a Base64 character, -1 when it is not one.
int Base64Value(char c, bool aURL) {
  // '+' and '/' are always accepted, while '-' and '_' count only when aURL is set, so URL
  // decoding also reads standard Base64 text.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (aURL && c == '-') return 62;
  if (aURL && c == '_') return 63;
  return -1;
}

// Whitespace is skipped and '=' only sets a flag, so padding is optional, but any data character
// after an '=' is rejected. Each character adds 6 bits to acc, and a byte is emitted whenever 8
// bits are pending. Example "TWE=": T (19) and W (22) give 12 bits, and the top 8 make 77 ('M'). E
// (4) brings the pending count to 10, giving 97 ('a'). The 2 bits left over are dropped.
TBytes DecodeBase64(const std::string& S, bool aURL) {
  TBytes result;
  result.reserve(S.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t chars = 0;
  bool padding = false;
  for (char c : S) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    const int v = Base64Value(c, aURL);
    if (v < 0 || padding) throw EwpkConvertError("Invalid Base64 text");
    // acc is unsigned and may shift bits out at the top; only the lowest bits+8 (at most 14) are
    // ever read, so the lost bits do not matter.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++chars;
    if (bits >= 8) {
      bits -= 8;
      result.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // A last group of a single character holds only 6 bits, too few for a byte; 2 or 3 leftover
  // characters yield 1 or 2 bytes.
  if (chars % 4 == 1) throw EwpkConvertError("Invalid Base64 text length");
  return result;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void AppendEscapedUnit(std::string& aTarget, char16_t aUnit) {
  aTarget += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) aTarget += kHexDigits[(aUnit >> shift) & 0xF];
}

}  // namespace

// ---- Base64 ----

std::string wpkEncodeBase64Bytes(const void* aData, size_t aCount) {
  const auto* p = static_cast<const uint8_t*>(aData);
  std::string result;
  result.reserve((aCount + 2) / 3 * 4);
  size_t i = 0;
  // Each full group of three bytes forms a 24-bit value, which is cut into four 6-bit indexes.
  for (; i + 3 <= aCount; i += 3) {
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    result += kBase64[(v >> 18) & 63];
    result += kBase64[(v >> 12) & 63];
    result += kBase64[(v >> 6) & 63];
    result += kBase64[v & 63];
  }
  // One or two leftover bytes are padded with zero bits, and the group is filled to four
  // characters with '='. Example "Ma" (0x4D 0x61) gives v = 0x4D6100 and "TWE=".
  if (aCount - i == 1) {
    const uint32_t v = p[i] << 16;
    result += kBase64[(v >> 18) & 63];
    result += kBase64[(v >> 12) & 63];
    result += "==";
  } else if (aCount - i == 2) {
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    result += kBase64[(v >> 18) & 63];
    result += kBase64[(v >> 12) & 63];
    result += kBase64[(v >> 6) & 63];
    result += '=';
  }
  return result;
}

std::string wpkEncodeBase64Bytes(const TBytes& aBytes) {
  return wpkEncodeBase64Bytes(aBytes.data(), aBytes.size());
}

// With aUTF8 false the text is first narrowed to Latin-1, one byte per character, so "é" encodes
// as one byte instead of its two UTF-8 bytes.
std::string wpkEncodeBase64(const std::string& AString, bool aUTF8) {
  if (aUTF8) return wpkEncodeBase64Bytes(AString.data(), AString.size());
  const std::string bytes = wpkUTF8ToLatin1(AString);
  return wpkEncodeBase64Bytes(bytes.data(), bytes.size());
}

std::string wpkStreamToBase64(TwpkStream& aStream) {
  aStream.SetPosition(0);
  // A memory stream is encoded straight from its buffer; other streams are read from position 0
  // for Size() bytes.
  if (auto* memory = dynamic_cast<TwpkMemoryStream*>(&aStream)) {
    aStream.Seek(0, soEnd);
    return wpkEncodeBase64Bytes(memory->Memory(), static_cast<size_t>(memory->Size()));
  }
  return wpkEncodeBase64Bytes(aStream.ReadBytes(aStream.Size()));
}

std::string wpkEncodeBase64URL(const TBytes& ABytes) {
  // Strips the '=' padding, then swaps the two URL-unsafe characters: "+/8=" becomes "-_8".
  std::string result = wpkEncodeBase64Bytes(ABytes);
  while (!result.empty() && result.back() == '=') result.pop_back();
  for (char& c : result) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return result;
}

TBytes wpkDecodeBase64Bytes(const std::string& S) { return DecodeBase64(S, false); }

std::string wpkDecodeBase64(const std::string& S) {
  const TBytes bytes = DecodeBase64(S, false);
  return std::string(bytes.begin(), bytes.end());
}

TBytes wpkDecodeBase64URL(const std::string& S) { return DecodeBase64(S, true); }

// ---- Hexadecimal ----

std::string wpkBytesToHex(const void* aData, size_t aCount) {
  const auto* p = static_cast<const uint8_t*>(aData);
  std::string result;
  result.reserve(aCount * 2);
  for (size_t i = 0; i < aCount; ++i) {
    // High nibble first: byte 0x1F gives "1F".
    result += kHexDigits[p[i] >> 4];
    result += kHexDigits[p[i] & 0xF];
  }
  return result;
}

std::string wpkBytesToHex(const TBytes& ABytes) { return wpkBytesToHex(ABytes.data(), ABytes.size()); }

TBytes wpkHexToBytes(const std::string& S) {
  // Byte i comes from the character pair at 2*i; HexValue accepts both letter cases, so "1f" and
  // "1F" both give 31.
  TBytes result(S.size() / 2);
  for (size_t i = 0; i < result.size(); ++i) {
    const int hi = HexValue(S[2 * i]);
    const int lo = HexValue(S[2 * i + 1]);
    if (hi < 0 || lo < 0)
      throw EwpkConvertError("'" + S.substr(2 * i, 2) + "' is not a valid hexadecimal value");
    result[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return result;
}

std::string wpkHexToString(const std::string& S) {
  const TBytes bytes = wpkHexToBytes(S);
  // Each decoded byte is taken as a Latin-1 character: "E9" becomes "é", stored as C3 A9.
  return wpkLatin1ToUTF8(std::string(bytes.begin(), bytes.end()));
}

// Example "4D61" gives bytes 0x4D 0x61, which encode as "TWE=".
std::string wpkHexToBase64(const std::string& S) { return wpkEncodeBase64Bytes(wpkHexToBytes(S)); }

// ---- UTF-8 ----

void wpkAppendUTF8(std::string& aTarget, char32_t aCodePoint) {
  // Surrogates and values above U+10FFFF cannot be encoded, so they are written as the replacement
  // character; this is how lone surrogates from the UTF-16 and JSON paths turn into U+FFFD.
  if (aCodePoint > 0x10FFFF || (aCodePoint >= 0xD800 && aCodePoint <= 0xDFFF))
    aCodePoint = detail::kReplacementChar;
  // The byte count follows the value: one below 0x80, two below 0x800, three below 0x10000, four
  // otherwise. Example U+00E9: 0xC0|(0xE9>>6) = C3, then 0x80|(0xE9&0x3F) = A9.
  if (aCodePoint < 0x80) {
    aTarget += static_cast<char>(aCodePoint);
  } else if (aCodePoint < 0x800) {
    aTarget += static_cast<char>(0xC0 | (aCodePoint >> 6));
    aTarget += static_cast<char>(0x80 | (aCodePoint & 0x3F));
  } else if (aCodePoint < 0x10000) {
    aTarget += static_cast<char>(0xE0 | (aCodePoint >> 12));
    aTarget += static_cast<char>(0x80 | ((aCodePoint >> 6) & 0x3F));
    aTarget += static_cast<char>(0x80 | (aCodePoint & 0x3F));
  } else {
    aTarget += static_cast<char>(0xF0 | (aCodePoint >> 18));
    aTarget += static_cast<char>(0x80 | ((aCodePoint >> 12) & 0x3F));
    aTarget += static_cast<char>(0x80 | ((aCodePoint >> 6) & 0x3F));
    aTarget += static_cast<char>(0x80 | (aCodePoint & 0x3F));
  }
}

// ---- UTF-8 validation ----

namespace {

inline bool InRange(uint8_t aByte, uint8_t aLow, uint8_t aHigh) {
  // One unsigned comparison tests both bounds, because a byte below aLow wraps round to a large
  // value. Example: byte 0x7F against 0x80..0xBF gives 0x7F-0x80 = 0xFF, which is above 0x3F.
  return static_cast<uint8_t>(aByte - aLow) <= static_cast<uint8_t>(aHigh - aLow);
}

// Length of the ASCII run at the start of the bytes.
size_t AsciiPrefix(const uint8_t* aData, size_t aCount) {
  size_t i = 0;
#if defined(__SSE2__)
  // 32 bytes are tested per step by OR-ing two loads and reading their sign bits. On a hit, the
  // 16-byte loop below takes the exact first byte of 0x80 or above from the lowest set bit of the
  // mask.
  for (; i + 32 <= aCount; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aData + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aData + i + 16));
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
  }
  for (; i + 16 <= aCount; i += 16) {
    const int high =
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(aData + i)));
    if (high != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(high)));
  }
#else
  // Without SSE2, memcpy reads 16 and then 8 bytes with no alignment demand and tests the high bit
  // of each; the byte loop then finds the exact position.
  for (; i + 16 <= aCount; i += 16) {
    uint64_t v[2];
    std::memcpy(v, aData + i, 16);
    if ((v[0] | v[1]) & 0x8080808080808080ULL) break;
  }
#endif
  for (; i + 8 <= aCount; i += 8) {
    uint64_t v;
    std::memcpy(&v, aData + i, 8);
    if (v & 0x8080808080808080ULL) break;
  }
  while (i < aCount && aData[i] < 0x80) ++i;
  return i;
}

#if defined(WPK_UTF8_X86)

// Block test after the nibble-lookup method: every byte pair (previous byte,
// byte) is classified by three 16-entry tables (high nibble of the previous
// byte, its low nibble, high nibble of the byte); the AND of the three
// entries has an error bit set for a bad pair.  Third and fourth bytes of a
// sequence (continuation after continuation) are checked against the lead
// two or three bytes back.
constexpr uint8_t kTooShort = 1 << 0;   // lead followed by a non-continuation
constexpr uint8_t kTooLong = 1 << 1;    // ASCII followed by a continuation
constexpr uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr uint8_t kTooLarge = 1 << 3;   // F4 90..BF, F5..FF
constexpr uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;  // C0, C1
constexpr uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
constexpr uint8_t kTwoConts = 1 << 7;      // continuation after continuation
// kCarry is part of every firstLow entry, so these three errors depend only on the high nibbles of
// the two bytes.
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

// Lets the uint8_t flags be passed as the char arguments that _mm_setr_epi8 takes.
inline char C(uint8_t aValue) { return static_cast<char>(aValue); }

// The target attribute allows SSSE3 instructions in this function alone, so it may run only after
// HasUTF8BlockPath has confirmed them. It returns whether the whole range is valid UTF-8.
__attribute__((target("ssse3"))) bool BlocksSSSE3(const uint8_t* aData, size_t aCount) {
  const __m128i firstHigh = _mm_setr_epi8(
      C(kTooLong), C(kTooLong), C(kTooLong), C(kTooLong), C(kTooLong), C(kTooLong), C(kTooLong),
      C(kTooLong), C(kTwoConts), C(kTwoConts), C(kTwoConts), C(kTwoConts),
      C(kTooShort | kOverlong2), C(kTooShort), C(kTooShort | kOverlong3 | kSurrogate),
      C(kTooShort | kTooLarge | kTooLarge1000 | kOverlong4));
  const __m128i firstLow = _mm_setr_epi8(
      C(kCarry | kOverlong3 | kOverlong2 | kOverlong4), C(kCarry | kOverlong2), C(kCarry),
      C(kCarry), C(kCarry | kTooLarge), C(kCarry | kTooLarge | kTooLarge1000),
      C(kCarry | kTooLarge | kTooLarge1000), C(kCarry | kTooLarge | kTooLarge1000),
      C(kCarry | kTooLarge | kTooLarge1000), C(kCarry | kTooLarge | kTooLarge1000),
      C(kCarry | kTooLarge | kTooLarge1000), C(kCarry | kTooLarge | kTooLarge1000),
      C(kCarry | kTooLarge | kTooLarge1000),
      C(kCarry | kTooLarge | kTooLarge1000 | kSurrogate),
      C(kCarry | kTooLarge | kTooLarge1000), C(kCarry | kTooLarge | kTooLarge1000));
  const __m128i secondHigh = _mm_setr_epi8(
      C(kTooShort), C(kTooShort), C(kTooShort), C(kTooShort), C(kTooShort), C(kTooShort),
      C(kTooShort), C(kTooShort),
      C(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),
      C(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),
      C(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
      C(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge), C(kTooShort),
      C(kTooShort), C(kTooShort), C(kTooShort));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i thirdBase = _mm_set1_epi8(C(0xE0 - 0x80));
  const __m128i fourthBase = _mm_set1_epi8(C(0xF0 - 0x80));
  const __m128i high = _mm_set1_epi8(C(0x80));
  // A block ending in a lead byte whose sequence cannot be complete in it.
  const __m128i incompleteAbove =
      _mm_setr_epi8(C(0xFF), C(0xFF), C(0xFF), C(0xFF), C(0xFF), C(0xFF), C(0xFF), C(0xFF),
                    C(0xFF), C(0xFF), C(0xFF), C(0xFF), C(0xFF), C(0xEF), C(0xDF), C(0xBF));

  // error gathers the bad bits of all blocks. previous keeps the last block, so the first bytes of
  // the next block are checked against the bytes before them. incomplete holds the last block's
  // flags for a lead too near its end.
  __m128i error = _mm_setzero_si128();
  __m128i previous = _mm_setzero_si128();
  __m128i incomplete = _mm_setzero_si128();
  uint8_t tail[16];
  size_t i = 0;
  while (i < aCount) {
    __m128i input;
    if (aCount - i >= 16) {
      input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aData + i));
    } else {
      // The last bytes, padded with ASCII zeros: a sequence cut short by
      // the end then fails as one followed by ASCII.
      std::memset(tail, 0, sizeof(tail));
      std::memcpy(tail, aData + i, aCount - i);
      input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail));
    }
    // After the padded last block, i passes aCount and the loop ends.
    i += 16;
    // An all-ASCII block has no pairs to check, but a sequence left open by the block before is
    // now cut by ASCII, so the held incomplete flags become errors.
    if (_mm_movemask_epi8(input) == 0) {
      error = _mm_or_si128(error, incomplete);
      incomplete = _mm_setzero_si128();
      previous = input;
      continue;
    }
    // In each lane, prev1, prev2 and prev3 hold the byte one, two and three places back, taken
    // across the block boundary from previous.
    const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
    // The nibbles serve as shuffle indexes into the three tables; a bit survives the two ANDs only
    // where all three entries carry it, which marks a bad pair.
    const __m128i special = _mm_and_si128(
        _mm_and_si128(
            _mm_shuffle_epi8(firstHigh, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
            _mm_shuffle_epi8(firstLow, _mm_and_si128(prev1, nibble))),
        _mm_shuffle_epi8(secondHigh, _mm_and_si128(_mm_srli_epi16(input, 4), nibble)));
    const __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
    const __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
    // The saturating subtraction leaves the high bit set only where the byte two back is at least
    // 0xE0 or the byte three back is at least 0xF0, which is where this byte must be a
    // continuation. Example: prev2 = 0xE2 gives 0xE2-0x60 = 0x82, high bit set; prev2 = 0xC3 gives
    // 0x63, high bit clear.
    const __m128i mustContinue = _mm_and_si128(
        _mm_or_si128(_mm_subs_epu8(prev2, thirdBase), _mm_subs_epu8(prev3, fourthBase)), high);
    // Both mustContinue and the kTwoConts flag use bit 7. A required continuation after a
    // continuation cancels out in the XOR, while a missing or unexpected one leaves bit 7 set.
    error = _mm_or_si128(error, _mm_xor_si128(mustContinue, special));
    // Non-zero lanes mark a lead whose sequence runs past this block. They become errors only if
    // the next block is all ASCII or the text ends here; otherwise the next block's pair checks
    // cover them.
    incomplete = _mm_subs_epu8(input, incompleteAbove);
    previous = input;
    // Invalid text ends the scan early.
    if ((i & 1023) == 0 &&
        _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) != 0xFFFF)
      return false;
  }
  // At the end no later byte can complete an open sequence, so the held flags of the last block
  // count as errors.
  error = _mm_or_si128(error, incomplete);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

bool DetectBlockPath() {
  // __builtin_cpu_init fills in the data that __builtin_cpu_supports reads, which matters when
  // this runs before static constructors have.
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
}

#endif

}  // namespace

namespace detail {

// Alternates a fast ASCII run (AsciiPrefix) with multibyte sequences up to the next ASCII byte.
// The lead fixes both the length and the second byte's range: E0 needs A0..BF (no overlongs), ED
// 80..9F (no surrogates), F0 90..BF, and F4 80..8F (nothing above U+10FFFF). A sequence cut by the
// end of the data fails, and empty input is valid.
bool IsValidUTF8Scalar(const uint8_t* aData, size_t aCount) {
  const size_t n = aCount;
  size_t i = 0;
  for (;;) {
    i += AsciiPrefix(aData + i, n - i);
    if (i >= n) return true;
    // Sequences up to the next ASCII byte.
    while (i < n) {
      const uint8_t b = aData[i];
      if (b < 0x80) break;
      if (InRange(b, 0xC2, 0xDF)) {
        if (n - i < 2 || !InRange(aData[i + 1], 0x80, 0xBF)) return false;
        i += 2;
      } else if (InRange(b, 0xE0, 0xEF)) {
        if (n - i < 3) return false;
        const uint8_t low = b == 0xE0 ? 0xA0 : 0x80;
        const uint8_t high = b == 0xED ? 0x9F : 0xBF;
        if (!InRange(aData[i + 1], low, high) || !InRange(aData[i + 2], 0x80, 0xBF)) return false;
        i += 3;
      } else if (InRange(b, 0xF0, 0xF4)) {
        if (n - i < 4) return false;
        const uint8_t low = b == 0xF0 ? 0x90 : 0x80;
        const uint8_t high = b == 0xF4 ? 0x8F : 0xBF;
        if (!InRange(aData[i + 1], low, high) || !InRange(aData[i + 2], 0x80, 0xBF) ||
            !InRange(aData[i + 3], 0x80, 0xBF))
          return false;
        i += 4;
      } else {
        return false;  // 0x80..0xC1, 0xF5..0xFF
      }
    }
  }
}

bool HasUTF8BlockPath() {
#if defined(WPK_UTF8_X86)
  // Detected once; later calls read the cached result.
  static const bool available = DetectBlockPath();
  return available;
#else
  return false;
#endif
}

bool IsValidUTF8Blocks(const uint8_t* aData, size_t aCount) {
#if defined(WPK_UTF8_X86)
  if (HasUTF8BlockPath()) {
    // Leading ASCII is skipped at memory speed first.
    const size_t ascii = AsciiPrefix(aData, aCount) & ~size_t(15);
    return BlocksSSSE3(aData + ascii, aCount - ascii);
  }
#endif
  return IsValidUTF8Scalar(aData, aCount);
}

bool IsValidUTF8Bytes(const uint8_t* aData, size_t aCount) {
  // Short texts do not pay for the block set-up.
  if (aCount < 64) return IsValidUTF8Scalar(aData, aCount);
  return IsValidUTF8Blocks(aData, aCount);
}

}  // namespace detail

// ---- incremental test ----

namespace {

// Length of the sequence a lead byte opens; 0 for a byte that never leads.
size_t SequenceLength(uint8_t aLead) {
  // The same lead ranges as the scalar test, so both tests agree on sequence lengths.
  if (aLead < 0x80) return 1;
  if (InRange(aLead, 0xC2, 0xDF)) return 2;
  if (InRange(aLead, 0xE0, 0xEF)) return 3;
  if (InRange(aLead, 0xF0, 0xF4)) return 4;
  return 0;  // 0x80..0xC1, 0xF5..0xFF
}

}  // namespace

// FHave counts the bytes seen so far, lead included, so FHave == 1 means this is the second byte,
// the only one whose range depends on the lead. When FHave reaches FNeed the sequence is complete
// and the state is cleared. A false return leaves the state as it is; Feed then sets FFailed.
bool TwpkUTF8Validator::Continue(uint8_t aByte) {
  // The second byte's range depends on the lead (no overlongs, surrogates
  // or values above U+10FFFF); later ones are plain continuation bytes.
  uint8_t low = 0x80, high = 0xBF;
  if (FHave == 1) {
    if (FLead == 0xE0) low = 0xA0;
    else if (FLead == 0xED) high = 0x9F;
    else if (FLead == 0xF0) low = 0x90;
    else if (FLead == 0xF4) high = 0x8F;
  }
  if (!InRange(aByte, low, high)) return false;
  if (++FHave == FNeed) FLead = FHave = FNeed = 0;
  return true;
}

// Text may be split into pieces anywhere, and the state carries an open sequence from one Feed to
// the next. Once a piece fails, every later Feed returns false until the validator is reset by
// code outside this file.
bool TwpkUTF8Validator::Feed(const uint8_t* aData, size_t aCount) {
  if (FFailed) return false;
  size_t i = 0;
  // First the open sequence of the pieces before.
  while (FNeed != 0 && i < aCount) {
    // `!(FFailed = true)` records the failure and returns false in one step.
    if (!Continue(aData[i++])) return !(FFailed = true);
  }
  if (i == aCount) return true;
  // A sequence cut by the end of this piece: the start of the last one
  // (the last byte that is not a continuation byte, at most 3 back).
  size_t end = aCount;
  // Looks back over at most the last four bytes for one that is not a continuation byte. Example:
  // a piece ending E2 82 skips the 82; E2 opens 3 bytes but only 2 remain, so end moves to the E2
  // and the bulk test stops before it.
  for (size_t k = aCount; k > i && aCount - k < 4; --k) {
    const uint8_t b = aData[k - 1];
    if ((b & 0xC0) == 0x80) continue;
    // A byte that never leads has length 0 and leaves end at aCount, so the bulk test rejects it.
    const size_t length = SequenceLength(b);
    if (length > aCount - (k - 1)) end = k - 1;  // open at the end
    break;
  }
  // Everything before it at the speed of the whole-text test.
  if (!detail::IsValidUTF8Bytes(aData + i, end - i)) return !(FFailed = true);
  if (end == aCount) return true;
  // The open sequence so far must be a valid beginning.
  FLead = aData[end];
  FHave = 1;
  FNeed = static_cast<uint8_t>(SequenceLength(FLead));
  for (size_t k = end + 1; k < aCount; ++k) {
    if (!Continue(aData[k])) return !(FFailed = true);
  }
  return true;
}

// The text counts as complete only when no sequence is open. With aAcceptTrailingF4, an open
// sequence made of just an F4 lead is also accepted.
bool TwpkUTF8Validator::Finish(bool aAcceptTrailingF4) const {
  if (FFailed) return false;
  if (FNeed == 0) return true;
  return aAcceptTrailingF4 && FLead == 0xF4 && FHave == 1;
}

bool wpkIsValidUTF8(const std::string& S) {
  return detail::IsValidUTF8Bytes(reinterpret_cast<const uint8_t*>(S.data()), S.size());
}

// Valid input comes back as a copy. Otherwise each code point that detail::DecodeUTF8 yields is
// re-encoded by wpkAppendUTF8, which turns surrogates and values past U+10FFFF into U+FFFD.
std::string wpkBytesToUTF8String(const void* aData, size_t aCount) {
  std::string text(static_cast<const char*>(aData), aCount);
  if (wpkIsValidUTF8(text)) return text;
  std::string result;
  result.reserve(aCount + 8);
  size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    detail::DecodeUTF8(text, i, cp);
    wpkAppendUTF8(result, cp);
  }
  return result;
}

std::string wpkBytesToUTF8String(const TBytes& ABytes) {
  return wpkBytesToUTF8String(ABytes.data(), ABytes.size());
}

TBytes wpkUTF8StringToBytes(const std::string& S) { return TBytes(S.begin(), S.end()); }

std::string wpkStreamToUTF8String(TwpkStream& aStream) {
  // A memory stream is read from its buffer in place, and its position is not touched. Other
  // streams are read from the start, and their position is restored afterwards.
  if (auto* memory = dynamic_cast<TwpkMemoryStream*>(&aStream))
    return wpkBytesToUTF8String(memory->Memory(), static_cast<size_t>(memory->Size()));
  const int64_t position = aStream.Position();
  aStream.SetPosition(0);
  const TBytes bytes = aStream.ReadBytes(aStream.Size());
  aStream.SetPosition(position);
  return wpkBytesToUTF8String(bytes);
}

std::u16string wpkUTF8ToUTF16(const std::string& S) {
  std::u16string result;
  result.reserve(S.size());
  size_t i = 0;
  char32_t cp;
  while (i < S.size()) {
    detail::DecodeUTF8(S, i, cp);
    // A code point above the BMP becomes a surrogate pair. Example U+1F600: subtracting 0x10000
    // leaves 0xF600, which gives D83D (0xD800 + 0x3D) and DE00 (0xDC00 + 0x200).
    if (cp >= 0x10000) {
      cp -= 0x10000;
      result += static_cast<char16_t>(0xD800 + (cp >> 10));
      result += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      result += static_cast<char16_t>(cp);
    }
  }
  return result;
}

std::string wpkUTF16ToUTF8(const std::u16string& S) {
  std::string result;
  result.reserve(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    char32_t cp = S[i];
    // A high surrogate combines with a low surrogate directly after it. D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = U+1F600, and both units are consumed.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < S.size() && S[i + 1] >= 0xDC00 &&
        S[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (S[i + 1] - 0xDC00);
      ++i;
    }
    wpkAppendUTF8(result, cp);  // a lone surrogate becomes U+FFFD
  }
  return result;
}

// Bytes that are not valid UTF-8 are taken as Latin-1 already and kept.
std::string wpkUTF8ToLatin1(const std::string& S) {
  std::string result;
  result.reserve(S.size());
  size_t i = 0;
  char32_t cp;
  while (i < S.size()) {
    const size_t start = i;
    // A code point above 0xFF has no Latin-1 byte, so it becomes '?'.
    if (!detail::DecodeUTF8(S, i, cp)) result += S[start];
    else result += cp <= 0xFF ? static_cast<char>(cp) : '?';
  }
  return result;
}

std::string wpkLatin1ToUTF8(const std::string& S) {
  std::string result;
  result.reserve(S.size());
  // The unsigned char cast keeps bytes 0x80..0xFF as the code points 0x80..0xFF. A negative char
  // would convert to a huge char32_t and come out as U+FFFD.
  for (char c : S) wpkAppendUTF8(result, static_cast<unsigned char>(c));
  return result;
}

// ---- Bytes ----

void wpkAppendBytes(const void* aSource, size_t aCount, TBytes& aTarget) {
  if (aCount == 0) return;
  const auto* p = static_cast<const uint8_t*>(aSource);
  aTarget.insert(aTarget.end(), p, p + aCount);
}

void wpkAppendBytes(const TBytes& aSource, TBytes& aTarget) {
  // When a vector is appended to itself, inserting from its own range could be invalidated as it
  // grows, so a copy is appended instead.
  if (&aSource == &aTarget) {
    const TBytes copy = aSource;
    wpkAppendBytes(copy.data(), copy.size(), aTarget);
  } else {
    wpkAppendBytes(aSource.data(), aSource.size(), aTarget);
  }
}

void wpkMove(const void* aSource, void* aDest, int64_t aCount) {
  // memmove, because source and destination may overlap, as they do in wpkKeepStreamTail. A zero
  // or negative count does nothing.
  if (aCount > 0) std::memmove(aDest, aSource, static_cast<size_t>(aCount));
}

// Keeps the last aCount bytes at the start of the stream. Example: size 100 and aCount 30 move
// bytes 70..99 to 0..29, then size and position both become 30. A negative count keeps nothing,
// and a stream no larger than aCount is left unchanged.
void wpkKeepStreamTail(TwpkMemoryStream& aStream, int64_t aCount) {
  if (aCount < 0) aCount = 0;
  const int64_t size = aStream.Size();
  if (size <= aCount) return;
  wpkMove(aStream.Memory() + (size - aCount), aStream.Memory(), aCount);
  aStream.SetSize(aCount);
  aStream.SetPosition(aCount);
}

// ---- JSON strings ----

std::string wpkJSONUnescape(const std::string& S) {
  std::string result;
  result.reserve(S.size());
  const size_t n = S.size();
  // Error positions are 1-based in UTF-16 units of the input; an escape adds its full text length,
  // 2 or 6.
  size_t units = 0;  // UTF-16 units before position i

  // Reads "\uXXXX" at i; false when it is not one.
  const auto readUnit = [&](size_t i, char16_t& aUnit) {
    // Needs six characters: a backslash, 'u' and four hex digits of either case.
    if (i + 6 > n || S[i] != '\\' || S[i + 1] != 'u') return false;
    unsigned v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      const int d = HexValue(S[k]);
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    aUnit = static_cast<char16_t>(v);
    return true;
  };

  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(S[i]);
    if (c != '\\') {
      result += static_cast<char>(c);
      // Only lead bytes add: one unit, or two for a 4-byte lead, which becomes a surrogate pair in
      // UTF-16. Example "é\q": é adds 1, so the error reports position 2.
      if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;  // lead bytes only
      ++i;
      continue;
    }
    if (i + 1 >= n) throw EwpkJSONUnescapeError("Unexpected end of string");
    const char e = S[i + 1];
    char16_t unit;
    switch (e) {
      case '"': result += '"'; break;
      case '\\': result += '\\'; break;
      case '/': result += '/'; break;
      case 'b': result += '\b'; break;
      case 'f': result += '\f'; break;
      // The upper-case forms N, R and T are accepted as well as n, r and t.
      case 'n': case 'N': result += '\n'; break;
      case 'r': case 'R': result += '\r'; break;
      case 't': case 'T': result += '\t'; break;
      case 'u':
        if (readUnit(i, unit)) {
          char32_t cp = unit;
          char16_t low;
          if (unit >= 0xD800 && unit <= 0xDBFF && readUnit(i + 6, low) && low >= 0xDC00 &&
              low <= 0xDFFF) {
            cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
            units += 6;
          }
          wpkAppendUTF8(result, cp);  // a lone surrogate becomes U+FFFD
          i += 6;
          units += 6;
          continue;
        }
        [[fallthrough]];
      default:
        throw EwpkJSONUnescapeError("Invalid code at position " + std::to_string(units + 1));
    }
    i += 2;
    units += 2;
  }
  return result;
}

std::string wpkJSONEscape(const std::string& S) {
  std::string result;
  result.reserve(S.size() + S.size() / 8);
  size_t i = 0;
  char32_t cp;
  while (i < S.size()) {
    detail::DecodeUTF8(S, i, cp);
    switch (cp) {
      case '\b': result += "\\b"; break;
      case '\t': result += "\\t"; break;
      case '\n': result += "\\n"; break;
      case '\f': result += "\\f"; break;
      case '\r': result += "\\r"; break;
      case '"': result += "\\\""; break;
      // '/' is escaped too, as "\/".
      case '/': result += "\\/"; break;
      case '\\': result += "\\\\"; break;
      default:
        if (cp >= 0x10000) {
          AppendEscapedUnit(result, static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
          AppendEscapedUnit(result, static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else if (cp < 32 || cp > 126) {
          AppendEscapedUnit(result, static_cast<char16_t>(cp));
        } else {
          result += static_cast<char>(cp);
        }
    }
  }
  return result;
}

}  // namespace wpk
