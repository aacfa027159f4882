#include "client/ws_connection_client.h"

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

void TwpkWSConnectionClient::ReadHandshake() {
  TwpkStringList& lines = HeadersRequest();
  lines.Clear();
  TIdIOHandler* handler = IOHandler();
  if (!handler) return;
  const uint64_t consumed = handler->InputBuffer().ConsumedTotal();
  try {
    for (;;) {
      const std::string line = handler->ReadLn("\n", IdTimeoutDefault, kMaxHandshakeLine);
      if (line.empty()) break;
      if (lines.Count() >= kMaxHandshakeLines)
        throw TwpkWSException("Handshake Error: Response Header Too Large");
      lines.Add(line);
    }
  } catch (const EwpkRangeError&) {
    AddRecBytes(static_cast<int64_t>(handler->InputBuffer().ConsumedTotal() - consumed));
    throw TwpkWSException("Handshake Error: Response Header Too Large");
  }
  AddRecBytes(static_cast<int64_t>(handler->InputBuffer().ConsumedTotal() - consumed));

  FHandshake = std::make_unique<TwpkWSHandShakeClient>(lines);
  const std::string location = FHandshake->Check(FKey, Protocol(), static_cast<bool>(OnRedirect));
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
