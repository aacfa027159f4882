// The byte exchanges that open a tunnel through a proxy: HTTP CONNECT,
// SOCKS 4, SOCKS 4A and SOCKS 5 (RFC 1928, with the user name and password
// method of RFC 1929).  They know nothing of sockets: they talk to the proxy
// through a TIdProxyChannel, which the I/O handler provides on a real
// connection and the tests provide over byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/streams.h"
#include "transport/id_exceptions.h"
#include "transport/io_handler.h"

namespace wpk {

// ---- Errors ----

// The proxy's HTTP answer was neither 200 nor a 407 that could be answered;
// the message is the status line without its first word ("407 Proxy
// Authentication Required").
WPK_DECLARE_EXCEPTION(EIdHttpProxyError, EIdException);
// A line of the proxy's answer was longer than the line limit.
WPK_DECLARE_EXCEPTION(EIdReadLnMaxLineLengthExceeded, EIdException);
WPK_DECLARE_EXCEPTION(EIdTransparentProxyUDPNotSupported, EIdException);
WPK_DECLARE_EXCEPTION(EIdTransparentProxyCantBind, EIdException);

WPK_DECLARE_EXCEPTION(EIdSocksError, EIdException);
WPK_DECLARE_EXCEPTION(EIdSocksRequestFailed, EIdSocksError);
WPK_DECLARE_EXCEPTION(EIdSocksRequestServerFailed, EIdSocksError);
WPK_DECLARE_EXCEPTION(EIdSocksRequestIdentFailed, EIdSocksError);
WPK_DECLARE_EXCEPTION(EIdSocksUnknownError, EIdSocksError);
WPK_DECLARE_EXCEPTION(EIdSocksServerRespondError, EIdSocksError);
WPK_DECLARE_EXCEPTION(EIdSocksAuthMethodError, EIdSocksError);
WPK_DECLARE_EXCEPTION(EIdSocksAuthError, EIdSocksError);
WPK_DECLARE_EXCEPTION(EIdSocksServerGeneralError, EIdSocksError);
WPK_DECLARE_EXCEPTION(EIdSocksServerPermissionError, EIdSocksError);
WPK_DECLARE_EXCEPTION(EIdSocksServerNetUnreachableError, EIdSocksError);
WPK_DECLARE_EXCEPTION(EIdSocksServerHostUnreachableError, EIdSocksError);
WPK_DECLARE_EXCEPTION(EIdSocksServerConnectionRefusedError, EIdSocksError);
WPK_DECLARE_EXCEPTION(EIdSocksServerTTLExpiredError, EIdSocksError);
WPK_DECLARE_EXCEPTION(EIdSocksServerCommandError, EIdSocksError);
WPK_DECLARE_EXCEPTION(EIdSocksServerAddressError, EIdSocksError);
// A request that the protocol cannot carry (a SOCKS 5 host name, user name
// or password over 255 bytes, a SOCKS 4 target that is no IPv4 address) or
// a reply that cannot be read (an unknown bound address type).
WPK_DECLARE_EXCEPTION(EIdSocksRequestError, EIdSocksError);

// ---- The channel to the proxy ----

class TIdProxyChannel {
public:
  virtual ~TIdProxyChannel() = default;
  // One write of the whole buffer; aSecrets marks credentials in it (the
  // traffic log hides them).
  virtual void Write(const TBytes& aData, const std::vector<TIdSecretRange>& aSecrets = {}) = 0;
  // Exactly aCount bytes; raises when they do not come in time
  // (EIdReadTimeout) or the proxy closes (EIdConnClosedGracefully).
  virtual TBytes ReadBytes(size_t aCount) = 0;
  // One line without its LF (and a CR before it); a line longer than
  // aMaxLength raises EIdReadLnMaxLineLengthExceeded "Max line length
  // exceeded.".  Time-out and close as for ReadBytes.
  virtual std::string ReadLn(size_t aMaxLength) = 0;
  // Closes the connection to the proxy and opens a new one (the HTTP retry
  // with credentials after "407" with "Connection: close").
  virtual void Reconnect() = 0;
};

// ---- Text on the wire ----

// ASCII: every UTF-16 code unit of the (UTF-8) text above 0x7F becomes "?".
std::string wpkProxyAscii(const std::string& aText);
// 8-bit: a code unit below 0x100 becomes that byte, any other "?".
std::string wpkProxyLatin1(const std::string& aText);

// ---- HTTP CONNECT ----

struct TIdHttpProxyRequest {
  std::string Host;  // the target, as the TCP client holds it
  uint16_t Port = 0;
  std::string Username;
  std::string Password;
};

constexpr size_t IdMaxProxyLineLength = 16384;

// The request: "CONNECT host:port HTTP/1.0", with aWithCredentials the
// "Proxy-Authorization: Basic ..." line, and the empty line.  aSecret (when
// given) receives where the Base64 credentials are.
std::string wpkHttpConnectRequest(const TIdHttpProxyRequest& aRequest, bool aWithCredentials,
                                  TIdSecretRange* aSecret = nullptr);

// The exchange.  Credentials go out only after a 407 answer (and only when
// a user name or password is set): over the same connection, after the
// 407's body has been read, or over a new one when the proxy says
// "Proxy-Connection: close" (or "Connection: close").  An empty status line
// counts as success, as does a status code that is not a number.  Any other
// code than 200 raises EIdHttpProxyError.
void wpkHttpProxyExchange(TIdProxyChannel& aChannel, const TIdHttpProxyRequest& aRequest,
                          bool aWithCredentials = false);

// ---- SOCKS ----

enum TSocksVersion : uint8_t { svNoSocks, svSocks4, svSocks4A, svSocks5 };
enum TSocksAuthentication : uint8_t { saNoAuthentication, saUsernamePassword };

struct TIdSocksRequest {
  TSocksVersion Version = svSocks5;
  TSocksAuthentication Authentication = saNoAuthentication;
  std::string Host;  // the target: a name or an address literal
  uint16_t Port = 0;
  std::string Username;
  std::string Password;
};

// SOCKS 4 needs the target's IPv4 address, looked up on this side: the
// resolver returns the dotted form (it raises when the name is not found).
using TIdSocksResolver = std::function<std::string(const std::string& aHost)>;

// The SOCKS 4 / 4A connect request (one write).
TBytes wpkSocks4Request(const TIdSocksRequest& aRequest, const TIdSocksResolver& aResolve);
// The SOCKS 4 / 4A exchange: the request, then the 8-byte reply.
void wpkSocks4Exchange(TIdProxyChannel& aChannel, const TIdSocksRequest& aRequest,
                       const TIdSocksResolver& aResolve);

// The SOCKS 5 connect request (after the method negotiation): address type
// 1 (IPv4 literal), 4 (IPv6 literal) or 3 (a name, not resolved here).
TBytes wpkSocks5ConnectRequest(const TIdSocksRequest& aRequest);
// The SOCKS 5 exchange: method selection, the user name and password
// sub-negotiation when asked for, the connect request and the whole reply
// (its bound address read by type, so that nothing of it is left).  Read
// failures become EIdSocksServerRespondError "Socks server did not
// respond." (a connect time-out or cancel passes unchanged).
void wpkSocks5Exchange(TIdProxyChannel& aChannel, const TIdSocksRequest& aRequest);

// The exchange of aRequest.Version (nothing for svNoSocks).
void wpkSocksExchange(TIdProxyChannel& aChannel, const TIdSocksRequest& aRequest,
                      const TIdSocksResolver& aResolve);

}  // namespace wpk
