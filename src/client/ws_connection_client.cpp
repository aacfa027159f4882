#include "client/ws_connection_client.h"

#include <algorithm>
#include <cstdint>
#include <functional>

#include "transport/tcp_client.h"
#include "websocket/ws_exception.h"
#include "websocket/ws_frame.h"

namespace wpk {

TwpkWSConnectionClient::TwpkWSConnectionClient() = default;

TwpkWSConnectionClient::~TwpkWSConnectionClient() = default;

void TwpkWSConnectionClient::DoInitialize(TIdTCPClient& aTCPClient) {
  SetIOHandler(aTCPClient.IOHandler());
  SetIPVersion(aTCPClient.IPVersion() == Id_IPv6 ? ipV6 : ipV4);
  if (Transport() == trpTCP) {
    SetEnabled(true);
    if (OnEnabled) OnEnabled(this);
    return;
  }
  WriteHandshake();
}

std::string TwpkWSConnectionClient::GetWSKey() {
  FKey = wpkNewWebSocketKey();
  return FKey;
}

void TwpkWSConnectionClient::WriteHandshake() {
  TwpkStringList& lines = HeadersResponse();
  TwpkWSHandshakeRequest request;
  request.Parameters = FOptions.Parameters();
  request.Host = FHost;
  request.Port = FPort;
  request.Key = GetWSKey();
  request.Origin = FOptions.Origin();
  request.Protocol = Protocol();
  request.Authentication = &FAuthentication;
  request.Extensions = &Extensions();
  wpkBuildHandshakeRequest(request, lines);
  if (OnHandshake) OnHandshake(this, lines);
  if (FStripCredentials) wpkRemoveCredentialHeaders(lines);

  const std::string text = wpkHandshakeRequestText(lines);
  WriteBufferOpen();
  try {
    WriteBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    WriteBufferFlush();
  } catch (...) {
    WriteBufferCancel();
    throw;
  }
  WriteBufferClose();
}

namespace {

using TClock = std::chrono::steady_clock;

int64_t Ticks(TClock::time_point aValue) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(aValue.time_since_epoch()).count();
}

TClock::time_point FromTicks(int64_t aValue) {
  return TClock::time_point(std::chrono::nanoseconds(aValue));
}

const char* const kConnectTimedOut = "Connect timed out.";

}  // namespace

void TwpkWSConnectionClient::SetHandshakeDeadline(std::chrono::steady_clock::time_point aValue) {
  FHandshakeDeadline = Ticks(aValue);
}

bool TwpkWSConnectionClient::HandshakeTimedOut() const {
  const int64_t deadline = FHandshakeDeadline.load();
  return deadline != 0 && !Enabled() && TClock::now() >= FromTicks(deadline);
}

std::string TwpkWSConnectionClient::ReadRefusalBody(const TwpkStringList& aHeaders) {
  TIdIOHandler* handler = IOHandler();
  if (!handler) return std::string();
  const int64_t length = wpkHandshakeContentLength(aHeaders);
  const bool chunked = length < 0 && wpkHandshakeChunked(aHeaders);
  const size_t limit = length >= 0 ? static_cast<size_t>(std::min<int64_t>(
                                         length, static_cast<int64_t>(kwsMaxRefusalBody)))
                                   : kwsMaxRefusalBody;
  TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(kRefusalBodyWait);
  if (HasHandshakeDeadline()) deadline = std::min(deadline, FromTicks(FHandshakeDeadline.load()));
  std::function<bool(const uint8_t*, size_t)> done;
  if (chunked)
    done = [](const uint8_t* aData, size_t aSize) {
      bool complete = false;
      wpkDecodeChunkedBody(std::string(reinterpret_cast<const char*>(aData), aSize), &complete);
      return complete;
    };
  // Without a length or chunks the body ends with the peer's close.
  std::string body = handler->ReadAvailableBefore(limit, deadline, done);
  AddRecBytes(static_cast<int64_t>(body.size()));
  return chunked ? wpkDecodeChunkedBody(body) : body;
}

void TwpkWSConnectionClient::ReadHandshake() {
  TwpkStringList& lines = HeadersRequest();
  lines.Clear();
  TIdIOHandler* handler = IOHandler();
  if (!handler) return;
  const uint64_t consumed = handler->InputBuffer().ConsumedTotal();
  // Each wait for a line: ReadTimeout, and never past the handshake deadline.
  auto readLine = [this, handler]() {
    if (!HasHandshakeDeadline()) return handler->ReadLn("\n", IdTimeoutDefault, kMaxHandshakeLine);
    return handler->ReadLnBefore(FromTicks(FHandshakeDeadline.load()), "\n", kMaxHandshakeLine);
  };
  try {
    for (;;) {
      if (HandshakeTimedOut()) throw EIdConnectTimeout(kConnectTimedOut);
      const std::string line = readLine();
      if (line.empty()) break;
      if (lines.Count() >= kMaxHandshakeLines)
        throw TwpkWSException("Handshake Error: Response Header Too Large");
      lines.Add(line);
    }
  } catch (const EwpkRangeError&) {
    AddRecBytes(static_cast<int64_t>(handler->InputBuffer().ConsumedTotal() - consumed));
    throw TwpkWSException("Handshake Error: Response Header Too Large");
  } catch (const EIdReadTimeout&) {
    AddRecBytes(static_cast<int64_t>(handler->InputBuffer().ConsumedTotal() - consumed));
    // The wait that ended was the one up to the deadline (give or take the
    // clock's rounding).
    if (HasHandshakeDeadline() &&
        TClock::now() + std::chrono::milliseconds(2) >= FromTicks(FHandshakeDeadline.load()))
      throw EIdConnectTimeout(kConnectTimedOut);
    throw;
  }
  AddRecBytes(static_cast<int64_t>(handler->InputBuffer().ConsumedTotal() - consumed));

  std::string location;
  const int status = wpkHandshakeStatusCode(lines);
  // A refusal's text, followed by the service's own message when its body
  // carries one.
  auto withMessage = [this, status, &lines](const std::string& aText) {
    if (status == 0 || status == 101) return aText;
    const std::string message = wpkHandshakeErrorMessage(ReadRefusalBody(lines));
    return message.empty() ? aText : aText + ": " + message;
  };
  try {
    FHandshake = std::make_unique<TwpkWSHandShakeClient>(lines);
    location = FHandshake->Check(FKey, Protocol(), static_cast<bool>(OnRedirect));
  } catch (const TwpkWSException& E) {
    throw TwpkWSException(withMessage(E.what()));
  } catch (const EIdException&) {
    throw;
  } catch (const EwpkException& E) {
    throw EwpkException(withMessage(E.what()));
  }
  if (!location.empty()) {
    OnRedirect(this, location);
    return;
  }
  SetProtocol(FHandshake->Protocols());
  Extensions().DecodeExtensions(FHandshake->Extensions());
  SetEnabled(true);
  if (OnEnabled) OnEnabled(this);
}

void TwpkWSConnectionClient::CheckProtocol() {
  wpkCheckWSProtocol(Protocol(), FHandshake ? FHandshake->Protocols() : std::string());
}

void TwpkWSConnectionClient::DoBeforeDisconnect() {
  if (!OnBeforeDisconnect || FBeforeDisconnect.exchange(true)) return;
  OnBeforeDisconnect(this);
}

void TwpkWSConnectionClient::Close(int32_t aCloseCode) {
  FClosedLocally = true;
  TwpkWSConnection_Indy::Close(aCloseCode);
}

void TwpkWSConnectionClient::Disconnect(int32_t aCloseCode) {
  FClosedLocally = true;
  TwpkWSConnection_Indy::Disconnect(aCloseCode);
}

void TwpkWSConnectionClient::DoCloseAndDisconnect(const std::string& aMsg, int32_t aCloseCode) {
  DoBeforeDisconnect();
  TwpkWSConnection_Indy::DoCloseAndDisconnect(aMsg, aCloseCode);
}

void TwpkWSConnectionClient::DisconnectTransport() {
  const bool wasOpen = TransportOpened();
  TwpkWSConnection_Indy::DisconnectTransport();
  if (wasOpen) DoTransportStatusDisconnected();
}

}  // namespace wpk
