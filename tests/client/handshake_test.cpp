// The opening handshake as text: the request lines and bytes, the checks of
// the server's answer, and the removal of credential lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/helpers.h"
#include "client/ws_client_options.h"
#include "client/ws_handshake.h"
#include "websocket/ws_exception.h"

namespace wpk {
namespace {

// The sample key of RFC 6455 section 1.3 and its accept value.
const char* const kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const char* const kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::vector<std::string> Lines(const TwpkStringList& aList) { return aList.Items(); }

TEST(HandshakeRequest, AcceptKeyOfTheSampleKey) { EXPECT_EQ(wpkGetWSAcceptKey(kKey), kAccept); }

struct TRequestCase {
  const char* Name;
  TwpkWSHandshakeRequest Request;
  std::string Expected;
};

TEST(HandshakeRequest, ExactBytes) {
  TwpkWSHandshakeRequest plain;
  plain.Host = "example.com";
  plain.Port = 80;
  plain.Key = kKey;

  TwpkWSHandshakeRequest full = plain;
  full.Parameters = "/chat?room=1";
  full.Port = 8443;
  full.Origin = "https://origin.test";
  full.Protocol = "chat,superchat";

  TwpkWSHandshakeRequest tlsPortWithoutTLS = plain;
  tlsPortWithoutTLS.Port = 443;

  TwpkWSHandshakeRequest ipv6 = plain;
  ipv6.Host = "::1";
  ipv6.Port = 9001;

  const std::vector<TRequestCase> cases = {
      {"defaults", plain,
       "GET / HTTP/1.1\r\nHost: example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: example.com\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n"},
      {"origin, protocols, other port", full,
       "GET /chat?room=1 HTTP/1.1\r\nHost: example.com:8443\r\nUpgrade: websocket\r\n"
       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Origin: https://origin.test\r\nSec-WebSocket-Protocol: chat,superchat\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n"},
      {"port 443 never in Host", tlsPortWithoutTLS,
       "GET / HTTP/1.1\r\nHost: example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: example.com\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n"},
      {"IPv6 literal", ipv6,
       "GET / HTTP/1.1\r\nHost: [::1]:9001\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: ::1\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n"},
  };
  for (const auto& c : cases) {
    TwpkStringList lines;
    wpkBuildHandshakeRequest(c.Request, lines);
    EXPECT_EQ(wpkHandshakeRequestText(lines), c.Expected) << c.Name;
  }
}

TEST(HandshakeRequest, ParametersWithoutSlashAndExtraLinesAfterVersion) {
  TwpkWSOptionsClient options;
  options.SetParameters("v1/realtime?intent=transcription");
  TwpkWSHandshakeRequest request;
  request.Parameters = options.Parameters();
  request.Host = "h";
  request.Key = kKey;
  TwpkStringList lines;
  wpkBuildHandshakeRequest(request, lines);
  // What an OnHandshake handler adds goes after the fixed lines.
  lines.Add("OpenAI-Beta: realtime=v1");
  EXPECT_EQ(lines.Strings(0), "GET /v1/realtime?intent=transcription HTTP/1.1");
  EXPECT_EQ(options.Parameters(), "/v1/realtime?intent=transcription");
  EXPECT_EQ(lines.Strings(lines.Count() - 2), "Sec-WebSocket-Version: 13");
  EXPECT_EQ(lines.Strings(lines.Count() - 1), "OpenAI-Beta: realtime=v1");
  TwpkWSOptionsClient empty;
  EXPECT_EQ(empty.Parameters(), "/");
}

TEST(HandshakeRequest, AuthorizationLinesOnlyWhenAuthenticationIsEnabled) {
  TwpkWSAuthenticationClient_Options auth;
  auth.SetUser("user");
  auth.SetPassword("test-pass");
  auth.Basic().SetEnabled(true);
  auth.Token().SetEnabled(true);
  auth.Token().SetAuthToken("test-key-123");
  TwpkWSHandshakeRequest request;
  request.Host = "h";
  request.Key = kKey;
  request.Authentication = &auth;
  TwpkStringList lines;
  wpkBuildHandshakeRequest(request, lines);
  EXPECT_EQ(lines.IndexOf("Authorization: Basic " + wpkEncodeBase64("user:test-pass")), -1);
  auth.SetEnabled(true);
  wpkBuildHandshakeRequest(request, lines);
  const int basic = lines.IndexOf("Authorization: Basic dXNlcjp0ZXN0LXBhc3M=");
  const int token = lines.IndexOf("Authorization: Bearer test-key-123");
  ASSERT_GE(basic, 0);
  EXPECT_EQ(token, basic + 1);
  EXPECT_EQ(lines.Strings(lines.Count() - 1), "Sec-WebSocket-Version: 13");
}

TEST(HandshakeRequest, NonASCIIGoesOutAsQuestionMarks) {
  TwpkStringList lines;
  lines.Add("X-Name: caf\xC3\xA9 \xE2\x82\xAC!");
  EXPECT_EQ(wpkHandshakeRequestText(lines), "X-Name: caf? ?!\r\n\r\n");
}

// ---- The answer ----

TwpkStringList Answer(std::initializer_list<std::string> aLines) {
  TwpkStringList list;
  for (const auto& l : aLines) list.Add(l);
  return list;
}

std::string CheckError(const TwpkStringList& aAnswer, const std::string& aOffered = "",
                       bool aCanRedirect = false) {
  try {
    TwpkWSHandShakeClient handshake(aAnswer);
    handshake.Check(kKey, aOffered, aCanRedirect);
  } catch (const std::exception& E) {
    return E.what();
  }
  return "";
}

TEST(HandshakeResponse, AcceptedAnswers) {
  const TwpkStringList ok =
      Answer({"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
              std::string("Sec-WebSocket-Accept: ") + kAccept});
  TwpkWSHandShakeClient handshake(ok);
  EXPECT_EQ(handshake.Check(kKey, "", false), "");
  EXPECT_EQ(handshake.Accept(), kAccept);
  // Lower-case names, and no Upgrade/Connection lines at all.
  EXPECT_EQ(
      CheckError(Answer({"HTTP/1.1 101 Switching Protocols", "upgrade: websocket",
                         "connection: upgrade", std::string("sec-websocket-accept: ") + kAccept})),
      "");
  EXPECT_EQ(
      CheckError(Answer({"HTTP/1.1 101 OK", std::string("Sec-WebSocket-Accept: ") + kAccept})), "");
}

TEST(HandshakeResponse, ProtocolAndExtensionsAreTaken) {
  TwpkWSHandShakeClient handshake(
      Answer({"HTTP/1.1 101 Switching Protocols", std::string("Sec-WebSocket-Accept: ") + kAccept,
              "Sec-WebSocket-Protocol: superchat", "Sec-WebSocket-Extensions: first",
              "Sec-WebSocket-Extensions: permessage-deflate"}));
  EXPECT_EQ(handshake.Check(kKey, "chat,SuperChat", false), "");
  EXPECT_EQ(handshake.Protocols(), "superchat");
  // Several extension lines form one list, in their order.
  EXPECT_EQ(handshake.Extensions(), "first, permessage-deflate");
  // The header name in any case, with or without a blank after the colon.
  TwpkWSHandShakeClient lower(
      Answer({"HTTP/1.1 101 Switching Protocols", std::string("Sec-WebSocket-Accept: ") + kAccept,
              "sec-websocket-extensions:permessage-deflate; server_no_context_takeover  "}));
  EXPECT_EQ(lower.Extensions(), "permessage-deflate; server_no_context_takeover");
}

struct TFailure {
  const char* Name;
  TwpkStringList Lines;
  std::string Offered;
  std::string Message;
  bool ProtocolError;  // TwpkWSException rather than the base kind
};

TEST(HandshakeResponse, FailureTexts) {
  const std::string accept = std::string("Sec-WebSocket-Accept: ") + kAccept;
  const std::vector<TFailure> cases = {
      {"wrong accept key",
       Answer({"HTTP/1.1 101 Switching Protocols",
               "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA="}),
       "", "Handshake Error: Invalid Accept Key", true},
      {"accept without blank",
       Answer({"HTTP/1.1 101 Switching Protocols", std::string("Sec-WebSocket-Accept:") + kAccept}),
       "", "Handshake Error: Invalid Accept Key", true},
      {"missing upgrade value",
       Answer({"HTTP/1.1 101 Switching Protocols", "Upgrade: h2c", accept}), "",
       "Error Decoding Header: Upgrade", true},
      {"connection without upgrade",
       Answer({"HTTP/1.1 101 Switching Protocols", "Connection: keep-alive", accept}), "",
       "Error Decoding Header: Upgrade", true},
      {"401 with text", Answer({"HTTP/1.1 401 Unauthorized", "Content-Length: 0"}), "",
       "Error Decoding Header: Switching Protocols [HTTP/1.1 401 Unauthorized]", false},
      {"302 without location", Answer({"HTTP/1.1 302 Found", "Content-Length: 0"}), "",
       "Handshake Error: Invalid Accept Key", true},
      {"protocol nobody offered",
       Answer({"HTTP/1.1 101 Switching Protocols", accept, "Sec-WebSocket-Protocol: chat"}), "",
       "Protocol not supported chat.", true},
      {"no protocol chosen", Answer({"HTTP/1.1 101 Switching Protocols", accept}), "chat",
       "Protocol not supported .", true},
      {"other protocol chosen",
       Answer({"HTTP/1.1 101 Switching Protocols", accept, "Sec-WebSocket-Protocol: mqtt"}),
       "chat, mqtt", "Protocol not supported mqtt.", true},
  };
  for (const auto& c : cases) {
    try {
      TwpkWSHandShakeClient handshake(c.Lines);
      handshake.Check(kKey, c.Offered, false);
      ADD_FAILURE() << c.Name << ": accepted";
    } catch (const TwpkWSException& E) {
      EXPECT_TRUE(c.ProtocolError) << c.Name;
      EXPECT_EQ(std::string(E.what()), c.Message) << c.Name;
    } catch (const EwpkException& E) {
      EXPECT_FALSE(c.ProtocolError) << c.Name;
      EXPECT_EQ(std::string(E.what()), c.Message) << c.Name;
    }
  }
}

TEST(HandshakeResponse, RedirectWithLocation) {
  const TwpkStringList answer =
      Answer({"HTTP/1.1 302 Found", "Server: x", "Location: wss://other.test:9443/next?a=1",
              "Sec-WebSocket-Accept: ignored"});
  TwpkWSHandShakeClient handshake(answer);
  EXPECT_TRUE(handshake.Redirect());
  EXPECT_EQ(handshake.Location(), "wss://other.test:9443/next?a=1");
  EXPECT_EQ(handshake.Accept(), "");  // lines after the location are not read
  // With a handler the location is handed over unchanged, without key check.
  EXPECT_EQ(handshake.Check(kKey, "chat", true), "wss://other.test:9443/next?a=1");
  EXPECT_EQ(CheckError(answer), "Redirect to: wss://other.test:9443/next?a=1");
}

// ---- Credentials ----

TEST(HandshakeCredentials, RemovedByNameIgnoringCase) {
  TwpkStringList lines;
  for (const char* l :
       {"GET / HTTP/1.1", "Authorization: Bearer test-key-123", "Cookie: a=b",
        "authorization : Basic x", "COOKIE:c", "X-Authorization: keep", "Set-Cookie-Like: keep",
        "X-Inject: a\r\nAuthorization: Bearer y", "OpenAI-Beta: realtime=v1"})
    lines.Add(l);
  EXPECT_EQ(wpkRemoveCredentialHeaders(lines), 5);
  EXPECT_EQ(Lines(lines),
            (std::vector<std::string>{"GET / HTTP/1.1", "X-Authorization: keep",
                                      "Set-Cookie-Like: keep", "OpenAI-Beta: realtime=v1"}));
}

TEST(HandshakeCredentials, OriginComparison) {
  EXPECT_FALSE(wpkLeavesOrigin("api.test", 443, true, "API.test", 443, true));
  EXPECT_FALSE(wpkLeavesOrigin("api.test", 80, false, "api.test", 80, true));  // TLS added
  EXPECT_TRUE(wpkLeavesOrigin("api.test", 443, true, "evil.test", 443, true));
  EXPECT_TRUE(wpkLeavesOrigin("api.test", 443, true, "api.test", 8443, true));
  EXPECT_TRUE(wpkLeavesOrigin("api.test", 443, true, "api.test", 443, false));
}

}  // namespace
}  // namespace wpk
