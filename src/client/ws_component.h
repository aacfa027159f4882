// The component bases of the WebSocket client, from the routing of
// notifications to an attached API component up to the client's address,
// TLS and throttle settings.  TwpkWSClient (ws_client.h) adds the
// connection handling.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/critical_section.h"
#include "base/string_list.h"
#include "base/timer.h"
#include "client/ws_api.h"
#include "client/ws_client_options.h"
#include "client/ws_component_base.h"
#include "transport/tls_options.h"
#include "websocket/ws_extensions.h"

namespace wpk {

using TwpkWSHandshakeEvent =
    std::function<void(TwpkWSConnectionPtr Connection, TwpkStringList& Headers)>;

// Routing to an attached API component, the handshake event, the offered
// sub-protocols and the options every WebSocket component has.
class TwpkWSComponent : public TwpkWSComponent_Base {
public:
  TwpkWSComponent();
  ~TwpkWSComponent() override;

  // ---- API component ----
  // The attached API component, or nullptr.
  TwpkWSAPI* API() const { return FAPI.load(); }

  // ---- sub-protocols offered in the handshake ----
  void RegisterProtocol(const std::string& aProtocol);
  void UnRegisterProtocol(const std::string& aProtocol);
  // The offered list, comma-separated (empty: no Sec-WebSocket-Protocol line).
  virtual std::string Protocol() const;

  // ---- options ----
  virtual TwpkWSSpecifications& Specifications() { return FSpecifications; }
  void SetSpecifications(const TwpkWSSpecifications& aValue) { FSpecifications.Assign(aValue); }
  TwpkWSLogFile& LogFile() { return FLogFile; }
  void SetLogFile(const TwpkWSLogFile& aValue) { FLogFile.Assign(aValue); }
  TwpkWSHeartBeat_Options& HeartBeat() { return FHeartBeat; }
  void SetHeartBeat(const TwpkWSHeartBeat_Options& aValue) { FHeartBeat.Assign(aValue); }
  TwpkTCPKeepAlive& TCPKeepAlive() { return FTCPKeepAlive; }
  void SetTCPKeepAlive(const TwpkTCPKeepAlive& aValue) { FTCPKeepAlive.Assign(aValue); }
  TwpkWSExtensions& Extensions() { return FExtensions; }
  void SetExtensions(const TwpkWSExtensions& aValue) { FExtensions.Assign(aValue); }

  // Keep-alive hook, asked when a heartbeat is due: true when the attached
  // API component sent a keep-alive of its own for aConnection, so that no
  // ping is needed.  Only asked for a connection without a sub-protocol;
  // false without an API component or connection.
  bool DoAPIKeepAlive(const TwpkWSConnectionPtr& aConnection);

  // ---- heartbeat and watchdog ----
  //
  // Heartbeat: while connected, a tick every HeartBeat.Interval seconds sends
  // a ping (hbtOnlyIfNoMsgRcvInterval: only when nothing was received for
  // Interval seconds); with HeartBeat.Timeout > 0 a second timer checks every
  // Timeout seconds that the pong came back and otherwise reports "HeartBeat
  // Timeout exceeded." through DoException, which closes the connection.
  //
  // Watchdog (client components): after a connection loss the application
  // did not ask for, or a failed connect, a tick every WatchDog.Interval
  // seconds reconnects, at most WatchDog.Attempts times (0: no limit) until
  // a connect succeeds.  DoStartWatchDog takes WatchDog.Interval again at
  // every call, also while the watchdog runs: a failed attempt calls it after
  // reporting its exception, so an OnException handler that changes
  // WatchDog().SetInterval() sets the pause before the next attempt (the
  // running timer is then replaced, so the new pause counts from that call).
  // A start asked for on a worker thread while NotifyEvents is a queued mode
  // runs on the main thread after the notifications queued before it, so
  // such a handler has run by then.
  //
  // All three run on TwpkTimer threads and deliver their ticks as
  // NotifyEvents says (changing NotifyEvents changes the existing timers).
  int32_t WatchDogAttempts() const { return FWatchDogAttempts.load(); }
  void SetWatchDogAttempts(int32_t aValue) { FWatchDogAttempts = aValue; }
  bool WatchDogEnabled() const { return FWatchDogEnabled.load(); }
  // Whether the watchdog timer exists (it runs from a start point to a stop
  // point or the attempt limit).
  bool WatchDogRunning() const;
  // Creates the heartbeat timer when needed (a timer of an earlier
  // connection is replaced) and starts it; nothing unless HeartBeat.Enabled.
  virtual void DoStartHeartBeat();
  // Stops the heartbeat timer for good (it is freed at the next start).
  virtual void DoStopHeartBeat();
  // The same for the time-out check (nothing unless HeartBeat.Timeout > 0).
  void DoStartHeartBeatTimeout();
  void DoStopHeartBeatTimeout();
  // Starts the watchdog, or sets the interval of the running one; nothing
  // unless WatchDog.Enabled, nor once WatchDog.Attempts attempts were made
  // since the last connect.
  virtual void DoStartWatchDog();
  // Frees the watchdog timer; the next start creates a new one.
  virtual void DoStopWatchDog();
  // Asked when a heartbeat is due: true when a keep-alive of its own was
  // sent, so that no ping is needed (the API component's hook).
  virtual bool DoCustomHeartBeat(const TwpkWSConnectionPtr& aConnection);

  // ---- handshake ----
  // Raised while the request is being built: handlers add, change or
  // remove request lines.  Always complete before the request is written:
  // on the connecting thread with neNoSync, otherwise on the main thread
  // while the connecting thread waits.
  TwpkWSHandshakeEvent OnHandshake;
  virtual void DoEventHandshake(TwpkWSConnectionPtr aConnection, TwpkStringList& aHeaders);
  virtual void DoNotifyHandshake(const TwpkWSConnectionPtr& aConnection);

  // ---- routing: an attached API component (RawMessages false) receives
  // the notifications instead of this component's events ----
  void DoNotifyConnect(const TwpkWSConnectionPtr& aConnection) override;
  void DoNotifyDisconnect(const TwpkWSConnectionPtr& aConnection) override;
  void DoNotifyMessage(const TwpkWSConnectionPtr& aConnection) override;
  void DoNotifyBinary(const TwpkWSConnectionPtr& aConnection) override;
  void DoNotifyFragmented(const TwpkWSConnectionPtr& aConnection, TwpkMemoryStream& aData,
                          TOpcode aOpCode, bool aContinuation) override;
  void DoNotifyError(const TwpkWSConnectionPtr& aConnection) override;
  using TwpkWSComponent_Base::DoNotifyException;
  void DoNotifyException(const TwpkWSConnectionPtr& aConnection,
                         const std::exception* aException = nullptr) override;

  void SetNotifyEvents(TwsNotifyEvent aValue) override;

protected:
  // The API component that receives a connection's notifications instead
  // of this component (nullptr: this component's own events).
  TwpkWSAPI* RoutedAPI(const TwpkWSConnectionPtr& aConnection) const;
  bool HasErrorHandler(const TwpkWSConnectionPtr& aConnection) const override;
  bool HasExceptionHandler(const TwpkWSConnectionPtr& aConnection) const override;
  void Notification(TwpkComponent_Base* aComponent, TOperation aOperation) override;
  // Runs the handshake events of the listed connections (main thread).
  void DrainHandshakes();
  void SetAPI(TwpkWSAPI* aValue);
  static TwpkWSAPI_client* CheckAPI(TwpkWSAPI* aObject);

  // ---- heartbeat and watchdog steps ----
  // The ticks (the client overrides them) and the timers' exception
  // handlers, which report through DoException with the current connection
  // and close it.
  virtual void DoHeartBeatTimeout() {}
  virtual void DoHeartBeatTimeoutException(const std::exception& E);
  virtual void DoHeartBeat() {}
  virtual void DoHeartBeatException(const std::exception& E);
  virtual void DoWatchDog() {}
  virtual void DoWatchDogException(const std::exception& E);
  // The connection the heartbeat and exception handlers work on.
  virtual TwpkWSConnectionPtr HeartBeatConnection() const { return nullptr; }
  // The watchdog options (client components have them).
  virtual const TwpkTCPWatchDog_Options* WatchDogOptions() const { return nullptr; }
  // Bumped by every DoStopWatchDog: a tick that sees it change while it runs
  // was overtaken by a connect (or Active := false) and counts no attempt.
  uint64_t WatchDogRun() const { return FWatchDogRun.load(); }
  // Frees all three timers (destructors call it before anything a tick may
  // use goes away).
  void FreeTimers();

  std::atomic<bool> FWatchDogEnabled{false};
  std::atomic<int32_t> FWatchDogAttempts{0};

private:
  std::atomic<TwpkWSAPI*> FAPI{nullptr};
  // FAPI seen as a component, kept to recognise its removal notification.
  TwpkComponent_Base* FAPIComponent = nullptr;
  TwpkStringList FProtocols;
  mutable std::mutex FProtocolsLock;
  TwpkWSSpecifications FSpecifications;
  TwpkWSLogFile FLogFile;
  TwpkWSHeartBeat_Options FHeartBeat;
  TwpkTCPKeepAlive FTCPKeepAlive;
  TwpkWSExtensions FExtensions;
  // Guards the three timer references; never held while a timer is freed.
  mutable TwpkCriticalSection FTimersLock;
  std::unique_ptr<TwpkTimer> FHeartBeatTimeoutTimer;
  std::unique_ptr<TwpkTimer> FHeartBeatTimer;
  std::unique_ptr<TwpkTimer> FWatchDogTimer;
  std::atomic<uint64_t> FWatchDogRun{0};
  // Creates a timer configured for this component (not yet started).
  std::unique_ptr<TwpkTimer> NewTimer(const std::string& aName,
                                      void (TwpkWSComponent::*aTick)(),
                                      void (TwpkWSComponent::*aException)(const std::exception&));
  void StartWatchDogNow();
  std::mutex FSyncHandshakeLock;
  std::vector<TwpkWSConnectionPtr> FSyncHandshake;
};

// Client side: the watchdog options, the writes, the URL and the delayed
// freeing of connections.
class TwpkWSComponent_Client : public TwpkWSComponent {
public:
  TwpkWSComponent_Client();
  ~TwpkWSComponent_Client() override;

  // The client never uses the Hixie draft: reading clears it.
  TwpkWSSpecifications& Specifications() override;

  // True exactly for neNoSync: the last disconnected connection is then
  // kept until the next disconnect (its handler ran inside that connection's
  // own reading code) or the component's destruction.
  bool FreeConnectionOnDestroy() const { return FFreeConnectionOnDestroy; }
  void SetFreeConnectionOnDestroy(bool aValue) { FFreeConnectionOnDestroy = aValue; }
  void SetNotifyEvents(TwsNotifyEvent aValue) override;
  void FreeConnection(const std::shared_ptr<TwpkSocketConnection_Base>& aConnection) override;

  // Attaches aObject ("Error API: %s not supported." unless it is a
  // client-side API component): it takes this component as its Client and
  // this component's NotifyEvents; a non-empty endpoint becomes the URL.  A
  // component attached before is detached first.
  virtual void RegisterAPI(TwpkWSAPI* aObject);
  virtual void UnRegisterAPI(TwpkWSAPI* aObject);

  TwpkWSWatchDogClient_Options& WatchDog() { return FWatchDog; }
  virtual void SetWatchDog(const TwpkWSWatchDogClient_Options& aValue) { FWatchDog.Assign(aValue); }

  // Writes through the current connection; nothing without one.
  virtual void WriteData(const std::string& aText, int32_t aSize = 0,
                         TwsStreaming aStreaming = stmNone);
  virtual void WriteData(TwpkStream& aStream, int32_t aSize = 0, TwsStreaming aStreaming = stmNone);
  virtual std::string WriteAndWaitData(const std::string& aText, int32_t aTimeout);
  virtual TwpkMemoryStream* WriteAndWaitData(TwpkStream& aStream, int32_t aSize,
                                             TwsStreaming aStreaming, int32_t aTimeout);

  // Splits a URL into host, port, TLS, protocol choice and request path.
  virtual void SetURL(const std::string& aURL) = 0;

  // A connect stops the watchdog and resets its attempt count.
  void DoEventConnect(TwpkWSConnectionPtr aConnection) override;

protected:
  const TwpkTCPWatchDog_Options* WatchDogOptions() const override { return &FWatchDog; }

private:
  bool FFreeConnectionOnDestroy = false;
  std::mutex FDelayedLock;
  std::shared_ptr<TwpkSocketConnection_Base> FDelayedFreeConnection;
  TwpkWSWatchDogClient_Options FWatchDog;
};

// Address, TLS and activation.
class TwpkWSComponent_WSClient : public TwpkWSComponent_Client {
public:
  TwpkWSComponent_WSClient();
  ~TwpkWSComponent_WSClient() override;

  const std::string& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const std::string& aValue) { FBoundIP = aValue; }
  uint16_t BoundPort() const { return FBoundPort; }
  void SetBoundPort(uint16_t aValue) { FBoundPort = aValue; }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& aValue);
  int32_t Port() const { return FPort; }
  void SetPort(int32_t aValue);
  bool TLS() const { return FTLS; }
  void SetTLS(bool aValue);
  TwpkWSTLS_Options& TLSOptions() { return FTLSOptions; }
  virtual void SetTLSOptions(const TwpkWSTLS_Options& aValue) { FTLSOptions.Assign(aValue); }

  // "ws"/"wss" (and "tcp"/"tcps" for plain TCP) URLs: host, port (default
  // 80, or 443 with TLS), TLS, Specifications.RFC6455 and Options.Parameters
  // (path, plus "?" and the query).  A port that is not a number raises
  // EwpkConvertError (Host and TLS are set by then).
  void SetURL(const std::string& aURL) override;

  // Reading: true while a connection object exists.  Writing true connects
  // (when attached, the API component's activation hook runs first); false
  // disconnects.
  virtual bool Active() const { return false; }
  virtual void SetActive(bool aValue);

  // Request options (the URL setter writes Parameters).
  TwpkWSOptionsClient& Options() { return FOptions; }
  virtual void SetOptions(const TwpkWSOptionsClient& aValue) { FOptions.Assign(aValue); }

protected:
  // Whether the current target (Host, Port, TLS) leaves the one the
  // application configured (redirects move the target without changing
  // what was configured).
  bool LeavesConfiguredTarget() const;
  // Set while the URL of a redirect is applied.
  std::atomic<bool> FFollowingRedirect{false};

private:
  std::string FBoundIP;
  uint16_t FBoundPort = 0;
  std::string FHost;
  int32_t FPort = 80;
  bool FTLS = false;
  TwpkWSTLS_Options FTLSOptions;
  TwpkWSOptionsClient FOptions;
  std::string FConfiguredHost;
  int32_t FConfiguredPort = 80;
  bool FConfiguredTLS = false;
};

class TwpkWSComponent_Client_Indy : public TwpkWSComponent_WSClient {
public:
  TwpkWSThrottle& Throttle() { return FThrottle; }
  virtual void SetThrottle(const TwpkWSThrottle& aValue) { FThrottle.Assign(aValue); }

private:
  TwpkWSThrottle FThrottle;
};

}  // namespace wpk
