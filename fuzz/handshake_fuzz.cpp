// libFuzzer target for the client's reading of a handshake answer.
//
// The input is an answer as it comes from the server: header lines, an
// empty line, a body.  The lines go to TwpkWSHandShakeClient and its checks,
// to the status / length / chunked helpers, and the extensions header to the
// extension negotiation; the body goes to the chunked decoder and to the
// refusal-message reader (raw and decoded).  Errors must be EwpkException
// (the family the handshake raises); checks, besides memory errors:
// - a decoded chunked body is never longer than the body;
// - a refusal message is at most 1024 bytes, trimmed, without control
//   characters, and its end is not in the middle of a UTF-8 sequence when
//   the body is valid UTF-8 without escapes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/exceptions.h"
#include "base/helpers.h"
#include "base/string_list.h"
#include "client/ws_handshake.h"
#include "websocket/ws_extensions.h"

namespace {

[[noreturn]] void Fail(const char* aWhat, const std::string& aDetail) {
  std::fprintf(stderr, "handshake_fuzz: %s\n%s\n", aWhat, aDetail.c_str());
  std::abort();
}

void CheckMessage(const std::string& aBody) {
  const std::string message = wpk::wpkHandshakeErrorMessage(aBody);
  if (message.size() > 1024) Fail("refusal message over 1024 bytes", message);
  for (const char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) Fail("control character in a refusal message", message);
  }
  if (!message.empty() && (message.front() == ' ' || message.back() == ' '))
    Fail("refusal message not trimmed", message);
  if (aBody.find('\\') == std::string::npos && wpk::wpkIsValidUTF8(aBody) &&
      !wpk::wpkIsValidUTF8(message))
    Fail("refusal message cut inside a character", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string input(reinterpret_cast<const char*>(aData), aSize);
  const size_t blank = input.find("\r\n\r\n");
  const std::string head = input.substr(0, blank);
  const std::string body = blank == std::string::npos ? std::string() : input.substr(blank + 4);

  wpk::TwpkStringList lines;
  for (size_t start = 0; start <= head.size();) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    lines.Add(head.substr(start, end - start));
    start = end + 2;
  }

  (void)wpk::wpkHandshakeStatusCode(lines);
  (void)wpk::wpkHandshakeContentLength(lines);
  (void)wpk::wpkHandshakeChunked(lines);
  try {
    const wpk::TwpkWSHandShakeClient answer(lines);
    for (const bool canRedirect : {false, true}) {
      try {
        (void)answer.Check("dGhlIHNhbXBsZSBub25jZQ==", canRedirect ? "chat, superchat" : "",
                           canRedirect);
      } catch (const wpk::EwpkException&) {
      }
    }
    wpk::TwpkWSExtensions extensions;
    extensions.SetMode(wpk::appClient);
    extensions.PerMessage_Deflate().SetEnabled(true);
    extensions.DeflateFrame().SetEnabled(true);
    try {
      extensions.DecodeExtensions(answer.Extensions());
    } catch (const wpk::EwpkException&) {
    }
    try {
      wpk::wpkCheckWSProtocol("chat, superchat", answer.Protocols());
    } catch (const wpk::EwpkException&) {
    }
  } catch (const wpk::EwpkException&) {
  }

  bool complete = false;
  const std::string decoded = wpk::wpkDecodeChunkedBody(body, &complete);
  if (decoded.size() > body.size()) Fail("decoded body longer than the body", body);
  CheckMessage(body);
  CheckMessage(decoded);
  return 0;
}
