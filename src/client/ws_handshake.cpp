#include "client/ws_handshake.h"

#include "base/helpers.h"
#include "client/ws_client_options.h"
#include "websocket/ws_exception.h"
#include "websocket/ws_extensions.h"

namespace wpk {

namespace {

const char* const kStatusError = "Error Decoding Header: Switching Protocols";
const char* const kUpgradeError = "Error Decoding Header: Upgrade";

std::string After(const std::string& aLine, size_t aPrefixLength) {
  return aLine.size() > aPrefixLength ? aLine.substr(aPrefixLength) : std::string();
}

std::string Trim(const std::string& S) {
  const size_t first = S.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const size_t last = S.find_last_not_of(" \t");
  return S.substr(first, last - first + 1);
}

// An IPv6 literal needs brackets in a Host header.
std::string HostText(const std::string& aHost) {
  if (aHost.find(':') != std::string::npos && (aHost.empty() || aHost[0] != '['))
    return "[" + aHost + "]";
  return aHost;
}

bool IsCredentialLine(const std::string& aLine) {
  const size_t colon = aLine.find(':');
  if (colon == std::string::npos) return false;
  const std::string name = Trim(aLine.substr(0, colon));
  return wpkSameText(name, "Authorization") || wpkSameText(name, "Cookie");
}

}  // namespace

std::string wpkGetWSAcceptKey(const std::string& aKey) {
  return wpkHexToBase64(wpkSHA1Hex(aKey + kwsAcceptGUID));
}

void wpkBuildHandshakeRequest(const TwpkWSHandshakeRequest& aRequest, TwpkStringList& aLines) {
  aLines.Clear();
  std::string path = aRequest.Parameters;
  if (path.empty() || path[0] != '/') path = "/" + path;
  aLines.Add("GET " + path + " HTTP/1.1");
  if (aRequest.Port == 80 || aRequest.Port == 443)
    aLines.Add("Host: " + HostText(aRequest.Host));
  else
    aLines.Add("Host: " + HostText(aRequest.Host) + ":" + std::to_string(aRequest.Port));
  aLines.Add("Upgrade: websocket");
  aLines.Add("Connection: Upgrade");
  aLines.Add("Sec-WebSocket-Key: " + aRequest.Key);
  aLines.Add("Origin: " + (aRequest.Origin.empty() ? aRequest.Host : aRequest.Origin));
  if (!aRequest.Protocol.empty()) aLines.Add("Sec-WebSocket-Protocol: " + aRequest.Protocol);
  if (const auto* auth = aRequest.Authentication; auth && auth->Enabled()) {
    if (auth->Basic().Enabled())
      aLines.Add("Authorization: Basic " +
                 wpkEncodeBase64(auth->User() + ":" + auth->Password(), false));
    if (auth->Token().Enabled())
      aLines.Add("Authorization: " + auth->Token().AuthName() + " " + auth->Token().AuthToken());
  }
  if (aRequest.Extensions) aRequest.Extensions->WriteHeader(aLines);
  aLines.Add("Sec-WebSocket-Version: 13");
}

std::string wpkHandshakeRequestText(const TwpkStringList& aLines) {
  std::string text;
  auto append = [&text](const std::string& aLine) {
    // One '?' per character outside ASCII: skip UTF-8 continuation bytes.
    for (size_t i = 0; i < aLine.size(); ++i) {
      const auto c = static_cast<unsigned char>(aLine[i]);
      if (c < 0x80) {
        text += static_cast<char>(c);
      } else if ((c & 0xC0) != 0x80) {
        text += '?';
      } else if (i == 0 || (static_cast<unsigned char>(aLine[i - 1]) < 0x80)) {
        text += '?';  // a stray continuation byte
      }
    }
    text += "\r\n";
  };
  for (const auto& line : aLines.Items()) append(line);
  text += "\r\n";
  return text;
}

int wpkRemoveCredentialHeaders(TwpkStringList& aLines) {
  int removed = 0;
  for (int i = aLines.Count() - 1; i >= 0; --i) {
    const std::string& entry = aLines.Strings(i);
    bool credential = false;
    size_t start = 0;
    while (!credential && start <= entry.size()) {
      const size_t end = entry.find_first_of("\r\n", start);
      credential = IsCredentialLine(
          entry.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (credential) {
      aLines.Delete(i);
      ++removed;
    }
  }
  return removed;
}

bool wpkLeavesOrigin(const std::string& aOriginHost, int32_t aOriginPort, bool aOriginTLS,
                     const std::string& aHost, int32_t aPort, bool aTLS) {
  return !wpkSameText(aOriginHost, aHost) || aOriginPort != aPort || (aOriginTLS && !aTLS);
}

// ---- TwpkWSHandShakeClient ----

TwpkWSHandShakeClient::TwpkWSHandShakeClient(const TwpkStringList& aHeaders) {
  for (const auto& line : aHeaders.Items()) {
    if (wpkMatchesMask(line, "HTTP/*")) {
      ParseStatus(line);
    } else if (FRedirect) {
      if (wpkMatchesMask(line, "Location: *")) {
        FLocation = After(line, 10);
        break;
      }
    } else if (wpkMatchesMask(line, "Upgrade: *")) {
      if (!wpkMatchesMask(line, "* websocket")) throw TwpkWSException(kUpgradeError);
    } else if (wpkMatchesMask(line, "Connection: *")) {
      if (!wpkMatchesMask(line, "*Upgrade*")) throw TwpkWSException(kUpgradeError);
    } else if (wpkMatchesMask(line, "Sec-WebSocket-Accept: *")) {
      FAccept = After(line, 22);
    } else if (wpkMatchesMask(line, "Sec-WebSocket-Protocol: *")) {
      FProtocols = After(line, 24);
    } else if (wpkMatchesMask(line, "Sec-WebSocket-Extensions: *")) {
      FExtensions = After(line, 26);
    }
  }
}

void TwpkWSHandShakeClient::ParseStatus(const std::string& aLine) {
  try {
    const std::string status = After(aLine, 9);
    FRedirect = false;
    if (status.compare(0, 2, "30") == 0)
      FRedirect = true;
    else if (!wpkMatchesMask(status, "*101*"))
      throw TwpkWSException(kStatusError);
  } catch (const std::exception& E) {
    throw EwpkException(std::string(E.what()) + " [" + aLine + "]");
  }
}

std::string TwpkWSHandShakeClient::Check(const std::string& aKey, const std::string& aOffered,
                                         bool aCanRedirect) const {
  if (FRedirect && !FLocation.empty()) {
    if (aCanRedirect) return FLocation;
    throw TwpkWSException("Redirect to: " + FLocation);
  }
  if (wpkGetWSAcceptKey(aKey) != FAccept)
    throw TwpkWSException("Handshake Error: Invalid Accept Key");
  wpkCheckWSProtocol(aOffered, FProtocols);
  return std::string();
}

void wpkCheckWSProtocol(const std::string& aOffered, const std::string& aChosen) {
  if (aOffered.empty() && aChosen.empty()) return;
  TwpkDelimitedStringList offered;
  offered.SetDelimitedText(aOffered);
  for (const auto& name : offered.Items())
    if (wpkSameText(name, aChosen)) return;
  throw TwpkWSException("Protocol not supported " + aChosen + ".");
}

}  // namespace wpk
