// The compression extensions of a connection: "permessage-deflate" (RFC 7692)
// and the older "x-webkit-deflate-frame", over raw deflate (ws_deflate.h).
//
// The client component owns one container with the settings (what is
// offered); each connection receives a copy with Assign.  The handshake adds
// the offer lines (WriteHeader) and hands the server's answer to
// DecodeExtensions, which activates at most one extension or raises
// TwpkWSException when the answer names something not offered or not
// acceptable.  The frame writer and reader call EncodeHeader / DecodeHeader
// for RSV1 on the first frame of a data message and WriteStream / ReadStream
// (or CompressBytes / ReadBytes) for the whole message, always under the
// connection lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/streams.h"
#include "base/string_list.h"
#include "websocket/ws_deflate.h"
#include "websocket/ws_types.h"

namespace wpk {

class TwpkWSExtension_Base {
public:
  TwpkWSExtension_Base() = default;
  virtual ~TwpkWSExtension_Base() = default;
  TwpkWSExtension_Base(const TwpkWSExtension_Base&) = delete;
  TwpkWSExtension_Base& operator=(const TwpkWSExtension_Base&) = delete;

  // Copies Mode, Enabled and the settings; never Active or the codec state.
  virtual void Assign(const TwpkWSExtension_Base& aSource);

  // Offered by the client.
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  TwsApplicationMode Mode() const { return FMode; }
  void SetMode(TwsApplicationMode aValue) { FMode = aValue; }
  // Agreed for this connection.
  bool Active() const { return FActive; }
  // RSV1 of the data message being received.
  bool MessageCompressed() const { return FMessageCompressed; }

  // The extension token, e.g. "permessage-deflate".
  virtual std::string GetName() const = 0;
  // "Sec-WebSocket-Extensions: " followed by the offer.
  std::string GetHeaderExtension() const;
  // The offer's value (the token and its parameters).
  virtual std::string OfferText() const { return GetName(); }

  void DecodeHeader(uint8_t aByte);
  // Ends the agreement and drops the codec state (a fresh connection).
  virtual void Deactivate();

  // One whole message.  Decompress raises TwpkWSMessageTooBigException when
  // the output would pass aLimit bytes and TwpkWSException for corrupt data.
  virtual void Compress(const uint8_t* aData, size_t aCount, TBytes& aOut) = 0;
  virtual void Decompress(const uint8_t* aData, size_t aCount, TBytes& aOut, int64_t aLimit) = 0;

protected:
  bool FActive = false;
  bool FEnabled = false;
  TwsApplicationMode FMode = appNone;
  bool FMessageCompressed = false;
};

// "x-webkit-deflate-frame": no parameters in the offer; the server may ask
// for "no_context_takeover" and "max_window_bits=N" for what we send.
class TwpkWSExtension_DeflateFrame : public TwpkWSExtension_Base {
public:
  void Assign(const TwpkWSExtension_Base& aSource) override;
  std::string GetName() const override { return "x-webkit-deflate-frame"; }

  // 8..15 (default 15); other values raise EwpkException
  // "Invalid Value for WindowBits N" and keep the old value.  Compression
  // uses at least 9 (zlib has no raw deflate with a 256-byte window).
  int WindowBits() const { return FWindowBits; }
  void SetWindowBits(int aValue);

  // Activates with the server's parameters (see the class comment).
  void Activate(const TwpkWSExtensionItem& aAnswer);
  void Deactivate() override;

  void Compress(const uint8_t* aData, size_t aCount, TBytes& aOut) override;
  void Decompress(const uint8_t* aData, size_t aCount, TBytes& aOut, int64_t aLimit) override;

private:
  int FWindowBits = 15;
  int FSendWindowBits = 15;
  bool FSendContextTakeover = true;
  std::unique_ptr<TwpkWSDeflater> FDeflater;
  std::unique_ptr<TwpkWSInflater> FInflater;
};

// "permessage-deflate" (RFC 7692).
class TwpkWSExtension_PerMessage_Deflate : public TwpkWSExtension_Base {
public:
  void Assign(const TwpkWSExtension_Base& aSource) override;
  std::string GetName() const override { return "permessage-deflate"; }
  std::string OfferText() const override;

  // Window bits 8..15 (default 15); other values raise EwpkException
  // "Invalid Value for WindowBits N" and keep the old value.  A client
  // window of 8 is offered and used as 9 (zlib has no raw deflate with a
  // 256-byte window).  ServerMaxWindowBits < 15 asks the server to limit its
  // window; the NoContextTakeOver flags ask for a reset after every message.
  int ClientMaxWindowBits() const { return FClientMaxWindowBits; }
  void SetClientMaxWindowBits(int aValue);
  bool ClientNoContextTakeOver() const { return FClientNoContextTakeOver; }
  void SetClientNoContextTakeOver(bool aValue) { FClientNoContextTakeOver = aValue; }
  int ServerMaxWindowBits() const { return FServerMaxWindowBits; }
  void SetServerMaxWindowBits(int aValue);
  bool ServerNoContextTakeOver() const { return FServerNoContextTakeOver; }
  void SetServerNoContextTakeOver(bool aValue) { FServerNoContextTakeOver = aValue; }
  // zlib's memory level of the compressor, 1..9 (default 9).
  int MemLevel() const { return FMemLevel; }
  void SetMemLevel(int aValue);

  TwpkPMDOffer Offer() const;
  // What the handshake agreed (valid while Active).
  const TwpkPMDAgreement& Agreement() const { return FAgreement; }
  void Activate(const TwpkPMDAgreement& aAgreement);
  void Deactivate() override;

  void Compress(const uint8_t* aData, size_t aCount, TBytes& aOut) override;
  void Decompress(const uint8_t* aData, size_t aCount, TBytes& aOut, int64_t aLimit) override;

private:
  int FClientMaxWindowBits = 15;
  bool FClientNoContextTakeOver = false;
  int FServerMaxWindowBits = 15;
  bool FServerNoContextTakeOver = false;
  int FMemLevel = 9;
  TwpkPMDAgreement FAgreement;
  std::unique_ptr<TwpkWSDeflater> FDeflater;
  std::unique_ptr<TwpkWSInflater> FInflater;
};

class TwpkWSExtensions {
public:
  TwpkWSExtensions();
  virtual ~TwpkWSExtensions();
  TwpkWSExtensions(const TwpkWSExtensions&) = delete;
  TwpkWSExtensions& operator=(const TwpkWSExtensions&) = delete;

  // Copies the settings (mode and what is offered), never the negotiated state.
  virtual void Assign(const TwpkWSExtensions& aSource);

  TwsApplicationMode Mode() const { return FMode; }
  // Stores the mode in the container and in both extensions.
  virtual void SetMode(TwsApplicationMode aValue);

  TwpkWSExtension_DeflateFrame& DeflateFrame() { return *FDeflateFrame; }
  const TwpkWSExtension_DeflateFrame& DeflateFrame() const { return *FDeflateFrame; }
  TwpkWSExtension_PerMessage_Deflate& PerMessage_Deflate() { return *FPerMessage_Deflate; }
  const TwpkWSExtension_PerMessage_Deflate& PerMessage_Deflate() const {
    return *FPerMessage_Deflate;
  }

  // The names of the active extensions.
  TwpkStringList List() const;
  // An extension was agreed in the handshake.
  bool ExtensionNegotiated() const { return FExtensionNegotiated; }
  // An extension compresses this connection's messages.
  virtual bool Compression() const;

  // Handshake: adds one offer line per enabled extension, permessage-deflate
  // first ("Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits").
  virtual void WriteHeader(TwpkStringList& aHeader);
  // Reads the server's Sec-WebSocket-Extensions value (all lines joined with
  // ", "; empty: none agreed).  Raises TwpkWSException ("Handshake Error: ...")
  // for an extension that was not offered, for two compression extensions,
  // and for parameters the client cannot accept; nothing is active then.
  virtual void DecodeExtensions(const std::string& aExtensions);

  // Frame header: DecodeHeader records RSV1 of the first frame of a received
  // data message; EncodeHeader adds RSV1 to the first frame of an outgoing
  // data message while an extension is active.
  virtual void DecodeHeader(uint8_t aByte);
  virtual void EncodeHeader(uint8_t& aByte);
  // The received message being assembled is compressed (RSV1 was set).
  bool MessageCompressed() const;

  // Whole-message compression in place.  ReadStream / ReadBytes decompress
  // only a message whose first frame had RSV1; the output never passes
  // MaxInflateSize() (TwpkWSMessageTooBigException instead), corrupt data
  // raises TwpkWSException.
  virtual void WriteStream(TwpkMemoryStream& aStream);
  virtual void ReadStream(TwpkMemoryStream& aStream);
  void CompressBytes(const uint8_t* aData, size_t aCount, TBytes& aOut);
  void ReadBytes(TBytes& aMessage);

  // Bound on decompressed message size, kept equal to the connection's MaxMessageSize.
  int64_t MaxInflateSize() const { return FMaxInflateSize; }
  void SetMaxInflateSize(int64_t aValue) { FMaxInflateSize = aValue; }

protected:
  // The extension compressing this connection, or nullptr.
  TwpkWSExtension_Base* ActiveExtension() const;

  bool FExtensionNegotiated = false;
  std::unique_ptr<TwpkWSExtension_DeflateFrame> FDeflateFrame;
  TwsApplicationMode FMode = appNone;
  std::unique_ptr<TwpkWSExtension_PerMessage_Deflate> FPerMessage_Deflate;
  int64_t FMaxInflateSize = 64 * 1024 * 1024;
};

}  // namespace wpk
