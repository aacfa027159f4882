// Proxy settings in their everyday forms: the tunnel object an I/O handler
// needs for the client's Proxy options, proxy URLs ("socks5://user:pass@
// host:1080"), and the conventional environment variables (https_proxy,
// http_proxy, all_proxy, no_proxy).  The URL and environment helpers are
// pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/ws_client_options.h"
#include "transport/io_handler_stack.h"

namespace wpk {

// The tunnel object for aOptions (an HTTP tunnel or SOCKS settings), reusing
// aTunnel when it is of the right kind; nullptr when the proxy is not
// enabled.  A port outside 0 to 65535 raises EwpkRangeError.
TIdCustomTransparentProxy* wpkPrepareTransparentProxy(
    const TwpkSocketProxy_Options& aOptions, std::unique_ptr<TIdCustomTransparentProxy>& aTunnel);

// Lets aHandler reach its target through the proxy of aOptions (or
// directly when it is not enabled).  aTunnel owns the tunnel object and must
// outlive the handler's connects; it is reused between calls.  Raises
// EwpkRangeError for a bad port and EwpkException when the handler is not a
// socket handler.  For any TCP connection of the library that should go
// through the client's Proxy (load balancer, session requests).
void wpkApplyProxy(TIdIOHandler& aHandler, const TwpkSocketProxy_Options& aOptions,
                   std::unique_ptr<TIdCustomTransparentProxy>& aTunnel);

// Reads a proxy URL into aOptions (which it enables):
//   http://[user[:password]@]host[:port][/]     (port 80 when missing)
//   socks4://host[:port]   socks4a://host[:port]
//   socks5://[user[:password]@]host[:port]      (port 1080 when missing)
// "socks5h" means socks5 (names are always resolved by the proxy), a URL
// without a scheme is an HTTP proxy, and user and password are
// percent-decoded.  A bad URL raises EwpkConvertError naming the URL
// without its password.
void wpkParseProxyURL(const std::string& aURL, TwpkSocketProxy_Options& aOptions);
// The URL of aOptions with the password shown as "****" (for messages and
// logs); empty when the proxy is not enabled.
std::string wpkProxyDisplayText(const TwpkSocketProxy_Options& aOptions);
// aURL with the password of its user part replaced by "****".
std::string wpkHideProxyPassword(const std::string& aURL);

// A look-up of an environment variable (nullptr or "" when not set).
using TwpkGetEnv = std::function<const char*(const char* aName)>;
// The process environment.
const char* wpkGetEnv(const char* aName);

// Whether a no_proxy list excludes aHost:aPort: a comma (or blank)
// separated list of "*" (everything), host names and addresses, each
// optionally with ":port"; a name matches itself and every name ending in
// "." + name; a leading "." or "*." is ignored.  Matching ignores case.
bool wpkNoProxyMatches(const std::string& aNoProxy, const std::string& aHost, int32_t aPort);

// The proxy URL the environment gives for a connection to aHost:aPort:
// https_proxy / HTTPS_PROXY for TLS, http_proxy for plain connections, then
// all_proxy / ALL_PROXY; empty when none is set or no_proxy / NO_PROXY
// excludes the target.
std::string wpkProxyFromEnvironment(bool aTLS, const std::string& aHost, int32_t aPort,
                                    const TwpkGetEnv& aGetEnv = wpkGetEnv);

}  // namespace wpk
