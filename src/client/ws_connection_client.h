// The client connection: writes the opening handshake request once the TCP
// connection is up, reads and checks the server's answer on the reading
// thread, and becomes Enabled when it is accepted.
#pragma once

#include <atomic>
#include <chrono>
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

  // The moment by which the server's answer must have been accepted (the
  // end of the connect time); none by default.  Reading the answer never
  // waits past it: it then fails with EIdConnectTimeout "Connect timed out.".
  void SetHandshakeDeadline(std::chrono::steady_clock::time_point aValue);
  bool HasHandshakeDeadline() const { return FHandshakeDeadline.load() != 0; }
  // Not enabled yet and the deadline has passed.
  bool HandshakeTimedOut() const;

  // How long the body of a refusal is waited for at most.
  static constexpr int32_t kRefusalBodyWait = 1000;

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
  // Reads the answer's lines and checks them.  A refusal (any status but
  // 101 that is not a followed redirect) fails with the check's message, to
  // which the service's own error message in the body is appended
  // (wpkHandshakeErrorMessage) after ": ".
  void ReadHandshake() override;
  // The body of a refused answer: by Content-Length (at most
  // kwsMaxRefusalBody bytes), chunked, or up to the peer's close; waits at
  // most kRefusalBodyWait ms (and not past the handshake deadline).
  std::string ReadRefusalBody(const TwpkStringList& aHeaders);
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
  std::atomic<int64_t> FHandshakeDeadline{0};  // steady clock, nanoseconds; 0: none
};

using TwpkWSConnectionClientPtr = std::shared_ptr<TwpkWSConnectionClient>;

}  // namespace wpk
