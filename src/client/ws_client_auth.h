// Text work of client authentication and of the load-balancer lookup: the
// request paths that carry credentials, the checks that keep credentials
// from breaking the request, and the readers of the session answer and of
// the load balancer's server binding.  No sockets here.
#pragma once

#include <cstdint>
#include <string>

#include "base/exceptions.h"

namespace wpk {

class TwpkWSAuthenticationClient_Options;

// Credentials or tokens that cannot go into a request as they are.  The
// message never contains the value itself.
WPK_DECLARE_EXCEPTION(EwpkAuthenticationError, EwpkException);
// A load-balancer answer that names no usable server.
WPK_DECLARE_EXCEPTION(EwpkLoadBalancerError, EwpkException);

// Path prefixes of URL and session authentication.
constexpr const char* kwsAuthURLPath = "/wpk/auth/url/";
constexpr const char* kwsAuthSessionPath = "/wpk/auth/session/";
constexpr const char* kwsAuthSessionRequestPath = "/wpk/req/auth/session/";
// The path the load balancer answers on.
constexpr const char* kwsLoadBalancerPath = "/ikx@hl@fqgbhs@cgj@ynjbokz";

// aText as one path segment: characters that RFC 3986 allows in a segment
// (letters, digits, "-._~!$&'()*+,;=:@") stay, every other byte (among
// them "/", "?", "#", "%", blanks, control characters and the bytes of
// non-ASCII text) becomes %XX.  So a user name or password can neither
// break the request line nor add path segments, and a server that decodes
// the segment gets the text back unchanged.
std::string wpkEncodePathSegment(const std::string& aText);

// Whether aText holds a control character (below 0x20, or 0x7F).
bool wpkHasControlCharacters(const std::string& aText);

// "/wpk/auth/url/<user>/<password>", both encoded as path segments.
std::string wpkAuthURLPath(const std::string& aUser, const std::string& aPassword);
// "/wpk/req/auth/session/<user>/<password>", both encoded as path segments.
std::string wpkAuthSessionRequestPath(const std::string& aUser, const std::string& aPassword);
// "/wpk/auth/session/<id>", the ID encoded as a path segment (it comes from
// the server and is not trusted to be one).
std::string wpkAuthSessionPath(const std::string& aID);

// The header values that the request will carry must be fit for a header
// line: with Basic enabled, no control characters in User or Password and
// no ":" in User (RFC 7617); with Token enabled, no control characters in
// AuthName or AuthToken.  Raises EwpkAuthenticationError otherwise.
// Nothing is checked while authentication is off.
void wpkCheckAuthenticationHeaders(const TwpkWSAuthenticationClient_Options& aOptions);

// The session answer: lines separated by LF (a CR before it is dropped; a
// final line break does not start another line).  With three lines or more
// the first is the session ID, the second the extensions, the third the
// protocols, and the result is true when the ID is not empty.  With fewer
// lines the result is false and the outputs stay as they were.
bool wpkReadSessionAnswer(const std::string& aBody, std::string& aID, std::string& aExtensions,
                          std::string& aProtocols);

// The load balancer's server binding, a JSON object:
//   {"host": "ws1.example.com", "port": 8443, "tls": true}
// "host" (a host name or address, no blanks, "/", "\" or control
// characters) and "port" (1..65535) are required, "tls" (true or false) is
// optional and false when missing.  An empty (or blank) answer means the
// balancer has no binding to give: the result is false and nothing is
// changed.  Anything else that does not fit raises EwpkLoadBalancerError.
bool wpkReadLoadBalancerAnswer(const std::string& aBody, std::string& aHost, int32_t& aPort,
                               bool& aTLS);

}  // namespace wpk
