// The client connection: writes the opening handshake request once the TCP
// connection is up, reads and checks the server's answer on the reading
// thread, and becomes Enabled when it is accepted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/ws_client_options.h"
#include "client/ws_handshake.h"
#include "websocket/ws_connection_indy.h"

namespace wpk {

class TIdTCPClient;

class TwpkWSConnectionClient : public TwpkWSConnection_Indy,
                               public std::enable_shared_from_this<TwpkWSConnectionClient> {
public:
  // Bounds on the server's answer: the length of one line and the number of
  // lines (a hostile server cannot make the reader collect without end).
  static constexpr int32_t kMaxHandshakeLine = 16384;
  static constexpr int kMaxHandshakeLines = 256;

  TwpkWSConnectionClient();
  ~TwpkWSConnectionClient() override;

  // The host name and port the TCP client connected to ("Host:", "Origin:").
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& aValue) { FHost = aValue; }
  int32_t HostPort() const { return FPort; }
  void SetHostPort(int32_t aValue) { FPort = aValue; }

  // Copies of the component's settings (taken before DoInitialize).
  TwpkWSOptionsClient& Options() { return FOptions; }
  void SetOptions(const TwpkWSOptionsClient& aValue) { FOptions.Assign(aValue); }
  TwpkWSAuthenticationClient_Options& Authentication() { return FAuthentication; }
  void SetAuthentication(const TwpkWSAuthenticationClient_Options& aValue) {
    FAuthentication.Assign(aValue);
  }

  // When set, no "Authorization" or "Cookie" line leaves with the request,
  // whoever added it (the request goes to a server other than the one
  // configured, after a redirect).
  bool StripCredentials() const { return FStripCredentials; }
  void SetStripCredentials(bool aValue) { FStripCredentials = aValue; }

  // The Sec-WebSocket-Key sent, and the parsed answer (after it was read).
  const std::string& Key() const { return FKey; }
  const TwpkWSHandShakeClient* Handshake() const { return FHandshake.get(); }

  // The request path.
  std::string URL() const override { return FOptions.Parameters(); }

  // Binds the open TCP connection, then writes the request (or, for plain
  // TCP, enables the connection at once).
  void DoInitialize(TIdTCPClient& aTCPClient);
  // Builds the request (raising OnHandshake, where lines may be added) and
  // writes it.
  virtual void WriteHandshake();
  // A new key (wpkNewWebSocketKey), kept in Key().
  std::string GetWSKey();
  // The server's sub-protocol must be one of those offered.
  void CheckProtocol();
  // Raises OnBeforeDisconnect once per connection.
  void DoBeforeDisconnect();
  // The application closed the connection (Close or Disconnect).
  bool ClosedLocally() const { return FClosedLocally.load(); }
  void MarkClosedLocally() { FClosedLocally = true; }

  void Close(int32_t aCloseCode) override;
  using TwpkWSConnection::Close;
  void Disconnect(int32_t aCloseCode) override;
  using TwpkWSConnection::Disconnect;
  void DoCloseAndDisconnect(const std::string& aMsg, int32_t aCloseCode) override;

  std::function<void(TwpkWSConnectionClient* Sender)> OnEnabled;
  std::function<void(TwpkWSConnectionClient* Sender)> OnBeforeDisconnect;
  std::function<void(TwpkWSConnectionClient* Sender, const std::string& aLocation)> OnRedirect;

protected:
  void ReadHandshake() override;
  // Closing the transport here also reports "disconnected" to the TCP
  // client's status callback, so the owning component learns of it.
  void DisconnectTransport() override;

private:
  std::string FHost;
  int32_t FPort = 0;
  TwpkWSOptionsClient FOptions;
  TwpkWSAuthenticationClient_Options FAuthentication;
  std::atomic<bool> FBeforeDisconnect{false};
  std::atomic<bool> FClosedLocally{false};
  bool FStripCredentials = false;
  std::string FKey;
  std::unique_ptr<TwpkWSHandShakeClient> FHandshake;
};

using TwpkWSConnectionClientPtr = std::shared_ptr<TwpkWSConnectionClient>;

}  // namespace wpk
