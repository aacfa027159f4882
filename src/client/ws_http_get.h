// A small HTTP/1.1 GET client for the requests the WebSocket client makes
// before it connects (the session request of session authentication and the
// load-balancer lookup).  It runs over the same TCP client and I/O handlers
// as the WebSocket connection, so TLSOptions (certificate checks, versions,
// ciphers) apply to it alike.
//
//   TwpkHTTPGet http;
//   http.SetTLSOptions(client.TLSOptions());
//   std::string body = http.Get("https://example.com:8443/path");
//
// The answer is read by TwpkHTTPResponseReader, which works on bytes only
// (no sockets) and bounds what it keeps: a line of at most kHTTPMaxLine
// bytes, at most kHTTPMaxHeaders header lines and a body of at most
// MaxBody bytes (kHTTPMaxBody by default); beyond that it raises
// EwpkHTTPError.  Bodies end by Content-Length, by chunked transfer coding
// or with the server's close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/exceptions.h"
#include "base/string_list.h"
#include "client/ws_client_options.h"
#include "transport/io_handler.h"
#include "transport/tls_options.h"

namespace wpk {

class TIdTCPClient;
class TIdX509;

// A malformed, oversized or incomplete HTTP answer, or a URL that is not
// http:// or https://.
WPK_DECLARE_EXCEPTION(EwpkHTTPError, EwpkException);

// An answer whose status is not 2xx; the message is the status line.
class EwpkHTTPStatusError : public EwpkHTTPError {
public:
  EwpkHTTPStatusError(int aStatusCode, const std::string& aStatusLine)
      : EwpkHTTPError(aStatusLine), FStatusCode(aStatusCode) {}
  std::unique_ptr<EwpkException> Clone() const override {
    return std::make_unique<EwpkHTTPStatusError>(*this);
  }
  int StatusCode() const { return FStatusCode; }

private:
  int FStatusCode = 0;
};

constexpr size_t kHTTPMaxBody = 1024 * 1024;
constexpr size_t kHTTPMaxLine = 16384;
constexpr int kHTTPMaxHeaders = 256;
constexpr int32_t kHTTPReadTimeout = 10000;
constexpr const char* kHTTPUserAgent = "Mozilla/5.0 (Vexlo 2025.5.0)";

// The parts of an http:// or https:// URL that a request needs.
struct TwpkHTTPURL {
  bool TLS = false;
  std::string Host;
  int32_t Port = 80;
  std::string Path = "/";  // path and query, beginning with "/"
};

// Splits aURL (scheme compared ignoring case; port 80 or 443 by default).
// Raises EwpkHTTPError for another scheme, an empty host, a port outside
// 1..65535, or a URL holding control characters or blanks.
TwpkHTTPURL wpkParseHTTPURL(const std::string& aURL);

// The request head: "GET <path> HTTP/1.1", Host (with the port unless it
// is the scheme's default), User-Agent, Accept, Connection: close.
std::string wpkHTTPGetRequestText(const TwpkHTTPURL& aURL, const std::string& aUserAgent);

// Reads one HTTP/1.1 answer from the bytes given to it.  Interim 1xx
// answers are skipped.
class TwpkHTTPResponseReader {
public:
  explicit TwpkHTTPResponseReader(size_t aMaxBody = kHTTPMaxBody) : FMaxBody(aMaxBody) {}

  // Takes the next received bytes; true once the answer is complete (bytes
  // after its end are ignored).  Raises EwpkHTTPError on a malformed or
  // oversized answer.
  bool Feed(const char* aData, size_t aSize);
  bool Feed(const std::string& aData) { return Feed(aData.data(), aData.size()); }
  // The server closed the connection: completes a body that runs to the
  // close; raises EwpkHTTPError when the answer is not complete.
  void FeedEnd();

  bool HeadersComplete() const { return FState > sHeaders; }
  bool Complete() const { return FState == sDone; }
  int StatusCode() const { return FStatusCode; }
  const std::string& StatusLine() const { return FStatusLine; }
  // Header lines as received (without the status line).
  const TwpkStringList& Headers() const { return FHeaders; }
  // The value of the first header named aName (ignoring case); empty when absent.
  std::string Header(const std::string& aName) const;
  const std::string& Body() const { return FBody; }

private:
  enum TState : uint8_t {
    sStatus,
    sHeaders,
    sBodyLength,
    sChunkSize,
    sChunkData,
    sChunkEnd,
    sTrailers,
    sToClose,
    sDone
  };
  // The next line of FPending (without CR LF); false when it has not come.
  bool TakeLine(std::string& aLine);
  void StatusReceived(const std::string& aLine);
  void HeaderReceived(const std::string& aLine);
  void HeadersDone();
  void AppendBody(const char* aData, size_t aSize);

  size_t FMaxBody;
  TState FState = sStatus;
  std::string FPending;
  size_t FPendingPos = 0;
  int FStatusCode = 0;
  std::string FStatusLine;
  TwpkStringList FHeaders;
  std::string FBody;
  size_t FLeft = 0;  // bytes left of the body or of the current chunk
};

// One GET at a time; Abort may come from any thread.
class TwpkHTTPGet {
public:
  TwpkHTTPGet();
  ~TwpkHTTPGet();
  TwpkHTTPGet(const TwpkHTTPGet&) = delete;
  TwpkHTTPGet& operator=(const TwpkHTTPGet&) = delete;

  // Milliseconds each wait for the answer may last (0 and -1: no limit).
  int32_t ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int32_t aValue) { FReadTimeout = aValue; }
  // Milliseconds for the TCP (and TLS) connect (0 and -1: no limit).
  int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int32_t aValue) { FConnectTimeout = aValue; }
  const std::string& UserAgent() const { return FUserAgent; }
  void SetUserAgent(const std::string& aValue) { FUserAgent = aValue; }
  size_t MaxBody() const { return FMaxBody; }
  void SetMaxBody(size_t aValue) { FMaxBody = aValue; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion aValue) { FIPVersion = aValue; }
  TwpkWSTLS_Options& TLSOptions() { return FTLSOptions; }
  void SetTLSOptions(const TwpkWSTLS_Options& aValue) { FTLSOptions.Assign(aValue); }
  // The proxy the request goes through when enabled.
  TwpkWSProxy_Options& Proxy() { return FProxy; }
  void SetProxy(const TwpkWSProxy_Options& aValue) { FProxy.Assign(aValue); }

  // Sends GET aURL and returns the body of a 2xx answer.  Raises the
  // transport's exceptions (connect, TLS, EIdReadTimeout "Read timed out."),
  // EwpkHTTPError for a malformed or oversized answer and
  // EwpkHTTPStatusError (message: the status line) for any other status.
  std::string Get(const std::string& aURL);
  // Ends a running Get from another thread (it raises EIdConnectAborted or
  // a closed-socket error); a Get started afterwards is not affected.
  void Abort();

  // Relay of the TLS certificate check: the preliminary verdict AOk comes
  // in, the returned value decides.
  std::function<bool(TIdX509& Certificate, bool AOk, int ADepth, int AError)> OnVerifyPeer;

private:
  int32_t FReadTimeout = kHTTPReadTimeout;
  int32_t FConnectTimeout = kHTTPReadTimeout;
  std::string FUserAgent = kHTTPUserAgent;
  size_t FMaxBody = kHTTPMaxBody;
  TIdIPVersion FIPVersion = Id_IPv4;
  TwpkWSTLS_Options FTLSOptions;
  TwpkWSProxy_Options FProxy;
  std::mutex FLock;
  TIdTCPClient* FRunning = nullptr;  // the connection of the running Get
  bool FAborted = false;
};

}  // namespace wpk
