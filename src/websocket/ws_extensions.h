// The compression extensions of a connection.  For now no extension is ever
// negotiated: WriteStream and ReadStream leave the data unchanged and the
// reserved bits of every frame stay 0.  The frame writer and reader only
// call through this interface.
#pragma once

#include <cstdint>
#include <string>

#include "base/streams.h"
#include "base/string_list.h"
#include "websocket/ws_types.h"

namespace wpk {

class TwpkWSExtensions {
public:
  TwpkWSExtensions() = default;
  virtual ~TwpkWSExtensions() = default;
  TwpkWSExtensions(const TwpkWSExtensions&) = delete;
  TwpkWSExtensions& operator=(const TwpkWSExtensions&) = delete;

  // Copies the settings (mode and what is offered), never the negotiated state.
  virtual void Assign(const TwpkWSExtensions& aSource);

  TwsApplicationMode Mode() const { return FMode; }
  virtual void SetMode(TwsApplicationMode aValue) { FMode = aValue; }

  // An extension was agreed in the handshake.
  bool ExtensionNegotiated() const { return FExtensionNegotiated; }
  // An extension compresses this connection's messages.
  virtual bool Compression() const { return false; }

  // Handshake: the offer lines, and the server's Sec-WebSocket-Extensions value.
  virtual void WriteHeader(TwpkStringList& /*aHeader*/) {}
  virtual void DecodeExtensions(const std::string& /*aExtensions*/) {
    FExtensionNegotiated = Compression();
  }

  // Frame header: records RSV1 of a received data frame / adds RSV1 to the
  // first octet of an outgoing data frame while an extension is active.
  virtual void DecodeHeader(uint8_t /*aByte*/) {}
  virtual void EncodeHeader(uint8_t& /*aByte*/) {}

  // Whole-message compression in place.  ReadStream must not let its output
  // pass MaxInflateSize(); it raises TwpkWSMessageTooBigException instead.
  virtual void WriteStream(TwpkMemoryStream& /*aStream*/) {}
  virtual void ReadStream(TwpkMemoryStream& /*aStream*/) {}

  // Bound on decompressed message size, kept equal to the connection's MaxMessageSize.
  int64_t MaxInflateSize() const { return FMaxInflateSize; }
  void SetMaxInflateSize(int64_t aValue) { FMaxInflateSize = aValue; }

protected:
  bool FExtensionNegotiated = false;
  TwsApplicationMode FMode = appNone;
  int64_t FMaxInflateSize = 64 * 1024 * 1024;
};

}  // namespace wpk
