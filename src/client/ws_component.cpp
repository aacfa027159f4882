/*
 * Implements the WebSocket client component in three layers. TwpkWSComponent runs the heartbeat,
 * heartbeat-timeout and watchdog timers under one lock, queues handshake notifications for the
 * main thread, and routes each connection event either to the attached API component or to its own
 * base handlers. TwpkWSComponent_Client adds API registration, keeps one connection for delayed
 * freeing in the unsynchronised mode, and resets the watchdog on connect. TwpkWSComponent_WSClient
 * turns a URL into host, port, TLS, protocol choice and request path, and keeps the configured
 * target apart from the live one while following redirects.
 */
#include "client/ws_component.h"

#include <charconv>
#include <utility>

#include "base/dispatcher.h"
#include "base/helpers.h"
#include "client/ws_handshake.h"
#include "websocket/ws_connection.h"

namespace wpk {

// ---- TwpkWSComponent ----

TwpkWSComponent::TwpkWSComponent() = default;

// Disown and Destroying run before the timers are freed; the timer callbacks made by NewTimer
// return when IsDestroying is true.
TwpkWSComponent::~TwpkWSComponent() {
  Disown();
  Destroying();
  FreeTimers();
}

// Both pointers are always set together; FAPIComponent is the one Notification compares against a
// removed component.
void TwpkWSComponent::SetAPI(TwpkWSAPI* aValue) {
  FAPI = aValue;
  FAPIComponent = aValue;
}

TwpkWSAPI_client* TwpkWSComponent::CheckAPI(TwpkWSAPI* aObject) {
  auto* api = dynamic_cast<TwpkWSAPI_client*>(aObject);
  // A null pointer yields "Error API: nil not supported."; an unsupported object yields its class
  // name in the same message.
  if (!api)
    throw EwpkException("Error API: " + (aObject ? aObject->ClassName() : std::string("nil")) +
                        " not supported.");
  return api;
}

void TwpkWSComponent::Notification(TwpkComponent_Base* aComponent, TOperation aOperation) {
  TwpkWSComponent_Base::Notification(aComponent, aOperation);
  // Only the removal of the attached API component clears it; removals of other components fall
  // through to the base only.
  if (aOperation == TOperation::opRemove && FAPI.load() && aComponent == FAPIComponent)
    SetAPI(nullptr);
}

bool TwpkWSComponent::DoAPIKeepAlive(const TwpkWSConnectionPtr& aConnection) {
  auto* api = dynamic_cast<TwpkWSAPI_client*>(FAPI.load());
  // The API keep-alive is used only for a connection that negotiated no subprotocol. Without an
  // API component or a connection the result is false.
  if (!api || !aConnection || !aConnection->Protocol().empty()) return false;
  return api->DoKeepAlive();
}

// ---- heartbeat and watchdog timers ----

std::unique_ptr<TwpkTimer> TwpkWSComponent::NewTimer(
    const std::string& aName, void (TwpkWSComponent::*aTick)(),
    void (TwpkWSComponent::*aException)(const std::exception&)) {
  auto timer = std::make_unique<TwpkTimer>();
  timer->SetDebugName(aName);
  timer->SetNotifyEvents(NotifyEvents());
  // The token lets each callback check that this component still exists before it dereferences
  // this.
  const auto self = SelfToken();
  timer->OnTimer = [this, self, aTick](TwpkTimer*) {
    if (!Alive(self) || IsDestroying()) return;
    (this->*aTick)();
  };
  timer->OnException = [this, self, aException](TwpkTimer*, const std::exception& E) {
    if (!Alive(self) || IsDestroying()) return;
    (this->*aException)(E);
  };
  return timer;
}

void TwpkWSComponent::DoStartHeartBeat() {
  // Heartbeat disabled: no timer is created or touched.
  if (IsDestroying() || !FHeartBeat.Enabled()) return;
  std::unique_ptr<TwpkTimer> previous;
  {
    std::lock_guard<TwpkCriticalSection> guard(FTimersLock);
    // A timer once stopped does not run again: an earlier connection's goes.
    if (FHeartBeatTimer && FHeartBeatTimer->Terminated()) previous = std::move(FHeartBeatTimer);
    if (!FHeartBeatTimer)
      FHeartBeatTimer = NewTimer("HeartBeat", &TwpkWSComponent::DoHeartBeat,
                                 &TwpkWSComponent::DoHeartBeatException);
    // Seconds to milliseconds: Interval 300 becomes 300000.
    FHeartBeatTimer->SetInterval(FHeartBeat.Interval() * 1000);
    // An interval of 0 or less leaves the timer disabled, so no heartbeat ticks.
    if (FHeartBeatTimer->Interval() > 0 && !FHeartBeatTimer->Enabled())
      FHeartBeatTimer->SetEnabled(true);
  }
  // The replaced timer is freed only after FTimersLock is released.
  wpkFreeThread(previous);
}

void TwpkWSComponent::DoStopHeartBeat() {
  std::lock_guard<TwpkCriticalSection> guard(FTimersLock);
  // Only disabled; the object stays and the next DoStartHeartBeat reuses it unless it has
  // terminated.
  if (FHeartBeatTimer) FHeartBeatTimer->SetEnabled(false);
}

void TwpkWSComponent::DoStartHeartBeatTimeout() {
  // A Timeout of 0 or less means no timeout timer is created at all.
  if (IsDestroying() || FHeartBeat.Timeout() <= 0) return;
  std::unique_ptr<TwpkTimer> previous;
  {
    std::lock_guard<TwpkCriticalSection> guard(FTimersLock);
    if (FHeartBeatTimeoutTimer && FHeartBeatTimeoutTimer->Terminated())
      previous = std::move(FHeartBeatTimeoutTimer);
    if (!FHeartBeatTimeoutTimer)
      FHeartBeatTimeoutTimer =
          NewTimer("HeartBeatTimeout", &TwpkWSComponent::DoHeartBeatTimeout,
                   &TwpkWSComponent::DoHeartBeatTimeoutException);
    FHeartBeatTimeoutTimer->SetInterval(FHeartBeat.Timeout() * 1000);
    if (FHeartBeatTimeoutTimer->Interval() > 0 && !FHeartBeatTimeoutTimer->Enabled())
      FHeartBeatTimeoutTimer->SetEnabled(true);
  }
  wpkFreeThread(previous);
}

void TwpkWSComponent::DoStopHeartBeatTimeout() {
  std::lock_guard<TwpkCriticalSection> guard(FTimersLock);
  if (FHeartBeatTimeoutTimer) FHeartBeatTimeoutTimer->SetEnabled(false);
}

bool TwpkWSComponent::WatchDogRunning() const {
  std::lock_guard<TwpkCriticalSection> guard(FTimersLock);
  // True whenever a watchdog timer object exists, even a disabled one; DoStopWatchDog and
  // FreeTimers are what clear it.
  return FWatchDogTimer != nullptr;
}

void TwpkWSComponent::DoStartWatchDog() {
  if (IsDestroying()) return;
  const TwpkTCPWatchDog_Options* options = WatchDogOptions();
  if (!options || !options->Enabled()) return;
  // On a worker thread with a queued mode, the notifications of the failure
  // that led here are still on their way to the main thread: start after
  // them, so that their handlers may still change the interval.
  if (NotifyEvents() != neNoSync && !wpkIsMainThread()) {
    // The queued lambda re-checks FWatchDogEnabled when it runs on the main thread and starts only
    // if the watchdog is still wanted.
    RunOnMain([](TwpkWSComponent_Base* aOwner) {
      auto* self = static_cast<TwpkWSComponent*>(aOwner);
      // Active := false came first: no watchdog any more.
      if (self->FWatchDogEnabled) self->StartWatchDogNow();
    }, false);
    return;
  }
  StartWatchDogNow();
}

void TwpkWSComponent::StartWatchDogNow() {
  if (IsDestroying()) return;
  const TwpkTCPWatchDog_Options* options = WatchDogOptions();
  if (!options || !options->Enabled()) return;
  // The attempts since the last connect are used up: nothing to wait for.
  const int32_t limit = options->Attempts();
  // With Attempts 3 and three attempts counted, no timer is started; Attempts 0 never limits.
  if (limit > 0 && FWatchDogAttempts >= limit) return;
  // Seconds to milliseconds: the client default of 10 becomes 10000.
  const int32_t interval = options->Interval() * 1000;
  std::unique_ptr<TwpkTimer> previous;
  {
    std::lock_guard<TwpkCriticalSection> guard(FTimersLock);
    // A running timer with another interval is replaced, so that the new
    // pause counts from now rather than from the tick before.
    if (FWatchDogTimer && (FWatchDogTimer->Terminated() ||
                           (FWatchDogTimer->Enabled() && FWatchDogTimer->Interval() != interval)))
      previous = std::move(FWatchDogTimer);
    if (!FWatchDogTimer)
      FWatchDogTimer = NewTimer("WatchDog", &TwpkWSComponent::DoWatchDog,
                                &TwpkWSComponent::DoWatchDogException);
    FWatchDogTimer->SetInterval(interval);
    // A timer kept with an unchanged interval keeps running without restarting its pause.
    if (interval > 0 && !FWatchDogTimer->Enabled()) FWatchDogTimer->SetEnabled(true);
  }
  wpkFreeThread(previous);
}

void TwpkWSComponent::DoStopWatchDog() {
  std::unique_ptr<TwpkTimer> timer;
  {
    std::lock_guard<TwpkCriticalSection> guard(FTimersLock);
    // FWatchDogRun changes on every stop under the lock. Moving the timer out makes
    // WatchDogRunning report false at once.
    ++FWatchDogRun;
    timer = std::move(FWatchDogTimer);
  }
  wpkFreeThread(timer);
}

void TwpkWSComponent::FreeTimers() {
  std::unique_ptr<TwpkTimer> heartBeat, timeout, watchDog;
  {
    // All three timers are taken out under one lock and freed after it is released; FWatchDogRun
    // is bumped as in DoStopWatchDog.
    std::lock_guard<TwpkCriticalSection> guard(FTimersLock);
    ++FWatchDogRun;
    heartBeat = std::move(FHeartBeatTimer);
    timeout = std::move(FHeartBeatTimeoutTimer);
    watchDog = std::move(FWatchDogTimer);
  }
  wpkFreeThread(heartBeat);
  wpkFreeThread(timeout);
  wpkFreeThread(watchDog);
}

bool TwpkWSComponent::DoCustomHeartBeat(const TwpkWSConnectionPtr& aConnection) {
  // Protocol handler objects are not used here: only the API component's hook.
  return DoAPIKeepAlive(aConnection);
}

void TwpkWSComponent::DoHeartBeatTimeoutException(const std::exception& E) {
  DoException(HeartBeatConnection(), E.what(), true, &E);
}

void TwpkWSComponent::DoHeartBeatException(const std::exception& E) {
  DoException(HeartBeatConnection(), E.what(), true, &E);
}

void TwpkWSComponent::DoWatchDogException(const std::exception& E) {
  DoException(HeartBeatConnection(), E.what(), true, &E);
}

void TwpkWSComponent::RegisterProtocol(const std::string& aProtocol) {
  std::lock_guard<std::mutex> guard(FProtocolsLock);
  // Empty names and duplicates are ignored, so each name appears once.
  if (!aProtocol.empty() && FProtocols.IndexOf(aProtocol) < 0) FProtocols.Add(aProtocol);
}

void TwpkWSComponent::UnRegisterProtocol(const std::string& aProtocol) {
  std::lock_guard<std::mutex> guard(FProtocolsLock);
  const int index = FProtocols.IndexOf(aProtocol);
  // Removing an unknown name does nothing.
  if (index >= 0) FProtocols.Delete(index);
}

std::string TwpkWSComponent::Protocol() const {
  std::lock_guard<std::mutex> guard(FProtocolsLock);
  std::string list;
  // Joined with commas and no spaces, in registration order: "chat" then "json" gives "chat,json";
  // no protocols gives an empty string.
  for (const auto& name : FProtocols.Items()) list += (list.empty() ? "" : ",") + name;
  return list;
}

void TwpkWSComponent::SetNotifyEvents(TwsNotifyEvent aValue) {
  TwpkWSComponent_Base::SetNotifyEvents(aValue);
  std::lock_guard<TwpkCriticalSection> guard(FTimersLock);
  // Timers already made follow the new mode; timers made later take it from NewTimer.
  for (TwpkTimer* timer : {FHeartBeatTimeoutTimer.get(), FHeartBeatTimer.get(), FWatchDogTimer.get()})
    if (timer) timer->SetNotifyEvents(aValue);
}

// ---- handshake ----

void TwpkWSComponent::DoEventHandshake(TwpkWSConnectionPtr aConnection, TwpkStringList& aHeaders) {
  if (OnHandshake) OnHandshake(std::move(aConnection), aHeaders);
}

void TwpkWSComponent::DoNotifyHandshake(const TwpkWSConnectionPtr& aConnection) {
  if (IsDestroying() || !aConnection) return;
  // Unsynchronised mode: the handler runs at once on the calling thread with the connection's
  // response headers.
  if (NotifyEvents() == neNoSync) {
    DoEventHandshake(aConnection, aConnection->HeadersResponse());
    return;
  }
  {
    std::lock_guard<std::mutex> guard(FSyncHandshakeLock);
    // Queued under its own lock. One drain on the main thread empties the whole queue, so a later
    // drain may find nothing and return.
    FSyncHandshake.push_back(aConnection);
  }
  RunOnMain(
      [](TwpkWSComponent_Base* aOwner) {
        static_cast<TwpkWSComponent*>(aOwner)->DrainHandshakes();
      },
      true);
}

void TwpkWSComponent::DrainHandshakes() {
  for (;;) {
    TwpkWSConnectionPtr connection;
    {
      std::lock_guard<std::mutex> guard(FSyncHandshakeLock);
      if (FSyncHandshake.empty()) return;
      connection = FSyncHandshake.front();
      // Taken from the front, so handshakes reach the handler in arrival order. The handler runs
      // outside the lock, so it may queue further handshakes.
      FSyncHandshake.erase(FSyncHandshake.begin());
    }
    DoEventHandshake(connection, connection->HeadersResponse());
  }
}

// ---- routing ----

TwpkWSAPI* TwpkWSComponent::RoutedAPI(const TwpkWSConnectionPtr& aConnection) const {
  TwpkWSAPI* api = FAPI.load();
  // An API component in raw-message mode gets no routed events: the component's own handlers take
  // them.
  if (!aConnection || !api || api->RawMessages()) return nullptr;
  return api;
}

bool TwpkWSComponent::HasErrorHandler(const TwpkWSConnectionPtr& aConnection) const {
  // The component's own handler counts first; the API component's is consulted only when events
  // would be routed to it.
  if (OnError) return true;
  const TwpkWSAPI* api = RoutedAPI(aConnection);
  return api && api->OnError;
}

bool TwpkWSComponent::HasExceptionHandler(const TwpkWSConnectionPtr& aConnection) const {
  if (OnException) return true;
  const TwpkWSAPI* api = RoutedAPI(aConnection);
  return api && api->OnException;
}

void TwpkWSComponent::DoNotifyConnect(const TwpkWSConnectionPtr& aConnection) {
  if (IsDestroying()) return;
  TwpkWSAPI* api = FAPI.load();
  // No API component: only the component's own handlers run.
  if (!api) {
    TwpkWSComponent_Base::DoNotifyConnect(aConnection);
  } else if (!api->RawMessages()) {
    api->DoNotifyConnect(aConnection);
  } else {
    // The API component's notification returns at once; ours runs anyway.
    try {
      api->DoNotifyConnect(aConnection);
    } catch (...) {
      TwpkWSComponent_Base::DoNotifyConnect(aConnection);
      throw;
    }
    TwpkWSComponent_Base::DoNotifyConnect(aConnection);
  }
}

void TwpkWSComponent::DoNotifyDisconnect(const TwpkWSConnectionPtr& aConnection) {
  if (IsDestroying()) return;
  TwpkWSAPI* api = FAPI.load();
  if (!api) {
    TwpkWSComponent_Base::DoNotifyDisconnect(aConnection);
  } else if (!api->RawMessages()) {
    api->DoNotifyDisconnect(aConnection);
  } else {
    try {
      api->DoNotifyDisconnect(aConnection);
    } catch (...) {
      TwpkWSComponent_Base::DoNotifyDisconnect(aConnection);
      throw;
    }
    TwpkWSComponent_Base::DoNotifyDisconnect(aConnection);
  }
}

void TwpkWSComponent::DoNotifyMessage(const TwpkWSConnectionPtr& aConnection) {
  if (IsDestroying()) return;
  TwpkWSAPI* api = FAPI.load();
  // Routed mode: the API component alone handles the message.
  if (api && !api->RawMessages()) {
    api->DoNotifyMessage(aConnection);
    return;
  }
  // Raw mode: the API component receives the received text, then the component's own handlers run
  // as well.
  if (api && aConnection) api->DoRawMessage(*aConnection->MsgReceivedText());
  TwpkWSComponent_Base::DoNotifyMessage(aConnection);
}

void TwpkWSComponent::DoNotifyBinary(const TwpkWSConnectionPtr& aConnection) {
  if (IsDestroying()) return;
  if (TwpkWSAPI* api = RoutedAPI(aConnection))
    api->DoNotifyBinary(aConnection);
  else
    TwpkWSComponent_Base::DoNotifyBinary(aConnection);
}

void TwpkWSComponent::DoNotifyFragmented(const TwpkWSConnectionPtr& aConnection,
                                         TwpkMemoryStream& aData, TOpcode aOpCode,
                                         bool aContinuation) {
  if (IsDestroying()) return;
  if (TwpkWSAPI* api = RoutedAPI(aConnection))
    api->DoNotifyFragmented(aConnection, aData, aOpCode, aContinuation);
  else
    TwpkWSComponent_Base::DoNotifyFragmented(aConnection, aData, aOpCode, aContinuation);
}

void TwpkWSComponent::DoNotifyError(const TwpkWSConnectionPtr& aConnection) {
  if (IsDestroying()) return;
  if (TwpkWSAPI* api = RoutedAPI(aConnection))
    api->DoNotifyError(aConnection);
  else
    TwpkWSComponent_Base::DoNotifyError(aConnection);
}

void TwpkWSComponent::DoNotifyException(const TwpkWSConnectionPtr& aConnection,
                                        const std::exception* aException) {
  if (IsDestroying()) return;
  if (TwpkWSAPI* api = RoutedAPI(aConnection))
    api->DoNotifyException(aConnection, aException);
  else
    TwpkWSComponent_Base::DoNotifyException(aConnection, aException);
}

// ---- TwpkWSComponent_Client ----

TwpkWSComponent_Client::TwpkWSComponent_Client()
    : FFreeConnectionOnDestroy(NotifyEvents() == neNoSync) {
  // Clients do not use the Hixie76 draft.
  Specifications().Drafts().SetHixie76(false);
}

TwpkWSComponent_Client::~TwpkWSComponent_Client() {
  Disown();
  Destroying();
  std::shared_ptr<TwpkSocketConnection_Base> delayed;
  {
    std::lock_guard<std::mutex> guard(FDelayedLock);
    // The connection held back for delayed freeing is released last, outside the lock.
    delayed = std::move(FDelayedFreeConnection);
  }
  if (delayed) TwpkSocketComponent_Base::FreeConnection(delayed);
}

TwpkWSSpecifications& TwpkWSComponent_Client::Specifications() {
  TwpkWSSpecifications& specifications = TwpkWSComponent::Specifications();
  // Every access forces Hixie76 off again, so a value set through Drafts() does not last beyond
  // the next call.
  specifications.Drafts().SetHixie76(false);
  return specifications;
}

void TwpkWSComponent_Client::SetNotifyEvents(TwsNotifyEvent aValue) {
  TwpkWSComponent::SetNotifyEvents(aValue);
  FFreeConnectionOnDestroy = aValue == neNoSync;
}

void TwpkWSComponent_Client::FreeConnection(
    const std::shared_ptr<TwpkSocketConnection_Base>& aConnection) {
  if (!aConnection) return;
  // Queued modes free the connection at once through the base.
  if (!FFreeConnectionOnDestroy) {
    TwpkSocketComponent_Base::FreeConnection(aConnection);
    return;
  }
  std::shared_ptr<TwpkSocketConnection_Base> previous;
  {
    std::lock_guard<std::mutex> guard(FDelayedLock);
    // The same connection passed twice is a no-op. A new one replaces the held one, which is then
    // freed, so at most one connection is held until the next call or the destructor.
    if (FDelayedFreeConnection == aConnection) return;
    previous = std::exchange(FDelayedFreeConnection, aConnection);
  }
  if (previous) TwpkSocketComponent_Base::FreeConnection(previous);
}

void TwpkWSComponent_Client::RegisterAPI(TwpkWSAPI* aObject) {
  TwpkWSAPI_client* api = CheckAPI(aObject);
  auto* self = dynamic_cast<TwpkWSComponent_WSClient*>(this);
  // Only a component that is also a TwpkWSComponent_WSClient can become the API component's
  // Client.
  if (!self) throw EwpkException("Error API: " + api->ClassName() + " not supported.");
  TwpkWSAPI* previous = API();
  if (previous && previous != api) {
    // The earlier API component is detached first; its Client is cleared only if it still points
    // at this component.
    SetAPI(nullptr);
    if (auto* prev = dynamic_cast<TwpkWSAPI_client*>(previous); prev && prev->Client() == self)
      prev->SetClient(nullptr);
  }
  api->SetClient(self);
  api->SetNotifyEvents(NotifyEvents());
  SetAPI(api);
  // A non-empty URL on the API component replaces the component's endpoint through SetURL.
  const std::string url = api->URL();
  if (!url.empty()) SetURL(url);
}

void TwpkWSComponent_Client::UnRegisterAPI(TwpkWSAPI* aObject) {
  TwpkWSAPI_client* api = CheckAPI(aObject);
  if (API() == api) SetAPI(nullptr);
}

// At this level the write entry points do nothing and the waiting variants return empty results.
void TwpkWSComponent_Client::WriteData(const std::string&, int32_t, TwsStreaming) {}
void TwpkWSComponent_Client::WriteData(TwpkStream&, int32_t, TwsStreaming) {}
std::string TwpkWSComponent_Client::WriteAndWaitData(const std::string&, int32_t) {
  return std::string();
}
TwpkMemoryStream* TwpkWSComponent_Client::WriteAndWaitData(TwpkStream&, int32_t, TwsStreaming,
                                                           int32_t) {
  return nullptr;
}

void TwpkWSComponent_Client::DoEventConnect(TwpkWSConnectionPtr aConnection) {
  // A successful connect stops the watchdog and zeroes its attempts, so the Attempts limit counts
  // from the last connect.
  DoStopWatchDog();
  FWatchDogAttempts = 0;
  TwpkWSComponent::DoEventConnect(std::move(aConnection));
}

// ---- TwpkWSComponent_WSClient ----

TwpkWSComponent_WSClient::TwpkWSComponent_WSClient() = default;

TwpkWSComponent_WSClient::~TwpkWSComponent_WSClient() {
  Disown();
  Destroying();
}

void TwpkWSComponent_WSClient::SetHost(const std::string& aValue) {
  FHost = aValue;
  // While a redirect is being followed only the live host changes; the configured one stays, for
  // LeavesConfiguredTarget to compare against.
  if (!FFollowingRedirect) FConfiguredHost = aValue;
}

void TwpkWSComponent_WSClient::SetPort(int32_t aValue) {
  FPort = aValue;
  if (!FFollowingRedirect) FConfiguredPort = aValue;
}

void TwpkWSComponent_WSClient::SetTLS(bool aValue) {
  FTLS = aValue;
  if (!FFollowingRedirect) FConfiguredTLS = aValue;
}

bool TwpkWSComponent_WSClient::LeavesConfiguredTarget() const {
  return wpkLeavesOrigin(FConfiguredHost, FConfiguredPort, FConfiguredTLS, FHost, FPort, FTLS);
}

namespace {

int32_t PortFromText(const std::string& aText, int32_t aDefault) {
  if (aText.empty()) return aDefault;
  int32_t value = 0;
  const char* end = aText.data() + aText.size();
  // "8080" gives 8080; "80a" throws because parsing stops before the end, and a value outside
  // int32_t throws through the error code.
  const auto result = std::from_chars(aText.data(), end, value);
  if (result.ec != std::errc() || result.ptr != end)
    throw EwpkConvertError("'" + aText + "' is not a valid integer value");
  return value;
}

}  // namespace

void TwpkWSComponent_WSClient::SetURL(const std::string& aURL) {
  std::string scheme, host, port, path, query;
  wpkSplitURL(aURL, scheme, host, port, path, query);
  SetHost(host);
  if (scheme == "wss" || scheme == "tcps") {
    SetTLS(true);
    SetPort(PortFromText(port, 443));
    Specifications().SetRFC6455(scheme != "tcps");
  } else {
    SetTLS(false);
    SetPort(PortFromText(port, 80));
    Specifications().SetRFC6455(scheme != "tcp");
  }
  Options().SetParameters(path);
  // Parameters() supplies the leading slash, so path "chat" with query "a=1" ends as "/chat?a=1".
  if (!query.empty()) Options().SetParameters(Options().Parameters() + "?" + query);
}

void TwpkWSComponent_WSClient::SetActive(bool aValue) {
  // Deactivation does nothing at this level.
  if (!aValue) return;
  // The API component's before-connect hook (it installs its handshake handler).
  if (auto* api = dynamic_cast<TwpkWSAPI_client*>(API());
      api && api->Client() && !api->Client()->Active())
    api->DoClientActivating();
}

}  // namespace wpk
