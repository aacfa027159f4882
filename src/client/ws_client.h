// The WebSocket client component.
//
//   TwpkWebSocketClient client;
//   client.SetURL("wss://example.com/chat?room=1");
//   client.OnConnect = [](TwpkWSConnectionPtr c) { ... };
//   client.OnMessage = [](TwpkWSConnectionPtr c, const std::string& text) { ... };
//   client.SetActive(true);           // connects; failures go to OnException
//   client.WriteData("hello");
//   client.SetActive(false);          // disconnects; OnDisconnect follows
//
// Setting Active runs the whole connect (TCP, TLS, handshake request) on
// the calling thread; the TCP client's reading thread then reads the
// handshake answer and every frame.  Events are delivered according to
// NotifyEvents (default neAsynchronous: on the main thread, which must run
// its dispatcher, e.g. wpkRunUntil).  No exception leaves SetActive.
// A window calls Start()/Stop() instead: the connect runs on a thread of its
// own, and Stop (or SetActive(false), or destroying the client) ends a
// connect that hangs at once, reporting no error for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/ws_client_options.h"
#include "client/ws_component.h"
#include "client/ws_connection_client.h"
#include "client/ws_http_get.h"
#include "transport/log_file.h"
#include "transport/tcp_client.h"
#include "transport/throttle.h"
#include "transport/tls_openssl.h"

namespace wpk {

class TwpkWSClient;

// The TCP client of the WebSocket client.
class TwpkWSCustomClient : public TwpkIdTCPClient {};

using TwpkWSBeforeConnectEvent = std::function<void(TwpkWSClient* Sender)>;
using TwpkWSBeforeHeartBeatEvent =
    std::function<void(TwpkWSClient* Sender, TwpkWSConnectionPtr Connection, bool& Handled)>;
using TwpkWSBeforeWatchDogEvent = std::function<void(TwpkWSClient* Sender, bool& Handled)>;
using TwpkWSLoadBalancerErrorEvent =
    std::function<void(TwpkWSClient* Sender, const std::string& Error)>;
// May supply a ready TLS handler (left empty: the client creates one).
using TwpkWSSSLGetHandlerEvent =
    std::function<void(TwpkWSClient* Sender, TwsSSLHandler aType,
                       std::unique_ptr<TwpkIOHandlerSSLOpenSSL>& aSSLHandler)>;
using TwpkWSSSLAfterCreateHandlerEvent = std::function<void(
    TwpkWSClient* Sender, TwsSSLHandler aType, TwpkIOHandlerSSLOpenSSL* aSSLHandler)>;
// Accept starts as the TLS layer's verdict AOk.
using TwpkWSSSLVerifyPeerEvent =
    std::function<void(TwpkWSClient* Sender, TIdX509& Certificate, bool AOk, int32_t ADepth,
                       int32_t AError, bool& Accept)>;
using TwpkWSSChannelVerifyPeerEvent =
    std::function<void(TwpkWSClient* Sender, void* aContext, int32_t aError, bool& Accept)>;

class TwpkWSClient : public TwpkWSComponent_Client_Indy {
public:
  TwpkWSClient();
  // Destroying while connected closes the connection without OnDisconnect.
  ~TwpkWSClient() override;

protected:
  // Ends everything this component runs on other threads (connects, Start
  // and Stop, timers, reading threads).  The most derived class's
  // destructor calls it first, so that none of those threads makes a
  // virtual call while the object is being taken apart; calling it again
  // does nothing more.
  void Shutdown();

public:
  // ---- activation ----
  bool Active() const override;
  void SetActive(bool aValue) override;
  // A stored Active = true connects once, here.
  void Loaded() override;
  // Connect / disconnect on a short-lived thread (serialised by the
  // component lock); both return at once.  Only the latest of them acts.
  // Stop (like SetActive(false), Disconnect and the destructor) ends a
  // connect that is still running at once, without reporting an error, and
  // a Start not yet under way does not connect any more.
  void Start();
  void Stop();
  // Active := true, then waits up to aTimeout ms for the handshake to
  // succeed; false at once when the connect failed.  On the main thread the
  // dispatcher keeps running while it waits.
  bool Connect(int32_t aTimeout);
  // Active := false, then waits up to aTimeout ms until the connection
  // object is gone; aTimeout <= 0 returns false at once.
  bool Disconnect(int32_t aTimeout);
  // Whether the TCP client's socket is connected.
  bool Connected();

  // ---- writing (nothing without a connection; errors go to OnError and
  // close the connection) ----
  void WriteData(const std::string& aText, int32_t aSize = 0,
                 TwsStreaming aStreaming = stmNone) override;
  void WriteData(TwpkStream& aStream, int32_t aSize = 0,
                 TwsStreaming aStreaming = stmNone) override;
  std::string WriteAndWaitData(const std::string& aText, int32_t aTimeout) override;
  // The answer stream belongs to the connection (valid until the next
  // binary message); nullptr when none came.
  TwpkMemoryStream* WriteAndWaitData(TwpkStream& aStream, int32_t aSize, TwsStreaming aStreaming,
                                     int32_t aTimeout) override;
  // Payload aText, or the local time "yyyymmddhhnnsszzz" when empty.
  void Ping(const std::string& aText = "");
  // Waits up to aTimeout ms for the matching pong.
  bool Ping(int32_t aTimeout, const std::string& aText = "");

  // ---- properties ----
  // The current connection object (nullptr when none).
  TwpkWSConnectionPtr Connection() const;
  // Milliseconds for the whole connect: name look-up, TCP connect, TLS
  // handshake and the wait for the handshake answer together; then the
  // connect fails with "Connect timed out." (OnException without a
  // connection).  0 and -1: no limit of its own (Connect(aTimeout) uses 0).
  int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int32_t aValue) { FConnectTimeout = aValue; }
  int32_t ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int32_t aValue) { FReadTimeout = aValue; }
  int32_t WriteTimeout() const { return FWriteTimeout; }
  void SetWriteTimeout(int32_t aValue) { FWriteTimeout = aValue; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion aValue) { FIPVersion = aValue; }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool aValue) { FUseNagle = aValue; }
  uint16_t BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(uint16_t aValue) { FBoundPortMin = aValue; }
  uint16_t BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(uint16_t aValue) { FBoundPortMax = aValue; }
  int32_t LingerState() const { return FLingerState; }
  void SetLingerState(int32_t aValue) { FLingerState = aValue; }
  bool DisableCS() const { return FDisableCS; }
  void SetDisableCS(bool aValue) { FDisableCS = aValue; }

  TwpkWSProxy_Options& Proxy() { return FProxy; }
  virtual void SetProxy(const TwpkWSProxy_Options& aValue) { FProxy.Assign(aValue); }
  TwpkWSAuthenticationClient_Options& Authentication() { return FAuthentication; }
  void SetAuthentication(const TwpkWSAuthenticationClient_Options& aValue) {
    FAuthentication.Assign(aValue);
  }
  TwpkWSLoadBalancerClient_Options& LoadBalancer() { return FLoadBalancer; }
  void SetLoadBalancer(const TwpkWSLoadBalancerClient_Options& aValue) {
    FLoadBalancer.Assign(aValue);
  }
  TwpkWSQueueClient_Options& QueueOptions() { return FQueueOptions; }
  void SetQueueOptions(const TwpkWSQueueClient_Options& aValue) { FQueueOptions.Assign(aValue); }

  // The TCP client of the current connect (created on demand).
  TwpkWSCustomClient* TCPClient();
  // The traffic log (created at the first connect with LogFile enabled and
  // a file name; it then stays open until the component goes).
  TwpkWSIdLogFileClient* InterceptLogFile() const { return FInterceptLogFile.get(); }
  // The throttle (created at the first connect with Throttle enabled; it
  // then heads the chain of every connect with Throttle enabled).
  TIdInterceptThrottler* InterceptThrottle() const { return FInterceptThrottle.get(); }

  // ---- events ----
  TwpkWSBeforeConnectEvent OnBeforeConnect;
  TwpkWSBeforeHeartBeatEvent OnBeforeHeartBeat;
  TwpkWSBeforeWatchDogEvent OnBeforeWatchDog;
  TwpkWSLoadBalancerErrorEvent OnLoadBalancerError;
  TwpkWSSSLGetHandlerEvent OnSSLGetHandler;
  TwpkWSSSLAfterCreateHandlerEvent OnSSLAfterCreateHandler;
  TwpkWSSSLVerifyPeerEvent OnSSLVerifyPeer;
  TwpkWSSChannelVerifyPeerEvent OnSChannelVerifyPeer;

  // Marks the connection disconnected, clears the current connection (Active
  // reads false from here) and delivers the disconnect once per connection.
  void DoNotifyDisconnect(const TwpkWSConnectionPtr& aConnection) override;

protected:
  void DoEventDisconnect(TwpkWSConnectionPtr aConnection, int aCode) override;

  // ---- heartbeat and watchdog ticks (see ws_component.h) ----
  // Pings the current connection unless hbtOnlyIfNoMsgRcvInterval finds
  // data received within Interval, OnBeforeHeartBeat handles the tick, or
  // the API component sends a keep-alive of its own; then starts the
  // time-out check.  No ping before the handshake has been accepted.
  void DoHeartBeat() override;
  // "HeartBeat Timeout exceeded." (closing the connection) when the pong of
  // the pings sent did not come back within Timeout seconds.
  void DoHeartBeatTimeout() override;
  // One reconnect attempt: on a client thread (Start) with neNoSync or once
  // Start was used, otherwise Active := true on the main thread.  Nothing
  // during a TCP connect or once the attempts are used up; Active := false
  // (which clears WatchDogEnabled) ends the watchdog at its next tick.
  void DoWatchDog() override;
  TwpkWSConnectionPtr HeartBeatConnection() const override { return Connection(); }

  // Stops the reading thread: marks the connection to stop reading,
  // terminates the thread and waits for it (not from the thread itself, and
  // not while it stays inside the read routine).
  virtual void DoStopReading();

  // ---- connect sequence ----
  // aRedirect: the connect follows a redirect (the redirect count goes on).
  // With ConnectTimeout > 0 the TCP connect, the TLS handshake and the wait
  // for the handshake answer together take at most that long; then the
  // connect fails with EIdConnectTimeout "Connect timed out.", reported
  // like any failed connect (OnException without a connection).
  virtual void DoActivate(bool aRedirect = false);
  bool DoConnect(int32_t aTimeout, bool aRedirect, uint64_t aCancelGen);
  // Ends a running connect (its waits wake, it reports nothing) and keeps a
  // connect requested before this call from starting.
  void CancelConnect();
  // The handshake answer did not come in time: the connection goes without
  // a disconnect notification and aError is reported without a connection.
  void FailConnect(TwpkWSCustomClient* aTCPClient, const TwpkWSConnectionClientPtr& aConnection,
                   const std::exception& aError);
  virtual void DoDeactivate();
  // Frees the objects of the previous connect (TLS handler, TCP client).
  void ReleaseConnectObjects();
  // Frees the given-up TCP clients whose reading thread has ended; with
  // aWait, ends those threads first (waiting, the dispatcher running).
  void FreeRetiredClients(bool aWait);
  // The load-balancer lookup (LoadBalancer.Enabled): the balancer's answer,
  // else the static server list.  It may replace Host, Port and TLS; it
  // never fails the connect (a stop of the connect still ends it).
  virtual void DoLoadBalancer();
  // Asks the balancer at LoadBalancer.Host:Port (https with
  // LoadBalancer.TLS) for a server binding (wpkReadLoadBalancerAnswer);
  // true when its answer replaced Host, Port and TLS.  Without a
  // LoadBalancer.Host there is nothing to ask.  A failure or an unusable
  // answer goes to OnLoadBalancerError; an empty answer is no failure.
  virtual bool DoLoadBalancerQuery();
  // The static server list: up to ten random picks of "scheme:host[:port]".
  virtual void DoLoadBalancerServers();
  // Raises OnLoadBalancerError: at once with neNoSync or on the main
  // thread, otherwise on the main thread (waiting with neSynchronous).
  void DoLoadBalancerError(const std::string& aError);
  // Creates (or takes from OnSSLGetHandler) the TLS handler.
  virtual std::unique_ptr<TwpkIOHandlerSSLOpenSSL> DoCreateSSLHandler();
  // Connect-time authentication (Authentication.Enabled), the first that
  // applies: Token with an OAuth or JWT provider (installs the token
  // handlers and starts it; returns true: the connect waits for the
  // token); Session (the session request; its ID becomes the request path
  // kwsAuthSessionPath + ID); URL (the request path kwsAuthURLPath + user +
  // "/" + password).  User, password and session ID go into the path as
  // encoded path segments (wpkEncodePathSegment), and never to a target
  // other than the configured one (after a redirect).  Header values that
  // could split the request raise EwpkAuthenticationError here, before
  // anything is sent.
  virtual bool DoAuthentication(uint64_t aCancelGen);
  // The session request: GET SessionURL(); true when the answer gave a
  // session ID (kept in Authentication.Session).  Raises on transport
  // errors and on a status other than 2xx.
  virtual bool DoSessionRequest();
  // http(s)://Host:Port/wpk/req/auth/session/<user>/<password>.
  virtual std::string SessionURL();
  // A GET with the component's TLSOptions (and its certificate check
  // OnSSLVerifyPeer), Proxy and IPVersion and a 10 s read time-out; a stop
  // of the connect (SetActive(false), Stop, destruction) ends it.
  std::string DoHTTPGet(const std::string& aURL);
  // The token provider's callbacks (on the provider's thread).  A token
  // replaces Token.AuthName/AuthToken and connects (unless connected, or
  // the connect was stopped since the provider was started); an empty one
  // is reported as "OAuth Error Token is empty".  Errors go to OnException
  // without a connection as the trimmed "<Error> <ErrorDescription>".
  void DoAuthToken(uint64_t aCancelGen, const std::string& aTokenType, const std::string& aToken);
  void DoAuthTokenError(const std::string& aError, const std::string& aErrorDescription);
  // Gives the TCP client its interceptor chain: the throttle, then the
  // traffic log, each when enabled (possibly none).
  virtual void DoInterceptChain(TwpkWSCustomClient* aTCPClient);

  // ---- handlers of the TCP client (reading thread unless noted) ----
  void DoTCPConnected(TwpkWSCustomClient* aTCPClient);  // connecting thread
  void DoTCPStatus(TwpkWSCustomClient* aTCPClient, TIdStatus aStatus);
  void DoTCPDisconnected(TwpkWSCustomClient* aTCPClient);
  void DoThreadPass(TwpkWSCustomClient* aTCPClient);
  void DoRead(TwpkWSCustomClient* aTCPClient);
  void DoReadException(TwpkWSCustomClient* aTCPClient, const std::exception& E);
  // Sends the connection's send queues, level 0 first.
  void DoSendQueues(const TwpkWSConnectionClientPtr& aConnection);

  // ---- handlers of the connection ----
  void InstallConnectionHandlers(const TwpkWSConnectionClientPtr& aConnection);
  void DoRedirect(const std::string& aLocation);

  // Runs aBody on a short-lived named thread (the destructor waits for it).
  void RunClientThread(const std::string& aName, std::function<void()> aBody);
  // Waits up to aTimeout ms for aDone (running the dispatcher on the main thread).
  static bool WaitFor(const std::function<bool()>& aDone, int32_t aTimeout);

private:
  // The activation itself; it does nothing once CancelConnect ran after
  // aCancelGen was taken.
  void ActivateFor(uint64_t aCancelGen, bool aRedirect);
  // The TCP connect of a configured TCP client (the end of an activation, or
  // of a connect that waited for a token).
  void ConnectConfigured(TwpkWSCustomClient* aTCPClient, uint64_t aCancelGen);
  // A failed activation: reported through OnException (not when it was
  // stopped), then the watchdog starts when enabled.
  void ActivateFailed(const std::exception* aError, uint64_t aCancelGen);
  bool ConnectCancelled() const { return FCancelGen.load() != FConnectGen.load(); }
  TwpkWSConnectionClientPtr CurrentConnection() const;
  void SetCurrentConnection(const TwpkWSConnectionClientPtr& aValue);
  bool IsCurrentTCPClient(const TwpkWSCustomClient* aTCPClient) const {
    return aTCPClient && aTCPClient == FCurrentTCPClient.load();
  }
  static std::string PingText(const std::string& aText);

  std::unique_ptr<TwpkWSCustomClient> FTCPClient;
  // TCP clients of earlier connects whose reading thread may still run
  // (it is never freed under its own feet), each with its last connection.
  struct TRetiredClient {
    std::unique_ptr<TwpkWSCustomClient> Client;
    std::weak_ptr<TwpkWSConnectionClient> Connection;
  };
  std::vector<TRetiredClient> FRetired;
  std::atomic<TwpkWSCustomClient*> FCurrentTCPClient{nullptr};
  bool FDisableCS = false;
  mutable std::mutex FConnectionLock;
  TwpkWSConnectionClientPtr FWSConnection;
  // The last connection bound to the current TCP client.
  std::weak_ptr<TwpkWSConnectionClient> FLastConnection;
  std::atomic<bool> FDisconnecting{false};
  TwpkWSProxy_Options FProxy;
  TwpkWSAuthenticationClient_Options FAuthentication;
  TwpkWSLoadBalancerClient_Options FLoadBalancer;
  TwpkIOHandlerSSLOpenSSL* FHandlerSSL = nullptr;  // owned by the TCP client
  // The HTTP tunnel or the SOCKS settings of the last connect through Proxy.
  std::unique_ptr<TIdCustomTransparentProxy> FTransparentProxy;
  // Shared with the connections that log their unmasked frames into it.
  std::shared_ptr<TwpkWSIdLogFileClient> FInterceptLogFile;
  std::shared_ptr<TIdInterceptThrottler> FInterceptThrottle;
  std::atomic<bool> FReadingThread{false};
  // The transport closed while the read routine ran (a protocol error's close
  // sequence): the disconnect is reported after the routine's exception.
  std::atomic<bool> FDisconnectAfterRead{false};
  bool FActive = false;
  int32_t FConnectTimeout = 0;
  TIdIPVersion FIPVersion = Id_IPv4;
  TwpkWSQueueClient_Options FQueueOptions;
  int32_t FReadTimeout = -1;
  int32_t FWriteTimeout = 0;
  bool FUseNagle = false;
  uint16_t FBoundPortMax = 0;
  uint16_t FBoundPortMin = 0;
  int32_t FLingerState = -1;
  std::atomic<bool> FThreadStart{false};
  std::atomic<bool> FConnecting{false};
  // Raised by every CancelConnect (under FConnectionLock); a connect runs
  // for the value it started with (FConnectGen).
  std::atomic<uint64_t> FCancelGen{0};
  std::atomic<uint64_t> FConnectGen{0};
  // Start/Stop requests: only the latest one acts.
  std::atomic<uint64_t> FRequests{0};
  // The TCP client whose Connect is running (for CancelConnect).
  std::mutex FConnectingLock;
  TwpkWSCustomClient* FConnectingTCP = nullptr;
  // The HTTP request of the connect (session, load balancer), for CancelConnect.
  TwpkHTTPGet* FHTTPRequest = nullptr;
  // Redirects followed since the last accepted handshake or connect asked
  // for by the application.
  std::atomic<int> FRedirects{0};

  std::mutex FThreadsLock;
  std::condition_variable FThreadsDone;
  int FThreads = 0;
};

// The component as applications place it.
class TwpkWebSocketClient : public TwpkWSClient {
public:
  TwpkWebSocketClient() = default;
  ~TwpkWebSocketClient() override { Shutdown(); }
};

}  // namespace wpk
