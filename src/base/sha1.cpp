// SHA-1 (RFC 3174), computed here rather than through the crypto library:
// the opening handshake of every plain connection needs one digest of 60
// bytes, and the crypto library's first digest costs about a millisecond of
// provider and configuration loading, longer than the rest of a loopback
// connect.  The other digests stay with the crypto library (system.cpp).
#include <cstring>

#include "base/helpers.h"

namespace wpk {

namespace {

constexpr uint32_t Rol(uint32_t aValue, int aBits) {
  return (aValue << aBits) | (aValue >> (32 - aBits));
}

uint32_t LoadBigEndian(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void Compress(uint32_t aState[5], const uint8_t aBlock[64]) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = LoadBigEndian(aBlock + 4 * t);
  for (int t = 16; t < 80; ++t) w[t] = Rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = aState[0], b = aState[1], c = aState[2], d = aState[3], e = aState[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t temp = Rol(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = Rol(b, 30);
    b = a;
    a = temp;
  }
  aState[0] += a;
  aState[1] += b;
  aState[2] += c;
  aState[3] += d;
  aState[4] += e;
}

TBytes Sha1(const uint8_t* aData, size_t aCount) {
  uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  size_t whole = aCount - aCount % 64;
  for (size_t i = 0; i < whole; i += 64) Compress(state, aData + i);

  // The rest, the 0x80 marker, zeros and the bit length fill one or two blocks.
  uint8_t tail[128] = {};
  const size_t rest = aCount - whole;
  if (rest > 0) std::memcpy(tail, aData + whole, rest);
  tail[rest] = 0x80;
  const size_t blocks = rest < 56 ? 1 : 2;
  const uint64_t bits = uint64_t(aCount) * 8;
  for (int i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t i = 0; i < blocks; ++i) Compress(state, tail + 64 * i);

  TBytes digest(20);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state[i] >> (24 - 8 * j));
  return digest;
}

}  // namespace

TBytes wpkSHA1(const std::string& S) {
  return Sha1(reinterpret_cast<const uint8_t*>(S.data()), S.size());
}

TBytes wpkSHA1(const TBytes& ABytes) { return Sha1(ABytes.data(), ABytes.size()); }

std::string wpkSHA1Hex(const std::string& S) { return wpkBytesToHex(wpkSHA1(S)); }

}  // namespace wpk
