/*
 * Turns the client's proxy settings into the tunnel object a socket I/O handler uses, reads proxy
 * URLs into those settings and writes them back with the password masked, and picks a proxy URL
 * from the environment. wpkApplyProxy hands the handler the object from
 * wpkPrepareTransparentProxy, which keeps it in the caller's aTunnel so it outlives the connect.
 * wpkParseProxyURL and wpkNoProxyMatches share SplitHostPort, so a bracketed or bare IPv6 address
 * is read the same way in both. wpkProxyFromEnvironment reads variables only through the lookup it
 * is given, so tests can pass a fake environment.
 */
#include "client/ws_proxy.h"

#include <cctype>
#include <cstdlib>

#include "base/helpers.h"
#include "transport/transparent_proxy.h"

namespace wpk {

namespace {

// -1 marks a character that is not a hex digit, which PercentDecode rejects.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes, e.g. "p%40ss" becomes "p@ss"; '+' stays as it is. On a truncated or non-hex
// escape it returns false, and aOut holds only the part decoded so far.
bool PercentDecode(const std::string& aText, std::string& aOut) {
  aOut.clear();
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] != '%') {
      aOut += aText[i];
      continue;
    }
    // A '%' needs two more characters: in "ab%4" i is 2, i + 2 is 4, which equals the size, so it
    // fails.
    if (i + 2 >= aText.size()) return false;
    const int high = HexValue(aText[i + 1]), low = HexValue(aText[i + 2]);
    if (high < 0 || low < 0) return false;
    aOut += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

std::string Trim(const std::string& aText) {
  size_t first = 0, last = aText.size();
  while (first < last && std::isspace(static_cast<unsigned char>(aText[first]))) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(aText[last - 1]))) --last;
  return aText.substr(first, last - first);
}

// Splits "host[:port]" / "[v6][:port]"; false when the port is not a number.
bool SplitHostPort(const std::string& aText, std::string& aHost, int32_t& aPort) {
  aPort = -1;
  std::string rest;
  if (!aText.empty() && aText[0] == '[') {
    const size_t close = aText.find(']');
    if (close == std::string::npos) return false;
    aHost = aText.substr(1, close - 1);
    rest = aText.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
  } else {
    const size_t colon = aText.find(':');
    // Two or more colons without brackets can only be an IPv6 address, so no port is split off.
    if (colon != std::string::npos && aText.find(':', colon + 1) != std::string::npos) {
      aHost = aText;  // a bare IPv6 address
      return true;
    }
    aHost = aText.substr(0, colon);
    if (colon != std::string::npos) rest = aText.substr(colon);
  }
  if (rest.empty()) return true;
  const std::string digits = rest.substr(1);
  // Five digits at most keeps std::stoi from overflowing; 99999 still passes, so callers check the
  // range.
  if (digits.empty() || digits.size() > 5) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  aPort = std::stoi(digits);
  return true;
}

// pxyHTTP, and any value not listed, gives "http".
const char* SchemeText(TwsProxy aType) {
  switch (aType) {
    case pxySocks4: return "socks4";
    case pxySocks4A: return "socks4a";
    case pxySocks5: return "socks5";
    case pxyHTTP: break;
  }
  return "http";
}

}  // namespace

// ------------------------------------------------------------ tunnel objects

TIdCustomTransparentProxy* wpkPrepareTransparentProxy(
    const TwpkSocketProxy_Options& aOptions, std::unique_ptr<TIdCustomTransparentProxy>& aTunnel) {
  // A disabled proxy returns nullptr and leaves aTunnel untouched.
  if (!aOptions.Enabled()) return nullptr;
  if (aOptions.Port() < 0 || aOptions.Port() > 65535)
    throw EwpkRangeError("Proxy port " + std::to_string(aOptions.Port()) + " out of range");
  if (aOptions.ProxyType() == pxyHTTP) {
    // An existing object of the right kind is reused; otherwise assigning to aTunnel destroys the
    // old one, so a pointer to it that a handler still holds becomes invalid.
    auto* http = dynamic_cast<TIdConnectThroughHttpProxy*>(aTunnel.get());
    if (!http) {
      aTunnel = std::make_unique<TIdConnectThroughHttpProxy>();  // frees the SOCKS object
      http = static_cast<TIdConnectThroughHttpProxy*>(aTunnel.get());
    }
    http->SetEnabled(true);
  } else {
    auto* socks = dynamic_cast<TIdSocksInfo*>(aTunnel.get());
    if (!socks) {
      aTunnel = std::make_unique<TIdSocksInfo>();  // frees the HTTP tunnel
      socks = static_cast<TIdSocksInfo*>(aTunnel.get());
    }
    // The choice of authentication depends only on the user name; a password without a user name
    // gives no authentication.
    socks->SetAuthentication(aOptions.Username().empty() ? saNoAuthentication : saUsernamePassword);
    socks->SetVersion(aOptions.ProxyType() == pxySocks4    ? svSocks4
                      : aOptions.ProxyType() == pxySocks4A ? svSocks4A
                                                           : svSocks5);
  }
  TIdCustomTransparentProxy* tunnel = aTunnel.get();
  tunnel->SetHost(aOptions.Host());
  // The range check above keeps the port within uint16_t; port 0 is accepted here although
  // wpkParseProxyURL rejects it.
  tunnel->SetPort(static_cast<uint16_t>(aOptions.Port()));
  tunnel->SetUsername(aOptions.Username());
  tunnel->SetPassword(aOptions.Password());
  return tunnel;
}

void wpkApplyProxy(TIdIOHandler& aHandler, const TwpkSocketProxy_Options& aOptions,
                   std::unique_ptr<TIdCustomTransparentProxy>& aTunnel) {
  // Only a TIdIOHandlerStack can take a transparent proxy; any other handler is accepted only
  // while the proxy is disabled.
  auto* stack = dynamic_cast<TIdIOHandlerStack*>(&aHandler);
  if (!stack) {
    if (aOptions.Enabled()) throw EwpkException("The I/O handler cannot tunnel through a proxy");
    return;
  }
  // With the proxy disabled this sets nullptr, which removes a tunnel set by an earlier call.
  stack->SetTransparentProxy(wpkPrepareTransparentProxy(aOptions, aTunnel));
}

// ---------------------------------------------------------------- proxy URLs

void wpkParseProxyURL(const std::string& aURL, TwpkSocketProxy_Options& aOptions) {
  const std::string url = Trim(aURL);
  // The message repeats the URL with its password masked, so a password never shows up in an
  // exception text.
  auto fail = [&aURL](const std::string& aWhy) {
    throw EwpkConvertError("Invalid proxy URL \"" + wpkHideProxyPassword(Trim(aURL)) + "\": " + aWhy);
  };
  std::string rest = url;
  TwsProxy type = pxyHTTP;
  // Without "://" the whole text is host data for an HTTP proxy.
  const size_t schemeEnd = url.find("://");
  if (schemeEnd != std::string::npos) {
    const std::string scheme = wpkLowerCase(url.substr(0, schemeEnd));
    if (scheme == "http") type = pxyHTTP;
    else if (scheme == "socks4") type = pxySocks4;
    else if (scheme == "socks4a") type = pxySocks4A;
    else if (scheme == "socks5" || scheme == "socks5h") type = pxySocks5;
    else fail("the scheme must be http, socks4, socks4a or socks5");
    rest = url.substr(schemeEnd + 3);
  }
  // A single trailing '/' is allowed; "host:80//" still contains '/' and fails.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('/') != std::string::npos || rest.find('?') != std::string::npos)
    fail("a proxy URL has no path");

  std::string user, password;
  // The last '@' separates the user part, and the first ':' within it splits off the password:
  // "u@x:p@host" gives user "u@x" and password "p".
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string userInfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const size_t colon = userInfo.find(':');
    if (!PercentDecode(userInfo.substr(0, colon), user) ||
        (colon != std::string::npos && !PercentDecode(userInfo.substr(colon + 1), password)))
      fail("bad percent-encoding in the user part");
    // SOCKS 4 carries only a user id, so a password is rejected.
    if ((type == pxySocks4 || type == pxySocks4A) && !password.empty())
      fail("SOCKS 4 has no password");
  }
  std::string host;
  int32_t port = -1;
  if (!SplitHostPort(rest, host, port)) fail("bad port");
  if (host.empty()) fail("no host");
  if (port == -1) port = type == pxyHTTP ? 80 : 1080;
  // This catches port 0 and ports 65536 to 99999, which SplitHostPort lets through.
  if (port < 1 || port > 65535) fail("port out of range");

  // aOptions changes only after every check has passed, so a URL that fails leaves it as it was.
  aOptions.SetEnabled(true);
  aOptions.SetProxyType(type);
  aOptions.SetHost(host);
  aOptions.SetPort(port);
  aOptions.SetUsername(user);
  aOptions.SetPassword(password);
}

std::string wpkProxyDisplayText(const TwpkSocketProxy_Options& aOptions) {
  if (!aOptions.Enabled()) return std::string();
  std::string text = std::string(SchemeText(aOptions.ProxyType())) + "://";
  if (!aOptions.Username().empty() || !aOptions.Password().empty()) {
    text += aOptions.Username();
    if (!aOptions.Password().empty()) text += ":****";
    text += "@";
  }
  const bool v6 = aOptions.Host().find(':') != std::string::npos;
  return text + (v6 ? "[" + aOptions.Host() + "]" : aOptions.Host()) + ":" +
         std::to_string(aOptions.Port());
}

std::string wpkHideProxyPassword(const std::string& aURL) {
  const size_t schemeEnd = aURL.find("://");
  const size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  const size_t at = aURL.rfind('@');
  if (at == std::string::npos || at < start) return aURL;
  const size_t colon = aURL.find(':', start);
  if (colon == std::string::npos || colon > at) return aURL;
  return aURL.substr(0, colon + 1) + "****" + aURL.substr(at);
}

// ------------------------------------------------------------- environment

const char* wpkGetEnv(const char* aName) { return std::getenv(aName); }

bool wpkNoProxyMatches(const std::string& aNoProxy, const std::string& aHost, int32_t aPort) {
  std::string host = wpkLowerCase(aHost);
  // Brackets and trailing dots are removed so that "[::1]" and "host." compare like the entries.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::string list = aNoProxy;
  for (char& c : list)
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) c = ' ';
  size_t pos = 0;
  while (pos < list.size()) {
    // find returns npos for the last entry; min turns it into the end of the list.
    const size_t end = std::min(list.find(' ', pos), list.size());
    const std::string entry = wpkLowerCase(list.substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string name;
    int32_t port = -1;
    // An entry with a bad port is skipped on its own; the rest of the list still counts.
    if (!SplitHostPort(entry, name, port)) continue;
    if (port >= 0 && port != aPort) continue;
    if (name.rfind("*.", 0) == 0) name = name.substr(2);
    else if (!name.empty() && name[0] == '.') name = name.substr(1);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) continue;
    if (host == name) return true;
    // The '.' before the match keeps "corp.lan" from matching "badcorp.lan" while "api.corp.lan"
    // matches.
    if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string wpkProxyFromEnvironment(bool aTLS, const std::string& aHost, int32_t aPort,
                                    const TwpkGetEnv& aGetEnv) {
  // Values are trimmed, and an empty value counts as unset, so the next variable is tried.
  auto value = [&aGetEnv](const char* aName) {
    const char* v = aGetEnv(aName);
    return v ? Trim(v) : std::string();
  };
  std::string url;
  // Only the lower-case http_proxy: HTTP_PROXY may come from a request
  // header in CGI-like environments.
  if (aTLS) {
    url = value("https_proxy");
    if (url.empty()) url = value("HTTPS_PROXY");
  } else {
    url = value("http_proxy");
  }
  // all_proxy serves both TLS and plain connections when the scheme's own variable is empty.
  if (url.empty()) url = value("all_proxy");
  if (url.empty()) url = value("ALL_PROXY");
  if (url.empty()) return std::string();
  std::string noProxy = value("no_proxy");
  if (noProxy.empty()) noProxy = value("NO_PROXY");
  // no_proxy is looked at only when a proxy URL was found; the URL is returned as text and is not
  // checked here.
  if (wpkNoProxyMatches(noProxy, aHost, aPort)) return std::string();
  return url;
}

}  // namespace wpk
