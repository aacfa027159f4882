// The client side of the WebSocket opening handshake as plain text work:
// the request lines, the parsed answer of the server with its checks, the
// accept key, and the removal of credential lines before a request goes to
// a target other than the one configured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/string_list.h"

namespace wpk {

class TwpkWSAuthenticationClient_Options;
class TwpkWSExtensions;

// The GUID every server appends to the key before hashing.
constexpr const char* kwsAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Base64 of the SHA-1 digest of aKey + kwsAcceptGUID.
std::string wpkGetWSAcceptKey(const std::string& aKey);

// What the request is built from.
struct TwpkWSHandshakeRequest {
  std::string Parameters = "/";  // path and query, beginning with "/"
  std::string Host;
  int32_t Port = 80;
  std::string Key;       // Sec-WebSocket-Key
  std::string Origin;    // empty: the host name
  std::string Protocol;  // offered sub-protocols, comma-separated; empty: none
  const TwpkWSAuthenticationClient_Options* Authentication = nullptr;
  TwpkWSExtensions* Extensions = nullptr;  // adds its offer lines
};

// Replaces aLines with the request lines in their fixed order: request
// line, Host (with the port unless it is 80 or 443), Upgrade, Connection,
// Sec-WebSocket-Key, Origin, Sec-WebSocket-Protocol (when offered), the
// Authorization lines of enabled Basic/Token authentication, the extension
// offers, Sec-WebSocket-Version.  Authorization values that do not fit a
// header line raise EwpkAuthenticationError (wpkCheckAuthenticationHeaders).
void wpkBuildHandshakeRequest(const TwpkWSHandshakeRequest& aRequest, TwpkStringList& aLines);

// The request as written: every line followed by CR LF, then an empty line.
// Text outside 7-bit ASCII goes out as '?' (one per character).
std::string wpkHandshakeRequestText(const TwpkStringList& aLines);

// ---- Credentials and redirects ----

// Removes every entry that carries an "Authorization" or "Cookie" header
// (names compared ignoring case; an entry holding several lines is removed
// when any of them does).  Returns how many entries went.
int wpkRemoveCredentialHeaders(TwpkStringList& aLines);

// True when a connect to aHost:aPort (aTLS) goes to another server than the
// one configured (another host, ignoring case, or another port) or drops TLS.
bool wpkLeavesOrigin(const std::string& aOriginHost, int32_t aOriginPort, bool aOriginTLS,
                     const std::string& aHost, int32_t aPort, bool aTLS);

// ---- The server's answer ----

class TwpkWSHandshake_Base {
public:
  virtual ~TwpkWSHandshake_Base() = default;
  const std::string& Protocols() const { return FProtocols; }
  const std::string& Extensions() const { return FExtensions; }

protected:
  std::string FProtocols;
  std::string FExtensions;
};

// Parses the answer's lines (status line and headers, without the empty
// line) in the constructor.  A status that is neither 3xx nor 101 raises
// EwpkException "Error Decoding Header: Switching Protocols [<status line>]";
// wrong Upgrade or Connection values raise TwpkWSException "Error Decoding
// Header: Upgrade".  Header names are matched ignoring case and need the
// blank after the colon.
class TwpkWSHandShakeClient : public TwpkWSHandshake_Base {
public:
  explicit TwpkWSHandShakeClient(const TwpkStringList& aHeaders);

  bool Redirect() const { return FRedirect; }
  const std::string& Accept() const { return FAccept; }
  const std::string& Location() const { return FLocation; }

  // The checks after parsing, in order.  A redirect with a location returns
  // the location when aCanRedirect (the caller follows it) and otherwise
  // raises "Redirect to: <location>".  Then the accept key must equal the
  // one computed from aKey ("Handshake Error: Invalid Accept Key") and the
  // server's sub-protocol must be one of aOffered (CheckProtocol).  Returns
  // empty when the answer is accepted.
  std::string Check(const std::string& aKey, const std::string& aOffered, bool aCanRedirect) const;

private:
  void ParseStatus(const std::string& aLine);

  bool FRedirect = false;
  std::string FAccept;
  std::string FLocation;
};

// ---- A refused handshake (any status but 101) ----

// At most this much of a refusal's body is read.
constexpr size_t kwsMaxRefusalBody = 64 * 1024;

// The status code of the answer's status line ("HTTP/1.1 401 ..." -> 401);
// 0 when there is no status line or no code.
int wpkHandshakeStatusCode(const TwpkStringList& aHeaders);
// The "Content-Length" value; -1 when absent or not a number.
int64_t wpkHandshakeContentLength(const TwpkStringList& aHeaders);
// Whether "Transfer-Encoding" names chunked.
bool wpkHandshakeChunked(const TwpkStringList& aHeaders);
// The data of a chunked body, as far as it is well formed; aComplete tells
// whether the last (empty) chunk was seen.
std::string wpkDecodeChunkedBody(const std::string& aBody, bool* aComplete = nullptr);
// The service's message in a refusal body: JSON {"error":{"message":M}},
// {"error":"M"} or {"message":M}; empty for anything else (no JSON, other
// shapes, an empty message).  Control characters become blanks and the
// text is cut to at most 1024 bytes (at a character boundary).
std::string wpkHandshakeErrorMessage(const std::string& aBody);

// Raises TwpkWSException "Protocol not supported <chosen>." when either list
// is not empty and aChosen is not among the comma-separated aOffered
// (ignoring case).
void wpkCheckWSProtocol(const std::string& aOffered, const std::string& aChosen);

}  // namespace wpk
