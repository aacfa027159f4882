// libFuzzer target for the frame reader of the WebSocket engine.
//
// A client connection after its handshake reads arbitrary bytes from memory.
// Input: byte 0 chooses the settings, byte 1 the size of the pieces the
// bytes arrive in (0: all at once), the rest is what the server sends.
//   bits 0-1 of byte 0: fragment mode (0 frgOnlyBuffer, 1 frgOnlyFragmented,
//                       2 and 3 frgAll)
//   bit 2: UTF-8 validation on
//   bit 3: permessage-deflate agreed (bit 6 then chooses
//          client_no_context_takeover as well)
//   bit 4: the reader requires masked frames (server side)
//   bit 5: a small message size limit (100 bytes) instead of 64 KiB
// Errors must be EwpkException; checks, besides memory errors:
// - with validation on, every text message is valid UTF-8;
// - no message is larger than the limit (a text without validation: three
//   times the limit, for the replacement characters);
// - what the client writes is whole frames, masked, with one close at most.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/exceptions.h"
#include "websocket/ws_connection_engine.h"
#include "websocket/ws_extensions.h"
#include "websocket/ws_frame.h"

namespace {

[[noreturn]] void Fail(const char* aWhat, int64_t aSize = -1) {
  std::fprintf(stderr, "frame_reader_fuzz: %s (%lld bytes)\n", aWhat, static_cast<long long>(aSize));
  std::abort();
}

// The engine over memory: input fed by the target, output collected.
class TFuzzConnection : public wpk::TwpkWSConnection_Base_Indy {
public:
  void Feed(const uint8_t* aData, size_t aCount) { FInput.insert(FInput.end(), aData, aData + aCount); }
  const wpk::TBytes& Written() const { return FWritten; }

  bool Active() const override { return FOpened; }
  std::string IP() const override { return "127.0.0.1"; }
  std::string LocalIP() const override { return "127.0.0.1"; }
  int32_t LocalPort() const override { return 50000; }
  int32_t Port() const override { return 80; }
  wpk::TwsIPVersion IPVersion() const override { return wpk::ipV4; }

protected:
  bool IsBound() const override { return true; }
  int64_t InputBufferSize() override { return static_cast<int64_t>(FInput.size() - FPos); }
  const uint8_t* InputBufferData() override { return FInput.data() + FPos; }
  void InputBufferRemove(int64_t aCount) override {
    if (aCount < 0 || static_cast<size_t>(aCount) > FInput.size() - FPos)
      Fail("removed more input than there is");
    FPos += static_cast<size_t>(aCount);
  }
  void WriteRaw(const uint8_t* aData, size_t aCount) override {
    FWritten.insert(FWritten.end(), aData, aData + aCount);
  }
  bool TransportOpened() override { return FOpened; }
  void DisconnectTransport() override { FOpened = false; }

private:
  wpk::TBytes FInput;
  size_t FPos = 0;
  wpk::TBytes FWritten;
  bool FOpened = true;
};

void CheckWritten(const wpk::TBytes& aBytes) {
  size_t pos = 0;
  int closes = 0;
  while (pos < aBytes.size()) {
    wpk::TwsFrameHeader header;
    const size_t n = wpk::wpkDecodeFrameHeader(aBytes.data() + pos, aBytes.size() - pos, header);
    if (n == 0 || aBytes.size() - pos - n < header.PayloadLength) Fail("a written frame is cut");
    if (!header.Masked) Fail("a written frame is not masked");
    if (header.OpCode == 8 && ++closes > 1) Fail("more than one close frame written");
    if (header.OpCode >= 8 && header.PayloadLength > 125) Fail("control frame over 125 bytes");
    pos += n + header.PayloadLength;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 2) return 0;
  const uint8_t settings = aData[0];
  const size_t piece = aData[1] == 0 ? aSize : aData[1];
  aData += 2;
  aSize -= 2;

  const wpk::TwsFragmentedMessages modes[] = {wpk::frgOnlyBuffer, wpk::frgOnlyFragmented,
                                              wpk::frgAll, wpk::frgAll};
  const bool validate = settings & 0x04;
  const bool maskRequired = settings & 0x10;
  const int64_t limit = (settings & 0x20) ? 100 : 64 * 1024;

  TFuzzConnection c;
  c.SetEnabled(true);
  c.SetMasked(true);
  c.SetTransport(wpk::trpRFC6455);
  c.SetCleanDisconnect(true);
  c.SetReadTimeOut(0);
  c.SetFragmentedMessages(modes[settings & 0x03]);
  c.SetValidateUTF8(validate);
  c.SetMaxMessageSize(limit);
  if (settings & 0x08) {
    wpk::TwpkWSExtensions extensions;
    extensions.SetMode(wpk::appClient);
    extensions.PerMessage_Deflate().SetEnabled(true);
    c.SetExtensions(extensions);
    c.Extensions().DecodeExtensions((settings & 0x40) ? "permessage-deflate; client_no_context_takeover"
                                                      : "permessage-deflate");
  }
  c.OnMessage = [&](wpk::TwpkWSConnection*, const std::string& aText) {
    if (validate && !wpk::wpkIsValidUTF8Bytes(reinterpret_cast<const uint8_t*>(aText.data()),
                                              aText.size(), false))
      Fail("a text message with invalid UTF-8 passed the validation");
    // Without validation, every invalid byte becomes U+FFFD (3 bytes).
    if (static_cast<int64_t>(aText.size()) > (validate ? limit : 3 * limit)) Fail("a text message over the limit", static_cast<int64_t>(aText.size()));
  };
  c.OnBinary = [&](wpk::TwpkWSConnection*, wpk::TwpkMemoryStream& aData) {
    if (aData.Size() > limit) Fail("a binary message over the limit", aData.Size());
  };
  c.OnFragmented = [&](wpk::TwpkWSConnection*, wpk::TwpkMemoryStream& aData, wpk::TOpcode,
                       bool) {
    if (aData.Size() > limit) Fail("a fragment over the limit", aData.Size());
  };

  try {
    for (size_t pos = 0; pos < aSize; pos += piece) {
      c.Feed(aData + pos, std::min(piece, aSize - pos));
      c.ReadData(maskRequired);
    }
  } catch (const wpk::EwpkException&) {
  }
  CheckWritten(c.Written());
  return 0;
}
