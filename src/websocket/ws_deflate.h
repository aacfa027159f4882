// Raw-deflate message codec and the negotiation of the WebSocket compression
// extensions ("permessage-deflate", RFC 7692, and the older
// "x-webkit-deflate-frame").  Pure logic over byte buffers: no sockets, no
// threads.
//
// Context takeover: a TwpkWSDeflater / TwpkWSInflater keeps one zlib stream
// for the life of the connection, so each message is compressed with the
// previous messages (up to the window size) as its dictionary.  Without
// context takeover the stream is reset before every message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/streams.h"

namespace wpk {

// Smallest and largest LZ77 window (base-2 logarithm) the extensions name.
constexpr int kwsMinWindowBits = 8;
constexpr int kwsMaxWindowBits = 15;
// zlib cannot produce raw deflate with a 256-byte window: 8 is raised to 9
// wherever this side compresses (and so is what this side asks a peer to
// limit itself to, since it must be able to hold the peer to it).
constexpr int kwsMinDeflateWindowBits = 9;

// The four bytes a sync flush ends with; permessage-deflate strips them from
// a compressed message and the receiver appends them again.
extern const uint8_t kwsDeflateTail[4];

// Compressor of one direction.
class TwpkWSDeflater {
public:
  // aWindowBits 8..15 (8 is used as 9), aMemLevel 1..9, aLevel -1..9.
  // Raises TwpkWSException when zlib refuses the settings.
  TwpkWSDeflater(int aWindowBits, int aMemLevel, int aLevel, bool aContextTakeover);
  ~TwpkWSDeflater();
  TwpkWSDeflater(const TwpkWSDeflater&) = delete;
  TwpkWSDeflater& operator=(const TwpkWSDeflater&) = delete;

  // Compresses one whole message into aOut (replacing its contents): the
  // deflate blocks up to a sync flush, without the 00 00 FF FF tail.  An
  // empty message gives the single byte 00 (an empty stored block start).
  void Compress(const uint8_t* aData, size_t aCount, TBytes& aOut);

  int WindowBits() const { return FWindowBits; }
  bool ContextTakeover() const { return FContextTakeover; }

private:
  struct TState;
  std::unique_ptr<TState> FState;
  int FWindowBits;
  bool FContextTakeover;
};

// Decompressor of one direction, bounded: the output of one message never
// grows beyond the limit given to Inflate.
class TwpkWSInflater {
public:
  // aWindowBits 8..15 (inflated with at least 9, which also decodes the
  // output of a peer whose zlib raised 8 to 9).
  TwpkWSInflater(int aWindowBits, bool aContextTakeover);
  ~TwpkWSInflater();
  TwpkWSInflater(const TwpkWSInflater&) = delete;
  TwpkWSInflater& operator=(const TwpkWSInflater&) = delete;

  // Decompresses one whole message (as received, without the tail) into
  // aOut.  Raises TwpkWSMessageTooBigException as soon as the output would
  // pass aLimit bytes (nothing beyond the limit is held), and
  // TwpkWSException "Invalid compressed data: ..." for corrupt input.  After
  // either error the inflater must not be used again.  An empty payload is
  // an empty message.
  void Decompress(const uint8_t* aData, size_t aCount, TBytes& aOut, int64_t aLimit);

  int WindowBits() const { return FWindowBits; }
  bool ContextTakeover() const { return FContextTakeover; }

private:
  struct TState;
  std::unique_ptr<TState> FState;
  int FWindowBits;
  bool FContextTakeover;
};

// ---- negotiation of permessage-deflate ----

// What the client asks for.  Window bits 8..15; 15 is the protocol's default.
struct TwpkPMDOffer {
  int ClientMaxWindowBits = 15;  // our compressor's window (offered as a limit when < 15)
  bool ClientNoContextTakeover = false;
  int ServerMaxWindowBits = 15;  // asked of the server when < 15
  bool ServerNoContextTakeover = false;
};

// What was agreed for the connection.
struct TwpkPMDAgreement {
  int ClientWindowBits = 15;  // this side compresses with it
  bool ClientNoContextTakeover = false;
  int ServerWindowBits = 15;  // the server compresses with it (we inflate with it)
  bool ServerNoContextTakeover = false;
};

// The offer's value for Sec-WebSocket-Extensions, e.g.
// "permessage-deflate; client_max_window_bits".  A client window of 8 is
// offered as 9 (see kwsMinDeflateWindowBits).
std::string wpkPMDOfferText(const TwpkPMDOffer& aOffer);

// One extension of a Sec-WebSocket-Extensions value: its token and its
// parameters (name, value; value empty when the parameter has none).
struct TwpkWSExtensionItem {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Params;
  std::vector<bool> HasValue;  // per parameter: "=" was given
};

// Splits a Sec-WebSocket-Extensions value at commas and semicolons (quoted
// parameter values are unquoted).  Raises TwpkWSException for malformed text.
std::vector<TwpkWSExtensionItem> wpkParseExtensionsHeader(const std::string& aValue);

// Checks the server's answer to an offer and returns the agreement.  Raises
// TwpkWSException with the reason when the answer is not acceptable: unknown
// or repeated parameters, values out of range, a client window the client did
// not offer to limit or larger than offered, a client window of 8 (zlib
// cannot compress with it), a server window larger than asked for.
TwpkPMDAgreement wpkPMDAcceptAnswer(const TwpkPMDOffer& aOffer, const TwpkWSExtensionItem& aAnswer);

}  // namespace wpk
