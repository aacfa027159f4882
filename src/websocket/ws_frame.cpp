#include "websocket/ws_frame.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/helpers.h"
#include "base/utf8_internal.h"
#include "websocket/ws_exception.h"

namespace wpk {

uint8_t wpkOpCodeToWire(TOpcode aOpCode) {
  switch (aOpCode) {
    case opContinuation: return 0;
    case opText: return 1;
    case opBinary: return 2;
    case opClose: return 8;
    case opPing: return 9;
    case opPong: return 10;
    default: return 0xFF;
  }
}

TOpcode wpkWireToOpCode(uint8_t aWireCode) {
  switch (aWireCode) {
    case 0: return opContinuation;
    case 1: return opText;
    case 2: return opBinary;
    case 8: return opClose;
    case 9: return opPing;
    case 10: return opPong;
    default: return opNone;
  }
}

bool wpkIsControlOpCode(TOpcode aOpCode) {
  return aOpCode == opClose || aOpCode == opPing || aOpCode == opPong;
}

std::string wpkOpCodeName(TOpcode aOpCode) {
  switch (aOpCode) {
    case opContinuation: return "continuation";
    case opText: return "text";
    case opBinary: return "binary";
    case opClose: return "close";
    case opPing: return "ping";
    case opPong: return "pong";
    default: return "none";
  }
}

size_t wpkEncodeFrameHeader(uint8_t* aOut, uint8_t aFirstByte, uint64_t aLength,
                            const uint8_t* aMaskKey) {
  const uint8_t mask = aMaskKey ? kwsMaskBit : 0;
  size_t n = 0;
  aOut[n++] = aFirstByte;
  if (aLength < 126) {
    aOut[n++] = static_cast<uint8_t>(mask | aLength);
  } else if (aLength <= 0xFFFF) {
    aOut[n++] = mask | 126;
    aOut[n++] = static_cast<uint8_t>(aLength >> 8);
    aOut[n++] = static_cast<uint8_t>(aLength);
  } else {
    aOut[n++] = mask | 127;
    for (int shift = 56; shift >= 0; shift -= 8) aOut[n++] = static_cast<uint8_t>(aLength >> shift);
  }
  if (aMaskKey) {
    std::memcpy(aOut + n, aMaskKey, 4);
    n += 4;
  }
  return n;
}

size_t wpkDecodeFrameHeader(const uint8_t* aData, size_t aCount, TwsFrameHeader& aHeader) {
  if (aCount < 2) return 0;
  const uint8_t b0 = aData[0], b1 = aData[1];
  size_t need = 2;
  const uint8_t code = b1 & 0x7F;
  if (code == 126) need += 2;
  else if (code == 127) need += 8;
  const bool masked = (b1 & kwsMaskBit) != 0;
  if (masked) need += 4;
  if (aCount < need) return 0;
  aHeader.Fin = (b0 & kwsFin) != 0;
  aHeader.Rsv = b0 & kwsRsvMask;
  aHeader.OpCode = b0 & kwsOpCodeMask;
  aHeader.Masked = masked;
  size_t pos = 2;
  if (code < 126) {
    aHeader.PayloadLength = code;
  } else {
    const size_t octets = code == 126 ? 2 : 8;
    uint64_t length = 0;
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | aData[pos++];
    aHeader.PayloadLength = length;
  }
  if (masked) {
    std::memcpy(aHeader.MaskKey, aData + pos, 4);
    pos += 4;
  } else {
    std::memset(aHeader.MaskKey, 0, 4);
  }
  aHeader.HeaderLength = pos;
  return pos;
}

namespace {

// The key repeated over 8 octets, starting at key octet aOffset mod 4.
inline uint64_t RepeatKey(const uint8_t aKey[4], size_t aOffset, uint8_t aOut[8]) {
  for (size_t i = 0; i < 8; ++i) aOut[i] = aKey[(aOffset + i) & 3];
  uint64_t word;
  std::memcpy(&word, aOut, 8);
  return word;
}

// aDest[i] = aSource[i] ^ key octet i (aDest may be aSource): 64 bytes a
// step with SSE2, then words of 8, then single bytes.  Loads and stores are
// unaligned, so any start and length work; the key pattern repeats every 4
// bytes, so every step begins at the same key octet.
inline void MaskRun(uint8_t* aDest, const uint8_t* aSource, size_t aCount, const uint8_t aKey[4],
                    size_t aKeyOffset) {
  uint8_t k8[8];
  const uint64_t k = RepeatKey(aKey, aKeyOffset, k8);
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i k16 = _mm_set1_epi64x(static_cast<long long>(k));
  for (; i + 64 <= aCount; i += 64) {
    const auto* s = reinterpret_cast<const __m128i*>(aSource + i);
    auto* d = reinterpret_cast<__m128i*>(aDest + i);
    const __m128i a = _mm_loadu_si128(s), b = _mm_loadu_si128(s + 1);
    const __m128i c = _mm_loadu_si128(s + 2), e = _mm_loadu_si128(s + 3);
    _mm_storeu_si128(d, _mm_xor_si128(a, k16));
    _mm_storeu_si128(d + 1, _mm_xor_si128(b, k16));
    _mm_storeu_si128(d + 2, _mm_xor_si128(c, k16));
    _mm_storeu_si128(d + 3, _mm_xor_si128(e, k16));
  }
  for (; i + 16 <= aCount; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aSource + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(aDest + i), _mm_xor_si128(a, k16));
  }
#else
  for (; i + 32 <= aCount; i += 32) {
    uint64_t v[4];
    std::memcpy(v, aSource + i, 32);
    v[0] ^= k; v[1] ^= k; v[2] ^= k; v[3] ^= k;
    std::memcpy(aDest + i, v, 32);
  }
#endif
  for (; i + 8 <= aCount; i += 8) {
    uint64_t v;
    std::memcpy(&v, aSource + i, 8);
    v ^= k;
    std::memcpy(aDest + i, &v, 8);
  }
  for (; i < aCount; ++i) aDest[i] = aSource[i] ^ k8[i & 7];
}

}  // namespace

void wpkMaskBytes(uint8_t* aData, size_t aCount, const uint8_t aKey[4], size_t aKeyOffset) {
  MaskRun(aData, aData, aCount, aKey, aKeyOffset);
}

void wpkMaskCopy(uint8_t* aDest, const uint8_t* aSource, size_t aCount, const uint8_t aKey[4]) {
  MaskRun(aDest, aSource, aCount, aKey, 0);
}

namespace {

// Keys are taken from a per-thread block of the kernel's generator output
// (getrandom), refilled 1024 keys at a time, so a frame does not pay a
// generator call of its own.  The kernel's generator costs a few
// nanoseconds more per key than the crypto library's, but a plain ws://
// connection then never starts the crypto library up: that start-up takes
// about a millisecond (a stall in the middle of a stream of frames) and pages
// in about 2 MiB of its code.
struct TKeyPool {
  uint8_t Bytes[4096];
  size_t Pos = sizeof(Bytes);
};

void Refill(TKeyPool& aPool) {
  try {
    wpkRandomBytes(aPool.Bytes, sizeof(aPool.Bytes));
  } catch (const std::exception&) {
    throw TwpkWSException("The random generator failed to produce a masking key");
  }
  aPool.Pos = 0;
}

}  // namespace

void wpkNewMaskKey(uint8_t aKey[4]) {
  thread_local TKeyPool pool;
  if (pool.Pos + 4 > sizeof(pool.Bytes)) Refill(pool);
  std::memcpy(aKey, pool.Bytes + pool.Pos, 4);
  // Used key material does not stay behind in the pool.
  std::memset(pool.Bytes + pool.Pos, 0, 4);
  pool.Pos += 4;
}

std::string wpkNewWebSocketKey() {
  uint8_t nonce[16];
  wpkRandomBytes(nonce, sizeof(nonce));
  return wpkEncodeBase64Bytes(nonce, sizeof(nonce));
}

TBytes wpkBuildFrame(uint8_t aFirstByte, const void* aPayload, size_t aCount,
                     const uint8_t* aMaskKey) {
  TBytes frame(kwsMaxHeaderSize + aCount);
  const size_t header = wpkEncodeFrameHeader(frame.data(), aFirstByte, aCount, aMaskKey);
  const auto* source = static_cast<const uint8_t*>(aPayload);
  if (aCount > 0) {
    if (aMaskKey) wpkMaskCopy(frame.data() + header, source, aCount, aMaskKey);
    else std::memcpy(frame.data() + header, source, aCount);
  }
  frame.resize(header + aCount);
  return frame;
}

TBytes wpkEncodeClosePayload(int32_t aCode, const std::string& aReason) {
  TBytes payload;
  if (aCode < 0) return payload;
  payload.reserve(2 + aReason.size());
  payload.push_back(static_cast<uint8_t>((aCode >> 8) & 0xFF));
  payload.push_back(static_cast<uint8_t>(aCode & 0xFF));
  payload.insert(payload.end(), aReason.begin(), aReason.end());
  return payload;
}

bool wpkIsAcceptedCloseCode(int32_t aCode) {
  return (aCode >= 1000 && aCode <= 1003) || (aCode >= 1007 && aCode <= 1011) ||
         (aCode >= 3000 && aCode <= 4999);
}

bool wpkIsValidUTF8Bytes(const uint8_t* aData, size_t aCount, bool aAcceptTrailingF4) {
  // A lone 0xF4 can only stand at the end as a sequence of its own: what
  // comes before it must be well-formed by itself.
  if (aAcceptTrailingF4 && aCount > 0 && aData[aCount - 1] == 0xF4) --aCount;
  return detail::IsValidUTF8Bytes(aData, aCount);
}

int64_t wpkUTF16Length(const std::string& aText) {
  int64_t units = 0;
  for (unsigned char c : aText) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte forms need a surrogate pair
  }
  return units;
}

}  // namespace wpk
