/*
 * Builds the request paths that carry credentials, checks credentials bound for header lines, and
 * parses the session answer and the load balancer's server binding. Each user name, password or
 * session ID is percent-encoded as one path segment before it is joined to a path prefix. The two
 * answer readers write their outputs only on success; a load-balancer answer that does not fit
 * raises EwpkLoadBalancerError with one shared prefix. No state is kept between calls.
 */
#include "client/ws_client_auth.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "base/helpers.h"
#include "client/ws_client_options.h"
#include "json/json.h"

namespace wpk {

namespace {

bool SegmentCharacter(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // The c != 0 test matters: strchr also finds the terminating NUL, so a zero byte would otherwise
  // pass unencoded.
  return c != 0 && std::strchr("-._~!$&'()*+,;=:@", c) != nullptr;
}

std::string TrimBlanks(const std::string& aText) {
  const char* blanks = " \t\r\n";
  const size_t begin = aText.find_first_not_of(blanks);
  // An all-blank text has no begin; otherwise find_last_not_of cannot be npos, so the length is at
  // least 1.
  if (begin == std::string::npos) return std::string();
  return aText.substr(begin, aText.find_last_not_of(blanks) - begin + 1);
}

}  // namespace

std::string wpkEncodePathSegment(const std::string& aText) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(aText.size());
  for (const char ch : aText) {
    // Going through unsigned char keeps bytes above 0x7F non-negative, so c >> 4 and c & 0x0F both
    // index kHex within 0..15.
    const auto c = static_cast<unsigned char>(ch);
    if (SegmentCharacter(c)) {
      out += ch;
    } else {
      // For example "p/w" becomes "p%2Fw", a space becomes "%20", and the byte 0xC3 becomes "%C3".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

bool wpkHasControlCharacters(const std::string& aText) {
  for (const char ch : aText) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string wpkAuthURLPath(const std::string& aUser, const std::string& aPassword) {
  // For example user "bob" and password "a b" give "/wpk/auth/url/bob/a%20b".
  return kwsAuthURLPath + wpkEncodePathSegment(aUser) + "/" + wpkEncodePathSegment(aPassword);
}

std::string wpkAuthSessionRequestPath(const std::string& aUser, const std::string& aPassword) {
  return kwsAuthSessionRequestPath + wpkEncodePathSegment(aUser) + "/" +
         wpkEncodePathSegment(aPassword);
}

std::string wpkAuthSessionPath(const std::string& aID) {
  return kwsAuthSessionPath + wpkEncodePathSegment(aID);
}

void wpkCheckAuthenticationHeaders(const TwpkWSAuthenticationClient_Options& aOptions) {
  if (!aOptions.Enabled()) return;
  if (aOptions.Basic().Enabled()) {
    if (wpkHasControlCharacters(aOptions.User()) || wpkHasControlCharacters(aOptions.Password()))
      throw EwpkAuthenticationError(
          "Basic authentication: the user name or password contains control characters");
    // Basic credentials join user and password with ':', so only the user must be free of it; the
    // password may hold ':'.
    if (aOptions.User().find(':') != std::string::npos)
      throw EwpkAuthenticationError("Basic authentication: the user name must not contain ':'");
  }
  if (aOptions.Token().Enabled() && (wpkHasControlCharacters(aOptions.Token().AuthName()) ||
                                     wpkHasControlCharacters(aOptions.Token().AuthToken())))
    throw EwpkAuthenticationError(
        "Token authentication: the token or its name contains control characters");
}

bool wpkReadSessionAnswer(const std::string& aBody, std::string& aID, std::string& aExtensions,
                          std::string& aProtocols) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final '\n' moves start to aBody.size() and ends the loop, so no empty last line is added;
  // "id\r\next\nproto\n" gives three lines.
  while (start < aBody.size()) {
    size_t end = aBody.find('\n', start);
    if (end == std::string::npos) end = aBody.size();
    std::string line = aBody.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  // Fewer than three lines leaves aID, aExtensions and aProtocols untouched.
  if (lines.size() <= 2) return false;
  aID = lines[0];
  aExtensions = lines[1];
  aProtocols = lines[2];
  return !aID.empty();
}

bool wpkReadLoadBalancerAnswer(const std::string& aBody, std::string& aHost, int32_t& aPort,
                               bool& aTLS) {
  const std::string text = TrimBlanks(aBody);
  if (text.empty()) return false;
  const std::string prefix = "Load balancer answer not usable: ";
  if (text[0] != '{') throw EwpkLoadBalancerError(prefix + "not a JSON object");
  TwpkJSON json;
  try {
    json.Read(text);
  } catch (const EwpkException&) {
    throw EwpkLoadBalancerError(prefix + "not a JSON object");
  }

  const IwpkObjectJSON host = json.GetNode("host");
  if (!host || host->JSONType() != wpkJSONString)
    throw EwpkLoadBalancerError(prefix + "no \"host\" text");
  const std::string hostText = host->Value();
  if (hostText.empty() || wpkHasControlCharacters(hostText) ||
      hostText.find_first_of(" /\\") != std::string::npos)
    throw EwpkLoadBalancerError(prefix + "\"host\" is not a host name");

  const IwpkObjectJSON port = json.GetNode("port");
  if (!port || port->JSONType() != wpkJSONNumber)
    throw EwpkLoadBalancerError(prefix + "no \"port\" number");
  const std::string portText = port->Value();
  int32_t portValue = 0;
  const auto result =
      std::from_chars(portText.data(), portText.data() + portText.size(), portValue);
  // The whole number text must parse: "8443" passes, "8443.5" stops early, and "70000" or "0" are
  // out of range.
  if (result.ec != std::errc() || result.ptr != portText.data() + portText.size() ||
      portValue < 1 || portValue > 65535)
    throw EwpkLoadBalancerError(prefix + "\"port\" is not a port number");

  bool tls = false;
  // A missing "tls" keeps false; a present one must be a JSON boolean.
  if (const IwpkObjectJSON flag = json.GetNode("tls")) {
    if (flag->JSONType() != wpkJSONBoolean)
      throw EwpkLoadBalancerError(prefix + "\"tls\" is not true or false");
    tls = wpkSameText(flag->Value(), "true");
  }
  // Outputs are written only after every check, so a raised error leaves the caller's host, port
  // and TLS as they were.
  aHost = hostText;
  aPort = portValue;
  aTLS = tls;
  return true;
}

}  // namespace wpk
