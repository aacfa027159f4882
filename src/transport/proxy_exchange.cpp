/*
 * Builds and runs the byte exchanges that open a tunnel through an HTTP or SOCKS proxy, talking
 * only through a TIdProxyChannel. The HTTP path writes a CONNECT request and reads the status line
 * and headers into a THttpAnswer. It then skips any body and, after a 407, repeats itself once
 * with Basic credentials on the same or a reconnected channel. The SOCKS paths build each request
 * in full before writing, read fixed-size replies and map their status bytes to exceptions, and
 * wpkSocksExchange picks the SOCKS 4/4A or 5 path from the request's version.
 */
#include "transport/proxy_exchange.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/helpers.h"

namespace wpk {

namespace {

// Strips leading and trailing whitespace; the unsigned char cast keeps std::isspace defined for
// bytes above 0x7F.
std::string Trim(const std::string& aText) {
  size_t first = 0, last = aText.size();
  while (first < last && std::isspace(static_cast<unsigned char>(aText[first]))) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(aText[last - 1]))) --last;
  return aText.substr(first, last - first);
}

// Each UTF-16 code unit of the text: up to aLimit as itself, above as "?".
std::string NarrowText(const std::string& aText, char16_t aLimit) {
  std::string out;
  // Works per UTF-16 unit, so a character outside the BMP gives two units and so two "?"; "é"
  // (0xE9) stays one byte with limit 0xFF but becomes "?" with 0x7F.
  for (char16_t unit : wpkUTF8ToUTF16(aText))
    out += unit <= aLimit ? static_cast<char>(static_cast<uint8_t>(unit)) : '?';
  return out;
}

void AppendText(TBytes& aOut, const std::string& aText) {
  aOut.insert(aOut.end(), aText.begin(), aText.end());
}

// Network byte order: port 443 (0x01BB) appends 0x01 then 0xBB.
void AppendPort(TBytes& aOut, uint16_t aPort) {
  aOut.push_back(static_cast<uint8_t>(aPort >> 8));
  aOut.push_back(static_cast<uint8_t>(aPort & 0xFF));
}

// Lets an IPv6 literal written as "[::1]" parse; a lone bracket or a shorter text comes back
// unchanged.
std::string StripBrackets(const std::string& aHost) {
  if (aHost.size() >= 2 && aHost.front() == '[' && aHost.back() == ']')
    return aHost.substr(1, aHost.size() - 2);
  return aHost;
}

// inet_pton returns 1 only for a well-formed literal, so a host name gives false here and in
// ParseIPv6.
bool ParseIPv4(const std::string& aText, uint8_t aAddress[4]) {
  return inet_pton(AF_INET, aText.c_str(), aAddress) == 1;
}

bool ParseIPv6(const std::string& aText, uint8_t aAddress[16]) {
  return inet_pton(AF_INET6, StripBrackets(aText).c_str(), aAddress) == 1;
}

// ---- HTTP answer ----

struct THttpAnswer {
  std::string StatusLine;
  std::vector<std::pair<std::string, std::string>> Headers;

  std::string Header(const std::string& aName) const {
    for (const auto& header : Headers)
      if (wpkSameText(header.first, aName)) return header.second;
    return std::string();
  }
  // -1 means no usable length: a missing header, text with anything after the number ("12abc") or
  // a value stoll rejects all end here, while a negative number passes through and the caller then
  // skips nothing.
  int64_t ContentLength() const {
    const std::string value = Header("Content-Length");
    if (value.empty()) return -1;
    try {
      size_t used = 0;
      const long long n = std::stoll(value, &used);
      return used == value.size() ? n : -1;
    } catch (...) {
      return -1;
    }
  }
  // The status line without its first word.
  std::string Reason() const {
    const size_t space = StatusLine.find(' ');
    return space == std::string::npos ? std::string() : StatusLine.substr(space + 1);
  }
  // The status code; a code that is not a number counts as 200.
  int Code() const {
    // For "HTTP/1.1 407 Proxy Authentication Required", Reason() is "407 Proxy Authentication
    // Required" and its first word "407" is the code.
    const std::string rest = Reason();
    const std::string code = Trim(rest.substr(0, rest.find(' ')));
    // Allowing at most nine digits keeps std::stoi from overflowing int.
    if (code.empty() || code.size() > 9 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return 200;
    return std::stoi(code);
  }
};

void ReadHeaders(TIdProxyChannel& aChannel, THttpAnswer& aAnswer) {
  for (;;) {
    const std::string line = aChannel.ReadLn(IdMaxProxyLineLength);
    // The blank line after the headers ends the loop; ReadLn has already dropped the CR LF.
    if (line.empty()) return;
    // A line starting with a space or tab continues the previous header and is joined to its value
    // by one space.
    if ((line[0] == ' ' || line[0] == '\t') && !aAnswer.Headers.empty()) {
      std::string& value = aAnswer.Headers.back().second;
      const std::string more = Trim(line);
      value = value.empty() ? more : value + " " + more;
      continue;
    }
    const size_t colon = line.find(':');
    // A line without a colon is kept as a name with an empty value rather than rejected.
    if (colon == std::string::npos) {
      aAnswer.Headers.emplace_back(Trim(line), std::string());
    } else {
      aAnswer.Headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
  }
}

void SkipBody(TIdProxyChannel& aChannel, int64_t aLength) {
  // Reads at most 64 KiB at a time, so a length of 150000 is read as 65536, 65536 and 18928 bytes.
  constexpr int64_t kChunk = 65536;
  while (aLength > 0) {
    const int64_t part = std::min(aLength, kChunk);
    aChannel.ReadBytes(static_cast<size_t>(part));
    aLength -= part;
  }
}

// ---- SOCKS 5 reads: a failure is the server's silence ----

TBytes Socks5Read(TIdProxyChannel& aChannel, size_t aCount) {
  try {
    return aChannel.ReadBytes(aCount);
  } catch (const EIdConnectTimeout&) {
    throw;  // the whole connect ran out of time
  } catch (const EIdConnectAborted&) {
    throw;
  } catch (const EIdException&) {
    throw EIdSocksServerRespondError("Socks server did not respond.");
  }
}

// Maps the status byte of the SOCKS 5 reply; 0 (success) never arrives here because the caller
// checks it first.
void RaiseSocks5Reply(uint8_t aCode) {
  switch (aCode) {
    case 1: throw EIdSocksServerGeneralError("General SOCKS server failure.");
    case 2: throw EIdSocksServerPermissionError("Connection not allowed by ruleset.");
    case 3: throw EIdSocksServerNetUnreachableError("Network unreachable.");
    case 4: throw EIdSocksServerHostUnreachableError("Host unreachable.");
    case 5: throw EIdSocksServerConnectionRefusedError("Connection refused.");
    case 6: throw EIdSocksServerTTLExpiredError("TTL expired.");
    case 7: throw EIdSocksServerCommandError("Command not supported.");
    case 8: throw EIdSocksServerAddressError("Address type not supported.");
    default: throw EIdSocksUnknownError("Unknown socks error.");
  }
}

// A length-prefixed SOCKS 5 field (at most 255 bytes).
void AppendSocks5Field(TBytes& aOut, const std::string& aText, const char* aWhat) {
  // The length goes out in one byte, so 256 bytes or more cannot be encoded.
  if (aText.size() > 255)
    throw EIdSocksRequestError(std::string("The socks ") + aWhat + " is longer than 255 bytes.");
  aOut.push_back(static_cast<uint8_t>(aText.size()));
  AppendText(aOut, aText);
}

}  // namespace

std::string wpkProxyAscii(const std::string& aText) { return NarrowText(aText, 0x7F); }

std::string wpkProxyLatin1(const std::string& aText) { return NarrowText(aText, 0xFF); }

// ------------------------------------------------------------------ HTTP

std::string wpkHttpConnectRequest(const TIdHttpProxyRequest& aRequest, bool aWithCredentials,
                                  TIdSecretRange* aSecret) {
  // Host "example.org" with port 443 gives "CONNECT example.org:443 HTTP/1.0\r\n"; non-ASCII in
  // the host becomes "?".
  std::string text =
      "CONNECT " + wpkProxyAscii(aRequest.Host) + ":" + std::to_string(aRequest.Port) + " HTTP/1.0\r\n";
  if (aWithCredentials) {
    text += "Proxy-Authorization: Basic ";
    const std::string plain = wpkProxyLatin1(aRequest.Username + ":" + aRequest.Password);
    // Basic credentials are the Base64 of "user:password" in 8-bit form.
    const std::string credentials = wpkEncodeBase64Bytes(plain.data(), plain.size());
    // The offset is taken before the credentials are appended, so the range covers exactly the
    // Base64 text, not the header name or the CR LF.
    if (aSecret) *aSecret = {text.size(), credentials.size()};
    text += credentials + "\r\n";
  }
  return text + "\r\n";
}

void wpkHttpProxyExchange(TIdProxyChannel& aChannel, const TIdHttpProxyRequest& aRequest,
                          bool aWithCredentials) {
  TIdSecretRange secret;
  const std::string request = wpkHttpConnectRequest(aRequest, aWithCredentials, &secret);
  std::vector<TIdSecretRange> secrets;
  // A range is passed only when credentials were actually written.
  if (aWithCredentials) secrets.push_back(secret);
  aChannel.Write(TBytes(request.begin(), request.end()), secrets);

  THttpAnswer answer;
  answer.StatusLine = aChannel.ReadLn(IdMaxProxyLineLength);
  if (answer.StatusLine.empty()) return;  // taken as an open tunnel
  ReadHeaders(aChannel, answer);
  const int64_t length = answer.ContentLength();
  // The body of the answer is read off so that a retry on the same connection starts at the next
  // status line.
  if (length > 0) SkipBody(aChannel, length);

  const int code = answer.Code();
  // Only the first pass can retry: the recursive calls pass true, so a second 407 falls through to
  // the error below.
  if (code == 407 && !aWithCredentials && (!aRequest.Username.empty() || !aRequest.Password.empty())) {
    const bool close = wpkSameText(answer.Header("Proxy-Connection"), "close") ||
                       wpkSameText(answer.Header("Connection"), "close");
    if (!close) {
      try {
        wpkHttpProxyExchange(aChannel, aRequest, true);
        return;
      } catch (const EIdConnClosedGracefully&) {
        // the proxy closed after its 407 without saying so: a new connection
      } catch (const EIdSocketError&) {
      }
    }
    // Reached when the proxy announced close or the same-connection retry failed with a close or
    // socket error.
    aChannel.Reconnect();
    wpkHttpProxyExchange(aChannel, aRequest, true);
    return;
  }
  // Any code other than 200, a second 407 included, raises with the status text after the first
  // word.
  if (code != 200) throw EIdHttpProxyError(answer.Reason());
}

// ----------------------------------------------------------------- SOCKS

TBytes wpkSocks4Request(const TIdSocksRequest& aRequest, const TIdSocksResolver& aResolve) {
  // Version 4 and command 1 (connect), then the port.
  TBytes out{0x04, 0x01};
  AppendPort(out, aRequest.Port);
  uint8_t address[4] = {0, 0, 0, 1};
  if (aRequest.Version != svSocks4A) {
    // A literal IPv4 host is used as it is; anything else goes through the resolver, whose answer
    // must itself be an IPv4 literal.
    const std::string resolved = ParseIPv4(aRequest.Host, address) ? aRequest.Host : aResolve(aRequest.Host);
    if (!ParseIPv4(resolved, address))
      throw EIdSocksRequestError("SOCKS 4 needs an IPv4 address for " + aRequest.Host + ".");
  }
  out.insert(out.end(), address, address + 4);
  AppendText(out, wpkProxyAscii(aRequest.Username));
  // Every text field of the request ends with a NUL byte.
  out.push_back(0);
  if (aRequest.Version == svSocks4A) {
    AppendText(out, wpkProxyAscii(aRequest.Host));
    out.push_back(0);
  }
  return out;
}

void wpkSocks4Exchange(TIdProxyChannel& aChannel, const TIdSocksRequest& aRequest,
                       const TIdSocksResolver& aResolve) {
  aChannel.Write(wpkSocks4Request(aRequest, aResolve));
  // The reply is 8 bytes; only its second byte, the status, is checked, and 90 means granted.
  const TBytes reply = aChannel.ReadBytes(8);
  switch (reply[1]) {
    case 90: return;
    case 91: throw EIdSocksRequestFailed("Request rejected or failed.");
    case 92:
      throw EIdSocksRequestServerFailed("Request rejected because SOCKS server cannot connect.");
    case 93:
      throw EIdSocksRequestIdentFailed(
          "Request rejected because the client program and identd report different user-ids.");
    default: throw EIdSocksUnknownError("Unknown socks error.");
  }
}

TBytes wpkSocks5ConnectRequest(const TIdSocksRequest& aRequest) {
  // Version 5, command 1 (connect) and reserved 0, then the address type and the address.
  TBytes out{0x05, 0x01, 0x00};
  uint8_t v4[4];
  uint8_t v6[16];
  if (ParseIPv4(aRequest.Host, v4)) {
    out.push_back(0x01);
    out.insert(out.end(), v4, v4 + 4);
  } else if (ParseIPv6(aRequest.Host, v6)) {
    out.push_back(0x04);
    out.insert(out.end(), v6, v6 + 16);
  } else {
    out.push_back(0x03);
    // A name goes out length-prefixed for the proxy to resolve.
    AppendSocks5Field(out, wpkProxyAscii(aRequest.Host), "host name");
  }
  AppendPort(out, aRequest.Port);
  return out;
}

void wpkSocks5Exchange(TIdProxyChannel& aChannel, const TIdSocksRequest& aRequest) {
  const bool withPassword = aRequest.Authentication == saUsernamePassword;
  // Everything that can fail on this side is checked before the first byte.
  const TBytes connect = wpkSocks5ConnectRequest(aRequest);
  TBytes login{0x01};
  if (withPassword) {
    AppendSocks5Field(login, wpkProxyAscii(aRequest.Username), "user name");
    AppendSocks5Field(login, wpkProxyAscii(aRequest.Password), "password");
  }

  // Only one method is offered, 2 (user name and password) or 0 (none), and the server must choose
  // exactly that one.
  const uint8_t method = withPassword ? 0x02 : 0x00;
  aChannel.Write(TBytes{0x05, 0x01, method});
  const TBytes chosen = Socks5Read(aChannel, 2);
  if (chosen[1] != method || chosen[1] == 0xFF)
    throw EIdSocksAuthMethodError("Invalid socks authentication method.");

  if (withPassword) {
    // The user name, the password and their lengths are credentials.
    aChannel.Write(login, {{1, login.size() - 1}});
    const TBytes verdict = Socks5Read(aChannel, 2);
    if (verdict[1] != 0x00) throw EIdSocksAuthError("Authentication error to socks server.");
  }

  aChannel.Write(connect);
  // Five bytes: version, status, reserved, address type and the first byte of the bound address,
  // which for a name is its length.
  const TBytes reply = Socks5Read(aChannel, 5);
  if (reply[1] != 0) RaiseSocks5Reply(reply[1]);
  switch (reply[3]) {
    // Reads the rest of the bound address and the 2-byte port: for IPv4 4+2-1 = 5, for IPv6 16+2-1
    // = 17, and for a name of length n it is n+2, since only the length byte was read.
    case 0x01: Socks5Read(aChannel, 5); break;
    case 0x04: Socks5Read(aChannel, 17); break;
    case 0x03: Socks5Read(aChannel, static_cast<size_t>(reply[4]) + 2); break;
    default:
      throw EIdSocksRequestError("Unknown address type " + std::to_string(reply[3]) +
                                 " in the socks server's reply.");
  }
}

// svNoSocks does nothing and leaves the channel as it is.
void wpkSocksExchange(TIdProxyChannel& aChannel, const TIdSocksRequest& aRequest,
                      const TIdSocksResolver& aResolve) {
  switch (aRequest.Version) {
    case svSocks4:
    case svSocks4A: wpkSocks4Exchange(aChannel, aRequest, aResolve); break;
    case svSocks5: wpkSocks5Exchange(aChannel, aRequest); break;
    case svNoSocks: break;
  }
}

}  // namespace wpk
