/*
 * Fetches an http or https URL with a single GET and returns the body of a 2xx answer.
 * wpkParseHTTPURL validates and splits the URL, and wpkHTTPGetRequestText writes a request that
 * asks the server to close. TwpkHTTPResponseReader is an incremental state machine: Feed consumes
 * bytes as they arrive, through status, headers, and then a fixed-length, chunked or
 * read-until-close body, and FeedEnd handles the closed connection. TwpkHTTPGet::Get connects (TLS
 * and proxy as configured), feeds the reader, and throws a status error for anything but 2xx.
 * Abort can stop a running Get from another thread through FLock and FRunning.
 */
#include "client/ws_http_get.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "base/helpers.h"
#include "base/on_exit.h"
#include "client/ws_proxy.h"
#include "transport/id_exceptions.h"
#include "transport/io_handler_stack.h"
#include "transport/tcp_client.h"
#include "transport/tls_openssl.h"

namespace wpk {

namespace {

std::string Trim(const std::string& aText) {
  size_t begin = 0, end = aText.size();
  while (begin < end && (aText[begin] == ' ' || aText[begin] == '\t')) ++begin;
  while (end > begin && (aText[end - 1] == ' ' || aText[end - 1] == '\t')) --end;
  return aText.substr(begin, end - begin);
}

// Any byte up to and including the space, or DEL, rejects the URL.
bool HasControlOrBlank(const std::string& aText) {
  return std::any_of(aText.begin(), aText.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

// A status line for messages: control characters become blanks.
std::string Printable(const std::string& aText) {
  std::string out = aText;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

// At most 18 characters, so the value always fits in uint64. from_chars accepts no sign for an
// unsigned type, and the whole text must be consumed, so "12a" fails.
bool ParseDecimal(const std::string& aText, uint64_t& aValue) {
  if (aText.empty() || aText.size() > 18) return false;
  const char* end = aText.data() + aText.size();
  const auto result = std::from_chars(aText.data(), end, aValue);
  return result.ec == std::errc() && result.ptr == end;
}

}  // namespace

// ---- URL and request ----

TwpkHTTPURL wpkParseHTTPURL(const std::string& aURL) {
  if (HasControlOrBlank(aURL)) throw EwpkHTTPError("Invalid HTTP URL: blanks or control characters");
  std::string scheme, host, port, path, query;
  wpkSplitURL(aURL, scheme, host, port, path, query);
  TwpkHTTPURL url;
  // The scheme is compared lowercased, so "HTTPS" works. Port "0" or "70000" is refused, while
  // "8443" is kept.
  scheme = wpkLowerCase(scheme);
  if (scheme == "https")
    url.TLS = true;
  else if (scheme != "http")
    throw EwpkHTTPError("Invalid HTTP URL: the scheme must be http or https");
  if (host.empty()) throw EwpkHTTPError("Invalid HTTP URL: no host");
  url.Host = host;
  url.Port = url.TLS ? 443 : 80;
  if (!port.empty()) {
    uint64_t value = 0;
    if (!ParseDecimal(port, value) || value < 1 || value > 65535)
      throw EwpkHTTPError("Invalid HTTP URL: port '" + port + "'");
    url.Port = static_cast<int32_t>(value);
  }
  // Path "a" with query "x=1" gives "/a?x=1", and no path gives "/".
  url.Path = path.empty() ? "/" : path;
  if (url.Path[0] != '/') url.Path = "/" + url.Path;
  if (!query.empty()) url.Path += "?" + query;
  return url;
}

std::string wpkHTTPGetRequestText(const TwpkHTTPURL& aURL, const std::string& aUserAgent) {
  std::string host = aURL.Host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";  // IPv6 literal
  // The port is written only when it differs from the scheme's default, so http on port 443 gives
  // "host:443".
  if (aURL.Port != (aURL.TLS ? 443 : 80)) {
    host += ':';
    host += std::to_string(aURL.Port);
  }
  std::string text = "GET " + aURL.Path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!aUserAgent.empty()) text += "User-Agent: " + aUserAgent + "\r\n";
  // Connection: close is what lets an answer with neither length nor chunking end with the
  // connection (sToClose).
  text += "Accept: */*\r\nConnection: close\r\n\r\n";
  return text;
}

// ---- the answer ----

std::string TwpkHTTPResponseReader::Header(const std::string& aName) const {
  // Returns the value of the first line whose trimmed name matches, or empty when there is none;
  // an empty value looks the same as an absent one.
  for (const auto& line : FHeaders.Items()) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && wpkSameText(Trim(line.substr(0, colon)), aName))
      return Trim(line.substr(colon + 1));
  }
  return std::string();
}

// Takes everything up to the next LF and strips one CR, so bare LF endings work. Without a
// complete line it throws if the unfinished tail already exceeds the limit, and otherwise waits.
// Consumed bytes are only skipped via FPendingPos; Feed erases them.
bool TwpkHTTPResponseReader::TakeLine(std::string& aLine) {
  const size_t end = FPending.find('\n', FPendingPos);
  if (end == std::string::npos) {
    if (FPending.size() - FPendingPos > kHTTPMaxLine)
      throw EwpkHTTPError("HTTP answer line longer than " + std::to_string(kHTTPMaxLine) + " bytes");
    return false;
  }
  if (end - FPendingPos > kHTTPMaxLine)
    throw EwpkHTTPError("HTTP answer line longer than " + std::to_string(kHTTPMaxLine) + " bytes");
  aLine.assign(FPending, FPendingPos, end - FPendingPos);
  if (!aLine.empty() && aLine.back() == '\r') aLine.pop_back();
  FPendingPos = end + 1;
  return true;
}

void TwpkHTTPResponseReader::StatusReceived(const std::string& aLine) {
  // "HTTP/1.x NNN reason"
  if (aLine.size() < 12 || aLine.compare(0, 7, "HTTP/1.") != 0 || aLine[8] != ' ' ||
      !std::isdigit(static_cast<unsigned char>(aLine[9])) ||
      !std::isdigit(static_cast<unsigned char>(aLine[10])) ||
      !std::isdigit(static_cast<unsigned char>(aLine[11])) ||
      (aLine.size() > 12 && aLine[12] != ' '))
    throw EwpkHTTPError("Not an HTTP answer: " + Printable(aLine.substr(0, 64)));
  FStatusCode = (aLine[9] - '0') * 100 + (aLine[10] - '0') * 10 + (aLine[11] - '0');
  FStatusLine = Printable(aLine);
  // Clearing drops the headers of a preceding 1xx answer.
  FHeaders.Clear();
  FState = sHeaders;
}

void TwpkHTTPResponseReader::HeaderReceived(const std::string& aLine) {
  if (FHeaders.Count() >= kHTTPMaxHeaders)
    throw EwpkHTTPError("HTTP answer with more than " + std::to_string(kHTTPMaxHeaders) +
                        " header lines");
  if (aLine.find(':') == std::string::npos)
    throw EwpkHTTPError("Malformed HTTP header line");
  FHeaders.Add(aLine);
}

void TwpkHTTPResponseReader::HeadersDone() {
  // The order matters: 1xx, then 204/304 with no body, then chunked, which wins over
  // Content-Length, then a length, and finally read until close.
  if (FStatusCode >= 100 && FStatusCode < 200) {  // interim answer: the real one follows
    FState = sStatus;
    return;
  }
  if (FStatusCode == 204 || FStatusCode == 304) {
    FState = sDone;
    return;
  }
  if (wpkContainsText(Header("Transfer-Encoding"), "chunked")) {
    FState = sChunkSize;
    return;
  }
  const std::string length = Header("Content-Length");
  if (!length.empty()) {
    uint64_t value = 0;
    // Every Content-Length line must agree (RFC 9112 section 6.3).
    for (const auto& line : FHeaders.Items()) {
      // Each stored line has a colon, because HeaderReceived refuses the others.
      const size_t colon = line.find(':');
      if (wpkSameText(Trim(line.substr(0, colon)), "Content-Length") &&
          Trim(line.substr(colon + 1)) != length)
        throw EwpkHTTPError("HTTP answer with conflicting Content-Length values");
    }
    if (!ParseDecimal(length, value)) throw EwpkHTTPError("Invalid Content-Length in HTTP answer");
    if (value > FMaxBody)
      throw EwpkHTTPError("HTTP answer body larger than " + std::to_string(FMaxBody) + " bytes");
    FLeft = static_cast<size_t>(value);
    // A zero length finishes the answer at once.
    FState = FLeft == 0 ? sDone : sBodyLength;
    return;
  }
  FState = sToClose;
}

void TwpkHTTPResponseReader::AppendBody(const char* aData, size_t aSize) {
  // This keeps FBody at or below FMaxBody, which the chunk-size check relies on.
  if (FBody.size() + aSize > FMaxBody)
    throw EwpkHTTPError("HTTP answer body larger than " + std::to_string(FMaxBody) + " bytes");
  FBody.append(aData, aSize);
}

bool TwpkHTTPResponseReader::Feed(const char* aData, size_t aSize) {
  // Once done, further data is ignored. Otherwise the loop runs states until one lacks input: line
  // states stop on an incomplete line, body states on an empty buffer.
  if (FState == sDone) return true;
  FPending.append(aData, aSize);
  std::string line;
  while (FState != sDone) {
    // Recomputed on every pass because each state consumes input.
    const size_t available = FPending.size() - FPendingPos;
    if (FState == sStatus) {
      if (!TakeLine(line)) break;
      // Blank lines are skipped only before any status; after a 1xx answer, a blank line here
      // reaches StatusReceived and throws.
      if (line.empty() && FStatusCode == 0 && FStatusLine.empty()) continue;  // stray blank line
      StatusReceived(line);
    } else if (FState == sHeaders) {
      if (!TakeLine(line)) break;
      if (line.empty())
        HeadersDone();
      else
        HeaderReceived(line);
    } else if (FState == sBodyLength || FState == sChunkData) {
      if (available == 0) break;
      // With FLeft 10 and 4 bytes available, 4 are appended, FLeft becomes 6, and the next Feed
      // continues.
      const size_t n = std::min(available, FLeft);
      AppendBody(FPending.data() + FPendingPos, n);
      FPendingPos += n;
      FLeft -= n;
      if (FLeft == 0) FState = FState == sBodyLength ? sDone : sChunkEnd;
    } else if (FState == sChunkSize) {
      if (!TakeLine(line)) break;
      // Chunk extensions after ';' are dropped and blanks trimmed; the rest must be entirely hex,
      // e.g. "1a" gives 26.
      const std::string size = Trim(line.substr(0, line.find(';')));
      size_t value = 0;
      const auto result = std::from_chars(size.data(), size.data() + size.size(), value, 16);
      if (size.empty() || result.ec != std::errc() || result.ptr != size.data() + size.size())
        throw EwpkHTTPError("Invalid chunk size in HTTP answer");
      // The subtraction cannot underflow, because AppendBody keeps FBody within FMaxBody.
      if (value > FMaxBody - FBody.size())
        throw EwpkHTTPError("HTTP answer body larger than " + std::to_string(FMaxBody) + " bytes");
      FLeft = value;
      FState = value == 0 ? sTrailers : sChunkData;
    } else if (FState == sChunkEnd) {
      if (!TakeLine(line)) break;
      if (!line.empty()) throw EwpkHTTPError("Malformed chunk in HTTP answer");
      FState = sChunkSize;
    } else if (FState == sTrailers) {
      if (!TakeLine(line)) break;
      // Trailer lines are read and discarded until the blank line.
      if (line.empty()) FState = sDone;
    } else {  // sToClose
      // Everything is body here; only FeedEnd can finish this state.
      if (available > 0) AppendBody(FPending.data() + FPendingPos, available);
      FPendingPos = FPending.size();
      break;
    }
  }
  // Keep only what is still unread.
  FPending.erase(0, FPendingPos);
  FPendingPos = 0;
  return FState == sDone;
}

void TwpkHTTPResponseReader::FeedEnd() {
  // Only a read-until-close body may end with the connection; any other unfinished state throws.
  if (FState == sToClose) FState = sDone;
  if (FState != sDone)
    throw EwpkHTTPError("The server closed the connection before the HTTP answer was complete");
}

// ---- the client ----

TwpkHTTPGet::TwpkHTTPGet() = default;
TwpkHTTPGet::~TwpkHTTPGet() = default;

void TwpkHTTPGet::Abort() {
  // May run on another thread. If a Get is connected it aborts that connection; otherwise the flag
  // makes the next Get throw before connecting.
  std::lock_guard<std::mutex> guard(FLock);
  FAborted = true;
  if (FRunning) FRunning->Abort();
}

std::string TwpkHTTPGet::Get(const std::string& aURL) {
  const TwpkHTTPURL url = wpkParseHTTPURL(aURL);

  std::unique_ptr<TIdCustomTransparentProxy> tunnel;  // outlives the connection
  TIdTCPClient tcp;
  if (url.TLS) {
    auto handler = std::make_unique<TwpkIOHandlerSSLOpenSSL>();
    handler->ApplyTLSOptions(FTLSOptions);
    handler->OnVerifyPeer = [this](TIdX509& aCertificate, bool AOk, int ADepth, int AError) {
      // Without a user handler, the verdict of the TLS library (AOk) stands.
      return OnVerifyPeer ? OnVerifyPeer(aCertificate, AOk, ADepth, AError) : AOk;
    };
    // The host is handed to the TLS handler for checking only when certificate verification is on.
    if (FTLSOptions.VerifyCertificate()) handler->SetURIToCheck("http://" + url.Host);
    tcp.SetIOHandler(std::move(handler));
  } else {
    tcp.SetIOHandler(std::make_unique<TIdIOHandlerStack>());
  }
  tcp.SetHost(url.Host);
  tcp.SetPort(static_cast<uint16_t>(url.Port));
  tcp.SetIPVersion(FIPVersion);
  tcp.SetConnectTimeout(FConnectTimeout);
  tcp.SetReadTimeout(FReadTimeout);

  // Through the component's proxy, like the WebSocket connection itself.
  if (FProxy.Enabled()) wpkApplyProxy(*tcp.IOHandler(), FProxy, tunnel);

  {
    std::lock_guard<std::mutex> guard(FLock);
    // An abort that came before this point cancels here, and the flag is reset so later calls run.
    if (FAborted) {
      FAborted = false;
      throw EIdConnectAborted("Connect cancelled.");
    }
    FRunning = &tcp;
  }
  // Created before Connect, so a failing connect still clears FRunning and the flag.
  TOnExit unregister([this] {
    std::lock_guard<std::mutex> guard(FLock);
    FRunning = nullptr;
    FAborted = false;
  });

  tcp.Connect();
  // Created only after a successful Connect, and destroyed before unregister. Disconnect errors
  // are swallowed so they cannot replace the result or an exception in flight.
  TOnExit disconnect([&tcp] {
    try {
      tcp.Disconnect(false);
    } catch (...) {
      // the answer (or the error) is what counts
    }
  });
  TIdIOHandler* io = tcp.IOHandler();
  io->Write(wpkHTTPGetRequestText(url, FUserAgent));

  TwpkHTTPResponseReader reader(FMaxBody);
  for (;;) {
    TIdBuffer& input = io->InputBuffer();
    // Buffered input is fed before any new read.
    if (!input.IsEmpty()) {
      const bool done = reader.Feed(input.ExtractToString(input.Size()));
      // Another status says all that matters: the body is not waited for.
      if (reader.HeadersComplete() && (reader.StatusCode() < 200 || reader.StatusCode() > 299))
        throw EwpkHTTPStatusError(reader.StatusCode(), reader.StatusLine());
      if (done) break;
      continue;
    }
    // A read that yields nothing is taken as the end of the connection. The abort flag is checked
    // first so a cancel is reported as such rather than as an incomplete answer.
    if (io->ReadFromSource(true, IdTimeoutDefault, true) == 0) {
      // An abort shuts the socket: what came is not the whole answer.
      {
        std::lock_guard<std::mutex> guard(FLock);
        if (FAborted) throw EIdConnectAborted("Connect cancelled.");
      }
      reader.FeedEnd();
      break;
    }
  }
  if (reader.StatusCode() < 200 || reader.StatusCode() > 299)
    throw EwpkHTTPStatusError(reader.StatusCode(), reader.StatusLine());
  // The body has already been de-chunked and is at most FMaxBody bytes.
  return reader.Body();
}

}  // namespace wpk
