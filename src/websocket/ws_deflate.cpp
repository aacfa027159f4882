#include "websocket/ws_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "websocket/ws_exception.h"

namespace wpk {

const uint8_t kwsDeflateTail[4] = {0x00, 0x00, 0xFF, 0xFF};

namespace {

std::string ZLibText(const z_stream& aStream, int aCode) {
  std::string text = "zlib error " + std::to_string(aCode);
  if (aStream.msg) text += std::string(" (") + aStream.msg + ")";
  return text;
}

int DeflateBits(int aWindowBits) {
  return std::clamp(aWindowBits, kwsMinDeflateWindowBits, kwsMaxWindowBits);
}

}  // namespace

// ---- TwpkWSDeflater ----

struct TwpkWSDeflater::TState {
  z_stream Z{};
  bool Used = false;  // a message was compressed since the last reset
};

TwpkWSDeflater::TwpkWSDeflater(int aWindowBits, int aMemLevel, int aLevel, bool aContextTakeover)
    : FState(std::make_unique<TState>()),
      FWindowBits(DeflateBits(aWindowBits)),
      FContextTakeover(aContextTakeover) {
  const int rc = deflateInit2(&FState->Z, aLevel, Z_DEFLATED, -FWindowBits,
                              std::clamp(aMemLevel, 1, MAX_MEM_LEVEL), Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    const std::string text = ZLibText(FState->Z, rc);
    FState.reset();
    throw TwpkWSException("Cannot set up the compressor: " + text);
  }
}

TwpkWSDeflater::~TwpkWSDeflater() {
  if (FState) deflateEnd(&FState->Z);
}

void TwpkWSDeflater::Compress(const uint8_t* aData, size_t aCount, TBytes& aOut) {
  z_stream& z = FState->Z;
  if (!FContextTakeover && FState->Used) deflateReset(&z);
  FState->Used = true;
  aOut.clear();
  // Room for the blocks plus the flush marker; grown when needed.  zlib wants
  // more than 6 free bytes per call when flushing.
  aOut.resize(aCount + aCount / 1000 + 64);
  size_t used = 0;
  z.next_in = const_cast<Bytef*>(aData);
  size_t left = aCount;
  for (;;) {
    const uInt chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    z.avail_in = chunk;
    if (aOut.size() - used < 64) aOut.resize(aOut.size() * 2);
    z.next_out = aOut.data() + used;
    z.avail_out = static_cast<uInt>(std::min<size_t>(aOut.size() - used, 1u << 30));
    const uInt outBefore = z.avail_out;
    const int rc = deflate(&z, Z_SYNC_FLUSH);
    used += outBefore - z.avail_out;
    left -= chunk - z.avail_in;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      const std::string text = ZLibText(z, rc);
      deflateReset(&z);
      throw TwpkWSException("Cannot compress the message: " + text);
    }
    // Done: all input taken and the flush completed with room to spare.
    if (left == 0 && z.avail_in == 0 && z.avail_out > 0) break;
  }
  aOut.resize(used);
  if (aOut.size() >= 4 && std::memcmp(aOut.data() + aOut.size() - 4, kwsDeflateTail, 4) == 0)
    aOut.resize(aOut.size() - 4);
  if (aOut.empty()) aOut.push_back(0x00);
}

// ---- TwpkWSInflater ----

struct TwpkWSInflater::TState {
  z_stream Z{};
  bool Used = false;
  bool Broken = false;
};

TwpkWSInflater::TwpkWSInflater(int aWindowBits, bool aContextTakeover)
    : FState(std::make_unique<TState>()),
      FWindowBits(DeflateBits(aWindowBits)),
      FContextTakeover(aContextTakeover) {
  const int rc = inflateInit2(&FState->Z, -FWindowBits);
  if (rc != Z_OK) {
    const std::string text = ZLibText(FState->Z, rc);
    FState.reset();
    throw TwpkWSException("Cannot set up the decompressor: " + text);
  }
}

TwpkWSInflater::~TwpkWSInflater() {
  if (FState) inflateEnd(&FState->Z);
}

void TwpkWSInflater::Decompress(const uint8_t* aData, size_t aCount, TBytes& aOut,
                                int64_t aLimit) {
  z_stream& z = FState->Z;
  if (FState->Broken) throw TwpkWSException("Invalid compressed data: the decompressor failed before");
  aOut.clear();
  // An empty payload stands for an empty message.  Its tail alone would be an
  // unfinished block header that spoils the stream for the next message.
  if (aCount == 0) return;
  if (!FContextTakeover && FState->Used) inflateReset(&z);
  FState->Used = true;
  const uint64_t limit = aLimit > 0 ? static_cast<uint64_t>(aLimit) : 0;

  // The output is collected in pieces and joined at the end, so that a message
  // that passes the limit never had more than limit + 1 bytes allocated, and
  // growing never holds two copies of a large buffer.
  std::vector<TBytes> pieces;
  size_t pieceUsed = 0;
  size_t nextPiece = std::clamp<size_t>(aCount * 4, 4096, 1 << 20);
  uint64_t total = 0;
  bool ended = false;

  auto fail = [&](const std::string& aText) {
    FState->Broken = true;
    throw TwpkWSException("Invalid compressed data: " + aText);
  };

  const uint8_t* inputs[2] = {aData, kwsDeflateTail};
  const size_t counts[2] = {aCount, sizeof(kwsDeflateTail)};
  for (int pass = 0; pass < 2 && !ended; ++pass) {
    const uint8_t* in = inputs[pass];
    size_t left = counts[pass];
    for (;;) {
      if (pieces.empty() || pieceUsed == pieces.back().size()) {
        // One byte beyond the limit is room enough to see that it is passed.
        const uint64_t room = limit + 1 - total;
        const size_t size = static_cast<size_t>(std::min<uint64_t>(nextPiece, room));
        pieces.emplace_back(size);
        pieceUsed = 0;
        nextPiece = std::min<size_t>(nextPiece * 2, 4 << 20);
      }
      TBytes& piece = pieces.back();
      const uInt chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
      z.next_in = const_cast<Bytef*>(in);
      z.avail_in = chunk;
      z.next_out = piece.data() + pieceUsed;
      z.avail_out = static_cast<uInt>(std::min<size_t>(piece.size() - pieceUsed, 1u << 30));
      const uInt outBefore = z.avail_out;
      const int rc = inflate(&z, Z_SYNC_FLUSH);
      const size_t produced = outBefore - z.avail_out;
      const size_t taken = chunk - z.avail_in;
      in += taken;
      left -= taken;
      pieceUsed += produced;
      total += produced;
      if (total > limit) {
        FState->Broken = true;
        throw TwpkWSMessageTooBigException(
            "Message too big: the decompressed message exceeds the limit of " +
            std::to_string(limit) + " bytes");
      }
      if (rc == Z_STREAM_END) {
        // The message ended with a final block.  The next message starts a
        // new stream; with context takeover it keeps this window.
        ended = true;
        TBytes window;
        uInt windowSize = 0;
        if (FContextTakeover) {
          window.resize(static_cast<size_t>(1) << FWindowBits);
          windowSize = static_cast<uInt>(window.size());
          if (inflateGetDictionary(&z, window.data(), &windowSize) != Z_OK) windowSize = 0;
        }
        inflateReset(&z);
        if (windowSize > 0) inflateSetDictionary(&z, window.data(), windowSize);
        break;
      }
      if (rc == Z_NEED_DICT) fail("a preset dictionary is required");
      if (rc != Z_OK && rc != Z_BUF_ERROR) fail(ZLibText(z, rc));
      if (rc == Z_BUF_ERROR && produced == 0 && taken == 0 && z.avail_out > 0)
        break;  // no progress possible: all input used
      if (left == 0 && z.avail_out > 0) break;
    }
  }

  // Join the pieces.
  aOut.clear();
  if (pieces.size() == 1) {
    pieces[0].resize(pieceUsed);
    aOut.swap(pieces[0]);
    if (aOut.capacity() > 2 * aOut.size() + 4096) aOut.shrink_to_fit();
    return;
  }
  aOut.resize(static_cast<size_t>(total));
  size_t at = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const size_t n = i + 1 == pieces.size() ? pieceUsed : pieces[i].size();
    if (n > 0) std::memcpy(aOut.data() + at, pieces[i].data(), n);
    at += n;
    TBytes().swap(pieces[i]);
  }
}

// ---- negotiation ----

std::string wpkPMDOfferText(const TwpkPMDOffer& aOffer) {
  std::string text = "permessage-deflate";
  const int client = DeflateBits(aOffer.ClientMaxWindowBits);
  if (client < kwsMaxWindowBits) text += "; client_max_window_bits=" + std::to_string(client);
  else text += "; client_max_window_bits";
  if (aOffer.ClientNoContextTakeover) text += "; client_no_context_takeover";
  if (aOffer.ServerMaxWindowBits < kwsMaxWindowBits)
    text += "; server_max_window_bits=" + std::to_string(aOffer.ServerMaxWindowBits);
  if (aOffer.ServerNoContextTakeover) text += "; server_no_context_takeover";
  return text;
}

namespace {

std::string Trimmed(const std::string& aText) {
  const char* ws = " \t";
  const size_t b = aText.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  const size_t e = aText.find_last_not_of(ws);
  return aText.substr(b, e - b + 1);
}

bool IsToken(const std::string& aText) {
  if (aText.empty()) return false;
  for (unsigned char c : aText) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

}  // namespace

std::vector<TwpkWSExtensionItem> wpkParseExtensionsHeader(const std::string& aValue) {
  std::vector<TwpkWSExtensionItem> items;
  // Split into elements and parameters, honouring quoted strings.
  std::vector<std::vector<std::string>> elements(1);
  std::string current;
  bool quoted = false;
  for (char c : aValue) {
    if (quoted) {
      current += c;
      if (c == '"') quoted = false;
    } else if (c == '"') {
      current += c;
      quoted = true;
    } else if (c == ';') {
      elements.back().push_back(current);
      current.clear();
    } else if (c == ',') {
      elements.back().push_back(current);
      current.clear();
      elements.emplace_back();
    } else {
      current += c;
    }
  }
  if (quoted) throw TwpkWSException("Invalid Sec-WebSocket-Extensions: unterminated quote");
  elements.back().push_back(current);

  for (const auto& parts : elements) {
    // Empty list elements (e.g. a trailing comma) are allowed and skipped.
    if (parts.size() == 1 && Trimmed(parts[0]).empty()) continue;
    TwpkWSExtensionItem item;
    item.Name = Trimmed(parts[0]);
    if (!IsToken(item.Name))
      throw TwpkWSException("Invalid Sec-WebSocket-Extensions: bad extension name \"" + item.Name +
                            "\"");
    for (size_t i = 1; i < parts.size(); ++i) {
      const std::string param = parts[i];
      const size_t eq = param.find('=');
      std::string name = Trimmed(param.substr(0, eq));
      std::string value;
      if (eq != std::string::npos) {
        value = Trimmed(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
        if (value.empty())
          throw TwpkWSException("Invalid Sec-WebSocket-Extensions: empty value of " + name);
      }
      if (!IsToken(name))
        throw TwpkWSException("Invalid Sec-WebSocket-Extensions: bad parameter \"" +
                              Trimmed(param) + "\"");
      item.Params.emplace_back(name, value);
      item.HasValue.push_back(eq != std::string::npos);
    }
    items.push_back(std::move(item));
  }
  return items;
}

namespace {

int WindowBitsValue(const std::string& aName, const std::string& aValue) {
  const bool digits = !aValue.empty() && aValue.size() <= 2 &&
                      std::all_of(aValue.begin(), aValue.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
  const int bits = digits ? std::stoi(aValue) : -1;
  if (bits < kwsMinWindowBits || bits > kwsMaxWindowBits)
    throw TwpkWSException("Handshake Error: permessage-deflate parameter " + aName +
                          " must be 8 to 15, not \"" + aValue + "\"");
  return bits;
}

}  // namespace

TwpkPMDAgreement wpkPMDAcceptAnswer(const TwpkPMDOffer& aOffer,
                                    const TwpkWSExtensionItem& aAnswer) {
  TwpkPMDAgreement agreed;
  agreed.ClientWindowBits = DeflateBits(aOffer.ClientMaxWindowBits);
  agreed.ClientNoContextTakeover = aOffer.ClientNoContextTakeover;
  agreed.ServerWindowBits = kwsMaxWindowBits;
  agreed.ServerNoContextTakeover = false;
  const std::string prefix = "Handshake Error: permessage-deflate ";
  std::vector<std::string> seen;
  for (size_t i = 0; i < aAnswer.Params.size(); ++i) {
    const std::string& name = aAnswer.Params[i].first;
    const std::string& value = aAnswer.Params[i].second;
    const bool hasValue = aAnswer.HasValue[i];
    if (std::find(seen.begin(), seen.end(), name) != seen.end())
      throw TwpkWSException(prefix + "parameter " + name + " is repeated in the answer");
    seen.push_back(name);
    if (name == "server_no_context_takeover" || name == "client_no_context_takeover") {
      if (hasValue)
        throw TwpkWSException(prefix + "parameter " + name + " must not have a value");
      if (name == "server_no_context_takeover") agreed.ServerNoContextTakeover = true;
      else agreed.ClientNoContextTakeover = true;
    } else if (name == "server_max_window_bits") {
      if (!hasValue) throw TwpkWSException(prefix + "parameter " + name + " needs a value");
      const int bits = WindowBitsValue(name, value);
      if (bits > aOffer.ServerMaxWindowBits)
        throw TwpkWSException(prefix + "answer server_max_window_bits=" + value +
                              " is larger than the offered " +
                              std::to_string(aOffer.ServerMaxWindowBits));
      agreed.ServerWindowBits = bits;
    } else if (name == "client_max_window_bits") {
      // The offer always names client_max_window_bits, so the server may limit us.
      if (!hasValue) throw TwpkWSException(prefix + "parameter " + name + " needs a value");
      const int bits = WindowBitsValue(name, value);
      const int offered = DeflateBits(aOffer.ClientMaxWindowBits);
      if (bits > offered)
        throw TwpkWSException(prefix + "answer client_max_window_bits=" + value +
                              " is larger than the offered " + std::to_string(offered));
      if (bits < kwsMinDeflateWindowBits)
        throw TwpkWSException(prefix +
                              "answer client_max_window_bits=8 cannot be met: the compressor "
                              "needs a window of at least 9 bits");
      agreed.ClientWindowBits = bits;
    } else {
      throw TwpkWSException(prefix + "answer has the unknown parameter " + name);
    }
  }
  // A server that leaves out what was asked of it (a smaller window, no
  // context takeover) compresses as it says: the inflater follows the answer,
  // which always decodes correctly.
  return agreed;
}

}  // namespace wpk
