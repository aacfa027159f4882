// Frame codec of the WebSocket protocol (RFC 6455 framing): header encoding
// and decoding, payload masking, masking keys, close payloads and the UTF-8
// test.  Pure functions over byte buffers: no sockets, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/streams.h"
#include "websocket/ws_types.h"

namespace wpk {

// Header bits of the first and second octet.
constexpr uint8_t kwsFin = 0x80;
constexpr uint8_t kwsRsv1 = 0x40;
constexpr uint8_t kwsRsv2 = 0x20;
constexpr uint8_t kwsRsv3 = 0x10;
constexpr uint8_t kwsRsvMask = 0x70;
constexpr uint8_t kwsOpCodeMask = 0x0F;
constexpr uint8_t kwsMaskBit = 0x80;

// Largest payload of a control frame (close, ping, pong).
constexpr size_t kwsMaxControlPayload = 125;
// Longest header: 2 octets, 8 length octets, 4 key octets.
constexpr size_t kwsMaxHeaderSize = 14;

// Opcode to wire code (opNone gives 0xFF) and back (unknown codes give opNone).
uint8_t wpkOpCodeToWire(TOpcode aOpCode);
TOpcode wpkWireToOpCode(uint8_t aWireCode);
// Close, ping and pong.
bool wpkIsControlOpCode(TOpcode aOpCode);
// "continuation", "text", "binary", "close", "ping", "pong"; "none" otherwise.
std::string wpkOpCodeName(TOpcode aOpCode);

// Writes the header for a payload of aLength bytes into aOut (room for
// kwsMaxHeaderSize octets) and returns its size.  aMaskKey nullptr: MASK
// clear and no key; otherwise MASK set and the 4 key octets follow.
size_t wpkEncodeFrameHeader(uint8_t* aOut, uint8_t aFirstByte, uint64_t aLength,
                            const uint8_t* aMaskKey);

struct TwsFrameHeader {
  bool Fin = false;
  uint8_t Rsv = 0;      // the bits 0x70 of the first octet
  uint8_t OpCode = 0;   // wire code
  bool Masked = false;
  uint64_t PayloadLength = 0;
  uint8_t MaskKey[4] = {0, 0, 0, 0};
  size_t HeaderLength = 0;
};

// Parses a header from the start of aData; returns its size, or 0 when
// aCount bytes do not hold a whole header yet.
size_t wpkDecodeFrameHeader(const uint8_t* aData, size_t aCount, TwsFrameHeader& aHeader);

// XORs aCount bytes in place with the key; aKeyOffset is the index of the
// first byte within the frame's payload (continuing a payload read in pieces).
void wpkMaskBytes(uint8_t* aData, size_t aCount, const uint8_t aKey[4], size_t aKeyOffset = 0);
// Copies aCount bytes from aSource to aDest, masking them on the way.
void wpkMaskCopy(uint8_t* aDest, const uint8_t* aSource, size_t aCount, const uint8_t aKey[4]);

// A fresh masking key from the cryptographic generator (every octet value
// 0..255 possible).  Raises TwpkWSException when the generator fails.
void wpkNewMaskKey(uint8_t aKey[4]);
// A fresh Sec-WebSocket-Key: Base64 of 16 random bytes (24 characters).
std::string wpkNewWebSocketKey();

// One whole frame (header and payload, masked when aMaskKey is given).
TBytes wpkBuildFrame(uint8_t aFirstByte, const void* aPayload, size_t aCount,
                     const uint8_t* aMaskKey = nullptr);

// Close payload: the code's low 16 bits big-endian, then the reason; a
// negative code gives an empty payload (no code, no reason).
TBytes wpkEncodeClosePayload(int32_t aCode, const std::string& aReason = std::string());
// Close codes accepted in a received 2-byte close payload: 1000..1003,
// 1007..1011, 3000..4999.
bool wpkIsAcceptedCloseCode(int32_t aCode);

// Well-formed UTF-8 after the Unicode table (no overlongs, surrogates or
// values above U+10FFFF).  With aAcceptTrailingF4 a single 0xF4 as the very
// last byte is accepted too.
bool wpkIsValidUTF8Bytes(const uint8_t* aData, size_t aCount, bool aAcceptTrailingF4);

// Number of UTF-16 code units the UTF-8 text stands for.
int64_t wpkUTF16Length(const std::string& aText);

}  // namespace wpk
