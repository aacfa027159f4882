#include "client/ws_client.h"

#include "base/on_exit.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <thread>

#include "base/dispatcher.h"
#include "base/helpers.h"
#include "base/threads.h"
#include "client/ws_proxy.h"
#include "client/ws_client_auth.h"
#include "transport/id_exceptions.h"
#include "transport/io_handler_stack.h"

namespace wpk {

namespace {

// Consecutive redirects followed before a redirect counts as a failure.
constexpr int kMaxRedirects = 10;

TwpkWSConnectionClientPtr ClientPtr(TwpkWSConnection* aConnection) {
  return static_cast<TwpkWSConnectionClient*>(aConnection)->shared_from_this();
}

// The connection the calling thread is reading, set by DoRead for its pass:
// the message handlers take its pointer from here instead of making (and
// dropping) a new shared pointer for every message.
struct TReadingConnection {
  const TwpkWSConnection* Raw = nullptr;
  const TwpkWSConnectionPtr* Shared = nullptr;
};
thread_local TReadingConnection tReading;

// aSender as a shared pointer: the reading pass's own, or aScratch made.
const TwpkWSConnectionPtr& SharedConnection(TwpkWSConnection* aSender,
                                            TwpkWSConnectionPtr& aScratch) {
  if (tReading.Raw == aSender && tReading.Shared) return *tReading.Shared;
  aScratch = ClientPtr(aSender);
  return aScratch;
}

// aIntercept is part of the chain that starts at aHead.
bool InChain(const TIdConnectionIntercept* aHead, const TIdConnectionIntercept* aIntercept) {
  for (const TIdConnectionIntercept* p = aHead; p; p = p->Intercept())
    if (p == aIntercept) return true;
  return false;
}

}  // namespace

TwpkWSClient::TwpkWSClient() {
  FProxy.SetPort(8080);
  Extensions().SetMode(appClient);
  WatchDog().SetInterval(10);
  SetPort(80);
  SetTLS(false);
}

TwpkWSClient::~TwpkWSClient() { Shutdown(); }

void TwpkWSClient::Shutdown() {
  // From here on no handler of this component does anything more.
  Disown();
  // A connect still running (on a Start or redirect thread) ends now.
  CancelConnect();
  // No heartbeat or watchdog tick runs from here on.
  FreeTimers();
  // Start/Stop/redirect threads end quickly once the component goes.
  wpkRunUntil(
      [this] {
        std::lock_guard<std::mutex> guard(FThreadsLock);
        return FThreads == 0;
      },
      -1);
  // The reading threads are ended before anything they might touch goes.
  FCurrentTCPClient = nullptr;
  if (FInterceptThrottle) FInterceptThrottle->Interrupt();
  if (FTCPClient) FRetired.push_back({std::move(FTCPClient), FLastConnection});
  FreeRetiredClients(true);
  Destroying();
  SetCurrentConnection(nullptr);
}

// ---- current connection ----

TwpkWSConnectionClientPtr TwpkWSClient::CurrentConnection() const {
  std::lock_guard<std::mutex> guard(FConnectionLock);
  return FWSConnection;
}

void TwpkWSClient::SetCurrentConnection(const TwpkWSConnectionClientPtr& aValue) {
  std::lock_guard<std::mutex> guard(FConnectionLock);
  FWSConnection = aValue;
}

TwpkWSConnectionPtr TwpkWSClient::Connection() const { return CurrentConnection(); }

// ---- activation ----

bool TwpkWSClient::Active() const {
  if (IsDesigning() || IsLoading()) return FActive;
  return CurrentConnection() != nullptr;
}

void TwpkWSClient::SetActive(bool aValue) {
  if (IsDestroying()) return;
  if (aValue) {
    DoActivate();
  } else {
    CancelConnect();
    DoDeactivate();
  }
}

void TwpkWSClient::CancelConnect() {
  {
    std::lock_guard<std::mutex> guard(FConnectionLock);
    ++FCancelGen;
  }
  std::lock_guard<std::mutex> guard(FConnectingLock);
  if (FConnectingTCP) FConnectingTCP->Abort();
  if (FHTTPRequest) FHTTPRequest->Abort();
}

void TwpkWSClient::Loaded() {
  TwpkWSComponent_Client_Indy::Loaded();
  if (Active() != FActive) SetActive(FActive);
}

TwpkWSCustomClient* TwpkWSClient::TCPClient() {
  if (!FTCPClient) {
    auto tcp = std::make_unique<TwpkWSCustomClient>();
    TwpkWSCustomClient* raw = tcp.get();
    raw->OnConnected = [this, raw] { DoTCPConnected(raw); };
    raw->OnStatusCode = [this, raw](TIdStatus aStatus, const std::string&) {
      DoTCPStatus(raw, aStatus);
    };
    raw->OnThread = [this, raw] { DoThreadPass(raw); };
    raw->OnRead = [this, raw] { DoRead(raw); };
    raw->OnReadException = [this, raw](const std::exception& E) { DoReadException(raw, E); };
    FTCPClient = std::move(tcp);
    FCurrentTCPClient = raw;
  }
  FTCPClient->SetDisableCS(FDisableCS);
  return FTCPClient.get();
}

void TwpkWSClient::ReleaseConnectObjects() {
  DoStopHeartBeatTimeout();
  DoStopHeartBeat();
  FHandlerSSL = nullptr;
  if (FTCPClient) {
    FCurrentTCPClient = nullptr;
    // The tunnel object may change before the next connect.
    if (auto* stack = dynamic_cast<TIdIOHandlerStack*>(FTCPClient->IOHandler()))
      stack->SetTransparentProxy(nullptr);
    if (TwpkTCPReadThread* reader = FTCPClient->TCPRead()) reader->Terminate();
    if (TIdIOHandler* handler = FTCPClient->IOHandler()) handler->Close();  // wakes its reader
    FRetired.push_back({std::move(FTCPClient), FLastConnection});
    FLastConnection.reset();
  }
  FreeRetiredClients(false);
}

void TwpkWSClient::FreeRetiredClients(bool aWait) {
  for (auto it = FRetired.begin(); it != FRetired.end();) {
    TwpkTCPReadThread* reader = it->Client->TCPRead();
    if (reader && !reader->Finished()) {
      // A reading thread still inside its processing (possibly this very
      // thread, when a handler reconnects) keeps its client alive.
      if (!aWait || reader->IsCurrentThread()) {
        ++it;
        continue;
      }
      reader->Terminate();
      if (TIdIOHandler* handler = it->Client->IOHandler()) handler->Close();
      wpkRunUntil([reader] { return reader->Finished(); }, -1);
    }
    it->Client.reset();
    if (auto connection = it->Connection.lock()) connection->SetIOHandler(nullptr);
    it = FRetired.erase(it);
  }
}

void TwpkWSClient::DoActivate(bool aRedirect) { ActivateFor(FCancelGen.load(), aRedirect); }

void TwpkWSClient::ActivateFor(uint64_t aCancelGen, bool aRedirect) {
  try {
    TwpkWSComponent_Client_Indy::SetActive(true);
    if (IsDesigning() || IsLoading()) {
      FActive = true;
      return;
    }
    if (FCancelGen != aCancelGen) return;  // stopped before it began
    if (TCPClient()->Connected()) return;
    FConnectGen = aCancelGen;
    if (!aRedirect) FRedirects = 0;
    ReleaseConnectObjects();
    if (OnBeforeConnect) OnBeforeConnect(this);
    if (LoadBalancer().Enabled()) DoLoadBalancer();

    TwpkWSCustomClient* tcp = TCPClient();
    if (TLS() && !FHandlerSSL) {
      std::unique_ptr<TwpkIOHandlerSSLOpenSSL> handler = DoCreateSSLHandler();
      FHandlerSSL = handler.get();
      tcp->SetIOHandler(std::move(handler));
    } else if (!TLS() && FHandlerSSL) {
      tcp->SetIOHandler(nullptr);
      FHandlerSSL = nullptr;
    }

    if (Port() < 0 || Port() > 65535)
      throw EwpkRangeError("Port " + std::to_string(Port()) + " out of range");
    tcp->SetHost(Host());
    tcp->SetPort(static_cast<uint16_t>(Port()));
    tcp->SetBoundIP(BoundIP());
    tcp->SetBoundPort(BoundPort());
    tcp->SetBoundPortMax(FBoundPortMax);
    tcp->SetBoundPortMin(FBoundPortMin);
    tcp->SetUseNagle(FUseNagle);
    tcp->SetIPVersion(FIPVersion);
    tcp->SetConnectTimeout(FConnectTimeout);
    int32_t readTimeout = FReadTimeout;
    if (!Specifications().RFC6455() && readTimeout == -1 && TLSOptions().Version() == tls1_3)
      readTimeout = 100;
    tcp->SetReadTimeout(readTimeout);
    tcp->SetLingerState(FLingerState);

    if (Proxy().Enabled()) {
      if (!tcp->IOHandler()) tcp->SetIOHandler(std::make_unique<TIdIOHandlerStack>());
      wpkApplyProxy(*tcp->IOHandler(), Proxy(), FTransparentProxy);
    }
    if (TLS() && TLSOptions().VerifyCertificate() && FHandlerSSL)
      FHandlerSSL->SetURIToCheck("http://" + Host());
    DoInterceptChain(tcp);

    FWatchDogEnabled = WatchDog().Enabled();
    // A token provider connects later, when its token has come.
    if (Authentication().Enabled() && DoAuthentication(aCancelGen)) return;
    ConnectConfigured(tcp, aCancelGen);
  } catch (const std::exception& E) {
    ActivateFailed(&E, aCancelGen);
  } catch (...) {
    ActivateFailed(nullptr, aCancelGen);
  }
}

void TwpkWSClient::ConnectConfigured(TwpkWSCustomClient* aTCPClient, uint64_t aCancelGen) {
  // From here a stop ends the connect's waits (name look-up, TCP connect,
  // TLS handshake) through the handler, which therefore exists already.
  if (!aTCPClient->IOHandler()) aTCPClient->SetIOHandler(std::make_unique<TIdIOHandlerStack>());
  {
    std::lock_guard<std::mutex> guard(FConnectingLock);
    if (FCancelGen != aCancelGen) return;
    FConnectingTCP = aTCPClient;
  }
  TOnExit unregister([this] {
    std::lock_guard<std::mutex> guard(FConnectingLock);
    FConnectingTCP = nullptr;
  });
  FConnecting = true;
  aTCPClient->Connect();
  FConnecting = false;
  if (FCancelGen != aCancelGen && !IsDestroying()) {
    // Stopped while the connect was finishing: nothing of it stays.
    if (CurrentConnection()) DoDeactivate();
    if (aTCPClient->Connected()) aTCPClient->Disconnect(false);
  }
}

void TwpkWSClient::ActivateFailed(const std::exception* aError, uint64_t aCancelGen) {
  if (IsDestroying()) return;
  FConnecting = false;
  if (FCancelGen != aCancelGen) return;  // the application stopped it: no error
  DoException(Connection(), aError ? aError->what() : "Unknown error", true, aError);
  if (FWatchDogEnabled) DoStartWatchDog();
}

void TwpkWSClient::DoDeactivate() {
  try {
    TwpkWSComponent_Client_Indy::SetActive(false);
    if (IsDesigning() || IsLoading()) {
      FActive = false;
      return;
    }
    FWatchDogEnabled = false;
    const TwpkWSConnectionClientPtr connection = CurrentConnection();
    if (!connection || FDisconnecting) {
      DoStopWatchDog();
      // A connect that waits for its token ends here too.
      if (!connection)
        if (auto* oauth = Authentication().Token().OAuth()) oauth->Stop();
      return;
    }
    connection->MarkClosedLocally();
    if (FInterceptThrottle) FInterceptThrottle->Interrupt();  // closing is not throttled
    if (Options().CleanDisconnect()) {
      try {
        connection->Close();
      } catch (...) {
        // the close frame is a courtesy; the connection goes anyway
      }
    }
    DoStopHeartBeatTimeout();
    DoStopHeartBeat();
    DoStopReading();
    if (FTCPClient) {
      if (TIdIOHandler* handler = FTCPClient->IOHandler()) {
        handler->WriteBufferCancel();
        handler->DiscardInput(false);
      }
      FTCPClient->Disconnect(false);  // reports "disconnected": the disconnect notification
    }
    // The socket may have been gone already, so that nothing was reported.
    if (CurrentConnection() == connection) DoNotifyDisconnect(connection);
    if (auto* oauth = Authentication().Token().OAuth()) oauth->Stop();
  } catch (const std::exception& E) {
    if (IsDestroying()) return;
    DoException(Connection(), E.what(), true, &E);
  } catch (...) {
    if (IsDestroying()) return;
    DoException(Connection(), "Unknown error", true, nullptr);
  }
}

void TwpkWSClient::DoInterceptChain(TwpkWSCustomClient* aTCPClient) {
  TIdConnectionIntercept* log = nullptr;
  if (LogFile().Enabled() && !LogFile().FileName().empty()) {
    if (!FInterceptLogFile) {
      FInterceptLogFile = std::make_shared<TwpkWSIdLogFileClient>();
      FInterceptLogFile->SetReplaceCRLF(false);
    }
    // The open file is kept: a new name applies only to a new component.
    if (!FInterceptLogFile->Active()) FInterceptLogFile->SetFilename(LogFile().FileName());
    FInterceptLogFile->SetActive(LogFile().Enabled());  // opens the file; may raise
    FInterceptLogFile->SetUnMaskFrames(LogFile().UnMaskFrames());
    FInterceptLogFile->SetRaw(LogFile().Raw());
    FInterceptLogFile->SetIntercept(nullptr);
    log = FInterceptLogFile.get();
  }
  // The throttle, when enabled, goes in front of the log.
  TIdConnectionIntercept* head = log;
  if (Throttle().Enabled()) {
    if (!FInterceptThrottle) FInterceptThrottle = std::make_shared<TIdInterceptThrottler>();
    FInterceptThrottle->SetBitsPerSec(Throttle().BitsPerSec());
    FInterceptThrottle->SetIntercept(log);
    head = FInterceptThrottle.get();
  }
  aTCPClient->SetIntercept(head);
}

std::unique_ptr<TwpkIOHandlerSSLOpenSSL> TwpkWSClient::DoCreateSSLHandler() {
  std::unique_ptr<TwpkIOHandlerSSLOpenSSL> handler;
  if (OnSSLGetHandler) OnSSLGetHandler(this, sslClient, handler);
  if (handler) return handler;
  if (TLSOptions().IOHandler() != iohOpenSSL)
    throw EwpkException("The platform TLS engine is not available; use iohOpenSSL");
  handler = std::make_unique<TwpkIOHandlerSSLOpenSSL>();
  handler->ApplyTLSOptions(TLSOptions());
  handler->OnVerifyPeer = [this](TIdX509& aCertificate, bool AOk, int ADepth, int AError) {
    bool accept = AOk;
    if (OnSSLVerifyPeer) OnSSLVerifyPeer(this, aCertificate, AOk, ADepth, AError, accept);
    return accept;
  };
  if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, sslClient, handler.get());
  return handler;
}

void TwpkWSClient::DoLoadBalancer() {
  if (DoLoadBalancerQuery()) return;
  DoLoadBalancerServers();
}

namespace {

// A host for a URL: IPv6 literals in brackets.
std::string URLHost(const std::string& aHost) {
  return aHost.find(':') != std::string::npos ? "[" + aHost + "]" : aHost;
}

}  // namespace

bool TwpkWSClient::DoLoadBalancerQuery() {
  const TwpkWSLoadBalancerClient_Options& balancer = LoadBalancer();
  if (balancer.Host().empty()) return false;
  try {
    const std::string body =
        DoHTTPGet(std::string(balancer.TLS() ? "https://" : "http://") + URLHost(balancer.Host()) +
                  ":" + std::to_string(balancer.Port()) + kwsLoadBalancerPath);
    std::string host;
    int32_t port = 0;
    bool tls = false;
    if (!wpkReadLoadBalancerAnswer(body, host, port, tls)) return false;
    SetHost(host);
    SetPort(port);
    SetTLS(tls);
    return true;
  } catch (const std::exception& E) {
    if (ConnectCancelled()) throw;  // stopped: the connect ends without a report
    DoLoadBalancerError(E.what());
    return false;
  }
}

void TwpkWSClient::DoLoadBalancerServers() {
  const TwpkStringList& servers = LoadBalancer().Servers();
  if (servers.Count() == 0) return;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(0, servers.Count() - 1);
  for (int attempt = 0; attempt < 10; ++attempt) {
    TwpkDelimitedStringList parts;
    parts.SetDelimiter(':');
    parts.SetDelimitedText(servers.Strings(pick(random)));
    if (parts.Count() < 2) continue;
    const std::string scheme = wpkLowerCase(parts.Strings(0));
    const bool tls = scheme == "wss" || scheme == "https";
    const std::string host = wpkReplaceAll(parts.Strings(1), "/", "");
    int32_t port = tls ? 443 : 80;
    if (parts.Count() >= 3) {
      try {
        port = std::stoi(parts.Strings(2));
      } catch (...) {
        continue;
      }
    }
    SetHost(host);
    SetPort(port);
    SetTLS(tls);
    return;
  }
}

void TwpkWSClient::DoLoadBalancerError(const std::string& aError) {
  if (!OnLoadBalancerError || IsDestroying()) return;
  if (NotifyEvents() == neNoSync || wpkIsMainThread()) {
    OnLoadBalancerError(this, aError);
    return;
  }
  RunOnMain(
      [aError](TwpkWSComponent_Base* aOwner) {
        auto* client = dynamic_cast<TwpkWSClient*>(aOwner);
        if (client && client->OnLoadBalancerError) client->OnLoadBalancerError(client, aError);
      },
      NotifyEvents() == neSynchronous);
}

std::string TwpkWSClient::DoHTTPGet(const std::string& aURL) {
  TwpkHTTPGet http;
  http.SetTLSOptions(TLSOptions());
  http.SetProxy(Proxy());
  http.SetIPVersion(FIPVersion);
  if (FConnectTimeout > 0) http.SetConnectTimeout(FConnectTimeout);
  http.OnVerifyPeer = [this](TIdX509& aCertificate, bool AOk, int ADepth, int AError) {
    bool accept = AOk;
    if (OnSSLVerifyPeer) OnSSLVerifyPeer(this, aCertificate, AOk, ADepth, AError, accept);
    return accept;
  };
  {
    std::lock_guard<std::mutex> guard(FConnectingLock);
    if (ConnectCancelled()) throw EIdConnectAborted("Connect cancelled.");
    FHTTPRequest = &http;
  }
  TOnExit unregister([this] {
    std::lock_guard<std::mutex> guard(FConnectingLock);
    FHTTPRequest = nullptr;
  });
  return http.Get(aURL);
}

bool TwpkWSClient::DoAuthentication(uint64_t aCancelGen) {
  auto& auth = Authentication();
  TwpkWSAuthTokenProvider* provider = nullptr;
  if (auth.Token().Enabled()) provider = auth.Token().OAuth() ? auth.Token().OAuth() : auth.Token().JWT();
  if (provider) {
    // The token is the provider's to give; the Basic line is checked now.
    TwpkWSAuthenticationClient_Options basic;
    basic.Assign(auth);
    basic.Token().SetEnabled(false);
    wpkCheckAuthenticationHeaders(basic);
    const auto self = SelfToken();
    provider->OnAuthToken = [this, self, aCancelGen](TwpkWSAuthTokenProvider*,
                                                     const std::string& aTokenType,
                                                     const std::string& aToken, const std::string&) {
      if (Alive(self)) DoAuthToken(aCancelGen, aTokenType, aToken);
    };
    provider->OnAuthTokenError = [this, self](TwpkWSAuthTokenProvider*, const std::string& aError,
                                              const std::string& aErrorDescription,
                                              const std::string&) {
      if (Alive(self)) DoAuthTokenError(aError, aErrorDescription);
    };
    provider->Start();
    return true;
  }
  wpkCheckAuthenticationHeaders(auth);
  if (auth.Token().Enabled()) return false;  // the request carries the configured token
  // Credentials in the path never go to a server other than the configured one.
  if (LeavesConfiguredTarget()) return false;
  if (auth.Session().Enabled()) {
    if (DoSessionRequest()) Options().SetParameters(wpkAuthSessionPath(auth.Session().ID()));
    return false;
  }
  if (auth.URL().Enabled()) Options().SetParameters(wpkAuthURLPath(auth.User(), auth.Password()));
  return false;
}

std::string TwpkWSClient::SessionURL() {
  const auto& auth = Authentication();
  return std::string(TLS() ? "https://" : "http://") + URLHost(Host()) + ":" +
         std::to_string(Port()) + wpkAuthSessionRequestPath(auth.User(), auth.Password());
}

bool TwpkWSClient::DoSessionRequest() {
  const std::string body = DoHTTPGet(SessionURL());
  auto& session = Authentication().Session();
  std::string id = session.ID(), extensions = session.Extensions(),
              protocols = session.Protocols();
  const bool ok = wpkReadSessionAnswer(body, id, extensions, protocols);
  session.SetID(id);
  session.SetExtensions(extensions);
  session.SetProtocols(protocols);
  return ok;
}

void TwpkWSClient::DoAuthToken(uint64_t aCancelGen, const std::string& aTokenType,
                               const std::string& aToken) {
  if (IsDestroying()) return;
  if (aToken.empty()) {
    DoAuthTokenError("OAuth Error", "Token is empty");
    return;
  }
  if (wpkHasControlCharacters(aTokenType) || wpkHasControlCharacters(aToken)) {
    DoAuthTokenError("OAuth Error", "Token contains control characters");
    return;
  }
  try {
    TwpkSocketComponent_Base::EnterCS();
    TOnExit leave([this] { TwpkSocketComponent_Base::LeaveCS(); });
    Authentication().Token().SetAuthName(aTokenType);
    Authentication().Token().SetAuthToken(aToken);
    // Stopped since the provider was started: the token is kept, nothing connects.
    if (IsDestroying() || FCancelGen != aCancelGen) return;
    TwpkWSCustomClient* tcp = FTCPClient.get();
    if (!tcp || tcp->Connected()) return;
    ConnectConfigured(tcp, aCancelGen);
  } catch (const std::exception& E) {
    ActivateFailed(&E, aCancelGen);
  } catch (...) {
    ActivateFailed(nullptr, aCancelGen);
  }
}

void TwpkWSClient::DoAuthTokenError(const std::string& aError,
                                    const std::string& aErrorDescription) {
  if (IsDestroying()) return;
  std::string message = aError + " " + aErrorDescription;
  const size_t begin = message.find_first_not_of(" \t\r\n");
  message = begin == std::string::npos
                ? std::string()
                : message.substr(begin, message.find_last_not_of(" \t\r\n") - begin + 1);
  DoException(nullptr, message, true, nullptr);
}

// ---- Start / Stop / Connect / Disconnect ----

void TwpkWSClient::RunClientThread(const std::string& aName, std::function<void()> aBody) {
  {
    std::lock_guard<std::mutex> guard(FThreadsLock);
    ++FThreads;
  }
  std::thread([this, aName, body = std::move(aBody)] {
    wpkSetCurrentThreadName(aName);
    try {
      if (!IsDestroying()) body();
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> guard(FThreadsLock);
      --FThreads;
      FThreadsDone.notify_all();
    }
    wpkWakeMainThread();
  }).detach();
}

void TwpkWSClient::Start() {
  if (IsDestroying()) return;
  FThreadStart = true;
  const uint64_t request = ++FRequests;
  // A stop from here on (Stop, SetActive(false), destruction) keeps this
  // connect from starting, or ends it.
  const uint64_t gen = FCancelGen.load();
  RunClientThread("TClientThread", [this, request, gen] {
    TwpkSocketComponent_Base::EnterCS();
    TOnExit leave([this] { TwpkSocketComponent_Base::LeaveCS(); });
    if (FRequests != request || IsDestroying()) return;  // a later Start or Stop decides
    ActivateFor(gen, false);
  });
}

void TwpkWSClient::Stop() {
  if (IsDestroying()) return;
  const uint64_t request = ++FRequests;
  // At once, not on the thread: a connect in progress (holding the
  // component lock) ends now instead of running to its end.
  CancelConnect();
  RunClientThread("TClientThread", [this, request] {
    TwpkSocketComponent_Base::EnterCS();
    TOnExit leave([this] { TwpkSocketComponent_Base::LeaveCS(); });
    if (FRequests != request || IsDestroying()) return;
    DoDeactivate();
  });
}

bool TwpkWSClient::WaitFor(const std::function<bool()>& aDone, int32_t aTimeout) {
  return wpkRunUntil(aDone, aTimeout);
}

bool TwpkWSClient::Connect(int32_t aTimeout) { return DoConnect(aTimeout, false, FCancelGen); }

bool TwpkWSClient::DoConnect(int32_t aTimeout, bool aRedirect, uint64_t aCancelGen) {
  {
    const int32_t keep = FConnectTimeout;
    FConnectTimeout = 0;
    TOnExit restore([this, keep] { FConnectTimeout = keep; });
    if (IsDestroying()) return false;
    ActivateFor(aCancelGen, aRedirect);
  }
  if (!FConnecting && !CurrentConnection()) return false;
  if (aTimeout <= 0) return false;
  bool enabled = false;
  WaitFor(
      [this, &enabled] {
        if (IsDestroying()) return true;
        const TwpkWSConnectionClientPtr connection = CurrentConnection();
        if (connection && connection->Enabled()) return enabled = true;
        return !FConnecting && !connection;
      },
      aTimeout);
  return enabled;
}

bool TwpkWSClient::Disconnect(int32_t aTimeout) {
  SetActive(false);
  if (aTimeout <= 0) return false;
  return WaitFor([this] { return IsDestroying() || CurrentConnection() == nullptr; }, aTimeout) &&
         CurrentConnection() == nullptr;
}

bool TwpkWSClient::Connected() { return TCPClient()->Connected(); }

// ---- writing ----

void TwpkWSClient::WriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) {
  const TwpkWSConnectionClientPtr connection = CurrentConnection();
  if (!connection) return;
  try {
    connection->WriteData(aText, aSize, aStreaming);
  } catch (const std::exception& E) {
    DoError(connection, E.what());
  }
}

void TwpkWSClient::WriteData(TwpkStream& aStream, int32_t aSize, TwsStreaming aStreaming) {
  const TwpkWSConnectionClientPtr connection = CurrentConnection();
  if (!connection) return;
  try {
    connection->WriteData(aStream, aSize, aStreaming);
  } catch (const std::exception& E) {
    DoError(connection, E.what());
  }
}

std::string TwpkWSClient::WriteAndWaitData(const std::string& aText, int32_t aTimeout) {
  const TwpkWSConnectionClientPtr connection = CurrentConnection();
  if (!connection) return std::string();
  try {
    return connection->WriteAndWaitData(aText, aTimeout);
  } catch (const std::exception& E) {
    DoError(connection, E.what());
  }
  return std::string();
}

TwpkMemoryStream* TwpkWSClient::WriteAndWaitData(TwpkStream& aStream, int32_t aSize,
                                                 TwsStreaming aStreaming, int32_t aTimeout) {
  const TwpkWSConnectionClientPtr connection = CurrentConnection();
  if (!connection) return nullptr;
  try {
    return connection->WriteAndWaitData(aStream, aSize, aStreaming, aTimeout);
  } catch (const std::exception& E) {
    DoError(connection, E.what());
  }
  return nullptr;
}

std::string TwpkWSClient::PingText(const std::string& aText) {
  if (!aText.empty()) return aText;
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms.count()));
  return text;
}

void TwpkWSClient::Ping(const std::string& aText) {
  const TwpkWSConnectionClientPtr connection = CurrentConnection();
  if (!connection) return;
  try {
    connection->Ping(PingText(aText));
  } catch (const std::exception& E) {
    DoError(connection, E.what());
  }
}

bool TwpkWSClient::Ping(int32_t aTimeout, const std::string& aText) {
  const TwpkWSConnectionClientPtr connection = CurrentConnection();
  if (!connection) return false;
  try {
    return connection->Ping(PingText(aText), aTimeout);
  } catch (const std::exception& E) {
    DoError(connection, E.what());
  }
  return false;
}

// ---- disconnect ----

void TwpkWSClient::DoNotifyDisconnect(const TwpkWSConnectionPtr& aConnection) {
  if (!aConnection) return;
  {
    std::lock_guard<std::mutex> guard(FConnectionLock);
    if (FWSConnection != aConnection) return;  // delivered already
    FWSConnection.reset();
  }
  FDisconnecting = true;
  TOnExit done([this] { FDisconnecting = false; });
  TwpkWSComponent_Client_Indy::DoNotifyDisconnect(aConnection);
}

void TwpkWSClient::DoEventDisconnect(TwpkWSConnectionPtr aConnection, int aCode) {
  DoStopHeartBeatTimeout();
  DoStopHeartBeat();
  TwpkWSComponent_Client_Indy::DoEventDisconnect(std::move(aConnection), aCode);
  if (FWatchDogEnabled) DoStartWatchDog();
}

// ---- heartbeat and watchdog ----

namespace {

// Whole seconds between two times, rounded down, without sign.
int64_t SecondsBetween(TwpkDateTime aA, TwpkDateTime aB) {
  const auto d = aA > aB ? aA - aB : aB - aA;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

void TwpkWSClient::DoHeartBeat() {
  if (IsDestroying()) return;
  const TwpkWSConnectionClientPtr connection = CurrentConnection();
  // Nothing is sent before the handshake has been accepted.
  if (!connection || connection->Disconnected() || !connection->Enabled()) return;
  try {
    const TwpkWSHeartBeat_Options& options = HeartBeat();
    if (options.HearBeatType() == hbtOnlyIfNoMsgRcvInterval &&
        SecondsBetween(std::chrono::system_clock::now(), connection->LastMsgRcv()) <
            options.Interval())
      return;  // data came recently enough
    bool handled = false;
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, connection, handled);
    if (handled) return;
    if (!DoCustomHeartBeat(connection)) {
      // FirstPing is the first ping still waiting for its pong: once a pong
      // came after it, the ping sent now starts the wait anew (otherwise an
      // answered ping would count as unanswered until the next time-out tick).
      const TwpkDateTime firstPing = connection->FirstPing();
      if (firstPing != TwpkDateTime{} && connection->LastPong() >= firstPing)
        connection->SetFirstPing(TwpkDateTime{});
      connection->Ping(PingText(std::string()));
    }
    DoStartHeartBeatTimeout();
  } catch (const std::exception& E) {
    // A disconnect that began meanwhile (a pong time-out on the other timer,
    // an error, a close) is reported on its own; the ping it cut short is
    // not a second error.
    if (connection->DoDisconnect()) return;
    DoException(connection, E.what(), true, &E);
  }
}

void TwpkWSClient::DoHeartBeatTimeout() {
  if (IsDestroying()) return;
  const TwpkWSConnectionClientPtr connection = CurrentConnection();
  if (!connection || connection->Disconnected()) return;
  const int64_t timeout = HeartBeat().Timeout();
  const int64_t interval = HeartBeat().Interval();
  const TwpkDateTime lastPing = connection->LastPing();
  if (SecondsBetween(lastPing, connection->LastPong()) < timeout) {
    // The latest pong came within Timeout of the latest ping.
    connection->SetFirstPing(TwpkDateTime{});
    return;
  }
  const TwpkDateTime now = std::chrono::system_clock::now();
  bool timedOut = false;
  if (interval >= timeout && SecondsBetween(now, lastPing) >= timeout)
    timedOut = true;  // each ping must be answered within Timeout
  else if (timeout >= interval && connection->FirstPing() != TwpkDateTime{} &&
           SecondsBetween(now, connection->FirstPing()) >= timeout)
    timedOut = true;  // no pong within Timeout of the first unanswered ping
  if (!timedOut) return;
  DoStopHeartBeatTimeout();
  DoException(connection, "HeartBeat Timeout exceeded.", true, nullptr);
}

void TwpkWSClient::DoWatchDog() {
  if (IsDestroying()) return;
  // The application asked for the disconnect (Active := false) meanwhile.
  if (!FWatchDogEnabled) {
    DoStopWatchDog();
    return;
  }
  if (FConnecting) return;
  const int32_t limit = WatchDog().Attempts();
  if (limit > 0 && FWatchDogAttempts >= limit) return;
  const uint64_t run = WatchDogRun();

  bool handled = false;
  if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
  if (!handled) {
    if (NotifyEvents() == neNoSync || FThreadStart) {
      // The connect runs on a client thread (as with Start), never on this
      // timer or main thread.  An Active := false that comes before that
      // thread gets going cancels the attempt.
      if (!CurrentConnection()) {
        FThreadStart = true;
        RunClientThread("TClientThread", [this] {
          TwpkSocketComponent_Base::EnterCS();
          TOnExit leave([this] { TwpkSocketComponent_Base::LeaveCS(); });
          if (FWatchDogEnabled) SetActive(true);
        });
      }
    } else if (!Active()) {
      // Queued modes: this tick runs on the main thread, where the
      // application connects too.
      const auto self = SelfToken();
      wpkQueueMethod([this, self] {
        if (!Alive(self) || IsDestroying()) return;
        try {
          SetActive(true);
        } catch (const std::exception& E) {
          DoException(Connection(), E.what(), true, &E);
        }
      });
    }
  }

  if (limit >= 1 && WatchDogRun() == run) {
    // A connect that succeeded meanwhile reset the count: this tick is not
    // counted against the next loss.
    if (++FWatchDogAttempts >= limit) DoStopWatchDog();
  }
}

void TwpkWSClient::DoStopReading() {
  if (IsDestroying()) return;
  if (const TwpkWSConnectionClientPtr connection = CurrentConnection())
    connection->SetMustDisconnect(true);
  TwpkTCPReadThread* reader = FTCPClient ? FTCPClient->TCPRead() : nullptr;
  if (!reader) return;
  if (!reader->Terminated()) reader->Terminate();
  if (reader->IsCurrentThread()) return;  // it ends after the current pass
  if (FInterceptThrottle) FInterceptThrottle->Interrupt();  // a paused reader ends now
  bool wait = true;
  if (FReadingThread) {
    for (int i = 0; i < 11 && FReadingThread; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    wait = !FReadingThread;
  }
  if (wait) reader->WaitFor();
}

// ---- handlers of the TCP client ----

void TwpkWSClient::DoTCPConnected(TwpkWSCustomClient* aTCPClient) {
  FConnecting = false;
  if (IsDestroying() || !IsCurrentTCPClient(aTCPClient)) return;
  {
    // TCP and TLS are up: a stop from here on goes through the connection
    // (or, before it exists, through the end of the activation), not by
    // shutting the socket under the request being written.
    std::lock_guard<std::mutex> guard(FConnectingLock);
    FConnectingTCP = nullptr;
  }
  if (ConnectCancelled()) return;
  if (auto* socket = dynamic_cast<TIdIOHandlerStack*>(aTCPClient->IOHandler())) {
    if (FWriteTimeout > 0) socket->SetWriteTimeout(FWriteTimeout);
    if (TCPKeepAlive().Enabled())
      socket->SetKeepAlive(true, TCPKeepAlive().Time(), TCPKeepAlive().Interval());
  }
  TwpkWSConnectionClientPtr connection;
  try {
    connection = std::make_shared<TwpkWSConnectionClient>();
    connection->SetSpecification(spRFC6455);
    connection->SetTransport(Specifications().RFC8441()   ? trpRFC8441
                             : Specifications().RFC6455() ? trpRFC6455
                                                          : trpTCP);
    connection->SetExtensions(Extensions());
    connection->SetMasked(true);
    connection->SetProtocol(Protocol());
    connection->SetHost(aTCPClient->Host());
    connection->SetHostPort(aTCPClient->Port());
    connection->SetOptions(Options());
    connection->SetValidateUTF8(Options().ValidateUTF8());
    connection->SetCleanDisconnect(Options().CleanDisconnect());
    connection->SetRaiseDisconnectExceptions(Options().RaiseDisconnectExceptions());
    connection->SetFragmentedMessages(Options().FragmentedMessages());
    connection->SetQueueOptions(QueueOptions());
    connection->SetAuthentication(Authentication());
    connection->SetStripCredentials(LeavesConfiguredTarget());
    InstallConnectionHandlers(connection);
    if (TwpkWSIdLogFileClient* log = FInterceptLogFile.get();
        log && log->Active() && log->UnMaskFrames() && InChain(aTCPClient->Intercept(), log)) {
      // Each frame written also goes to the log with its unmasked payload.
      connection->OnLogFrame = [weak = std::weak_ptr<TwpkWSIdLogFileClient>(FInterceptLogFile)](
                                   const std::string& aLine) {
        if (auto target = weak.lock()) target->LogSendString(aLine);
      };
    }
    // The rest of the connect time is the answer's.
    if (const TIdIOHandler* handler = aTCPClient->IOHandler(); handler && handler->HasConnectDeadline())
      connection->SetHandshakeDeadline(handler->ConnectDeadline());
    {
      // A stop from here on finds the connection (and closes it).
      std::lock_guard<std::mutex> guard(FConnectionLock);
      if (ConnectCancelled()) return;
      FWSConnection = connection;
    }
    FLastConnection = connection;
    connection->DoInitialize(*aTCPClient);
    DoStartHeartBeat();
  } catch (const std::exception& E) {
    // A failure already reported for this connection (it is closed) is not
    // reported twice.
    if (!connection || !connection->Disconnected()) DoError(connection, E.what());
  }
}

void TwpkWSClient::DoTCPStatus(TwpkWSCustomClient* aTCPClient, TIdStatus aStatus) {
  if (aStatus != hsDisconnected || IsDestroying() || !IsCurrentTCPClient(aTCPClient)) return;
  // The reading thread noticed that the peer went away: it ends with the
  // transport's exception, whose handler reports it with the connection and
  // then the disconnect, in that order.
  const TwpkWSConnectionClientPtr connection = CurrentConnection();
  const TwpkTCPReadThread* reader = aTCPClient->TCPRead();
  // Closed by the read routine itself: report after its exception, so that
  // the disconnect stays the last event.
  if (connection && reader && reader->IsCurrentThread() && FReadingThread) {
    FDisconnectAfterRead = true;
    return;
  }
  if (connection && reader && reader->IsCurrentThread() && !reader->Terminated() &&
      !connection->DoDisconnect() && !connection->ClosedLocally())
    return;
  DoTCPDisconnected(aTCPClient);
}

void TwpkWSClient::DoTCPDisconnected(TwpkWSCustomClient* aTCPClient) {
  if (IsDestroying()) return;
  const TwpkWSConnectionClientPtr connection = CurrentConnection();
  try {
    if (aTCPClient->Connected()) aTCPClient->Disconnect(false);
    DoNotifyDisconnect(connection);
  } catch (const std::exception& E) {
    DoError(connection, E.what());
  }
}

void TwpkWSClient::DoThreadPass(TwpkWSCustomClient* aTCPClient) {
  if (IsDestroying() || !IsCurrentTCPClient(aTCPClient)) return;
  const TwpkWSConnectionClientPtr connection = CurrentConnection();
  if (!connection) return;
  if (!connection->Disconnected() && connection->HandshakeTimedOut()) {
    FailConnect(aTCPClient, connection, EIdConnectTimeout("Connect timed out."));
    return;
  }
  const auto& queues = QueueOptions();
  if (queues.Text().Level() == qmNone && queues.Binary().Level() == qmNone &&
      queues.Ping().Level() == qmNone)
    return;
  try {
    DoSendQueues(connection);
  } catch (const std::exception& E) {
    DoError(connection, E.what());
  }
}

void TwpkWSClient::DoSendQueues(const TwpkWSConnectionClientPtr& aConnection) {
  if (!aConnection || !aConnection->Enabled()) return;
  for (TwsQueueMsgLevels level : {qmLevel0, qmLevel1, qmLevel2}) {
    TwpkQueueList* queue = aConnection->QueueLevel(level);
    if (!queue || queue->IsEmpty()) continue;
    for (const auto& entry : queue->TakeAll()) {
      switch (entry->OpCode()) {
        case opBinary:
          if (TwpkMemoryStream* stream = entry->Stream()) {
            stream->SetPosition(0);
            aConnection->DoWriteData(*stream, entry->Size(), entry->Streaming());
          }
          break;
        case opPing:
          aConnection->DoPing(entry->Text());
          break;
        default:
          aConnection->DoWriteData(entry->Text(), entry->Size(), entry->Streaming());
          break;
      }
    }
  }
}

void TwpkWSClient::DoRead(TwpkWSCustomClient* aTCPClient) {
  if (IsDestroying() || !IsCurrentTCPClient(aTCPClient)) return;
  const TwpkWSConnectionClientPtr connection = CurrentConnection();
  if (!connection || connection->Disconnected()) return;
  // Stopped while connecting: its answer is not taken any more.
  if (ConnectCancelled() && !connection->Enabled()) return;
  FDisconnectAfterRead = false;
  FReadingThread = true;
  const TwpkWSConnectionPtr shared = connection;
  const TReadingConnection outer = tReading;
  tReading = {shared.get(), &shared};
  TOnExit restore([outer] { tReading = outer; });
  try {
    connection->ReadData(false);
  } catch (const EIdConnectTimeout& E) {
    // The answer did not come within the connect time.
    FReadingThread = false;
    FDisconnectAfterRead = false;
    if (!connection->Enabled()) {
      FailConnect(aTCPClient, connection, E);
      return;
    }
    DoException(connection, E.what(), true, &E);
  } catch (const std::exception& E) {
    FReadingThread = false;
    // A protocol error is news even though its close sequence has already
    // dropped the connection; a transport error after the disconnect was
    // delivered is only its echo.
    const bool transportEcho =
        dynamic_cast<const EIdException*>(&E) != nullptr && CurrentConnection() != connection;
    if (!transportEcho) DoException(connection, E.what(), true, &E);
  }
  FReadingThread = false;
  if (FDisconnectAfterRead.exchange(false)) DoTCPDisconnected(aTCPClient);
}

void TwpkWSClient::DoReadException(TwpkWSCustomClient* aTCPClient, const std::exception& E) {
  if (IsDestroying() || !IsCurrentTCPClient(aTCPClient)) return;
  TwpkWSConnectionClientPtr connection = CurrentConnection();
  const TwpkWSConnectionClientPtr last = connection ? connection : FLastConnection.lock();
  // A connection whose close sequence ran (close frame, protocol error,
  // reported error) or that the application closed ends with the transport
  // noticing the closed socket: that is no news.
  const bool closedAlready = last && (last->DoDisconnect() || last->ClosedLocally());
  const bool silent = dynamic_cast<const EIdSilentException*>(&E) != nullptr;
  bool report = !closedAlready && (!silent || Options().RaiseDisconnectExceptions());
  if (!connection && !silent && closedAlready) report = false;
  // The last connection was delivered as disconnected and freed already:
  // what the transport says now is only the echo of that end.
  if (!connection && !last) report = false;
  if (report) DoException(connection, E.what(), true, &E);

  connection = CurrentConnection();
  if (!connection) return;
  if (TIdIOHandler* handler = aTCPClient->IOHandler()) {
    handler->DiscardInput(false);
    if (TLS() && TLSOptions().IOHandler() == iohOpenSSL && handler->Opened()) handler->Close();
  }
  if (!dynamic_cast<const EIdClosedSocket*>(&E)) DoNotifyDisconnect(connection);
}

void TwpkWSClient::FailConnect(TwpkWSCustomClient* aTCPClient,
                               const TwpkWSConnectionClientPtr& aConnection,
                               const std::exception& aError) {
  {
    std::lock_guard<std::mutex> guard(FConnectionLock);
    if (FWSConnection != aConnection) return;  // a stop or disconnect came first
    FWSConnection.reset();                     // Active reads false from here
  }
  aConnection->MarkClosedLocally();
  aConnection->SetMustDisconnect(true);
  aConnection->SetDisconnected(true);
  DoStopHeartBeatTimeout();
  DoStopHeartBeat();
  try {
    if (TIdIOHandler* handler = aTCPClient->IOHandler()) handler->DiscardInput(false);
    aTCPClient->Disconnect(false);  // on the reading thread: it ends after this pass
  } catch (...) {
    // the connection goes anyway
  }
  DoException(nullptr, aError.what(), true, &aError);
  if (FWatchDogEnabled) DoStartWatchDog();
}

// ---- handlers of the connection ----

void TwpkWSClient::InstallConnectionHandlers(const TwpkWSConnectionClientPtr& aConnection) {
  const auto self = SelfToken();
  // Every message passes the two handlers below: they test the held token.
  const auto held = HeldSelfToken();
  aConnection->OnMessage = [this, held](TwpkWSConnection* aSender, std::string& aText) {
    if (!Alive(held) || IsDestroying()) return;
    TwpkWSConnectionPtr scratch;
    const TwpkWSConnectionPtr& connection = SharedConnection(aSender, scratch);
    try {
      aSender->SetMsgReceived(std::move(aText));  // the reader's string, not a copy
      DoNotifyMessage(connection);
    } catch (const std::exception& E) {
      DoError(connection, E.what());
    }
  };
  aConnection->OnBinary = [this, held](TwpkWSConnection* aSender, TwpkMemoryStream& aData) {
    if (!Alive(held) || IsDestroying()) return;
    TwpkWSConnectionPtr scratch;
    const TwpkWSConnectionPtr& connection = SharedConnection(aSender, scratch);
    try {
      aSender->TakeMsgBinaryReceived(aData);  // the reader's buffer, not a copy
      DoNotifyBinary(connection);
    } catch (const std::exception& E) {
      DoError(connection, E.what());
    }
  };
  aConnection->OnFragmented = [this, self](TwpkWSConnection* aSender, TwpkMemoryStream& aData,
                                           TOpcode aOpCode, bool aContinuation) {
    if (!Alive(self) || IsDestroying()) return;
    const TwpkWSConnectionClientPtr connection = ClientPtr(aSender);
    try {
      DoNotifyFragmented(connection, aData, aOpCode, aContinuation);
    } catch (const std::exception& E) {
      DoError(connection, E.what());
    }
  };
  aConnection->OnEnabled = [this, self](TwpkWSConnectionClient* aSender) {
    if (!Alive(self) || IsDestroying()) return;
    FRedirects = 0;
    DoNotifyConnect(aSender->shared_from_this());
  };
  aConnection->OnHandshake = [this, self](TwpkWSConnection* aSender, TwpkStringList&) {
    if (!Alive(self) || IsDestroying()) return;
    const TwpkWSConnectionClientPtr connection = ClientPtr(aSender);
    try {
      DoNotifyHandshake(connection);
    } catch (const std::exception& E) {
      DoError(connection, E.what());
      throw;  // the request is not written
    }
  };
  aConnection->OnBeforeDisconnect = [this, self](TwpkWSConnectionClient*) {
    if (!Alive(self) || IsDestroying()) return;
    DoStopHeartBeatTimeout();
    DoStopHeartBeat();
    DoStopReading();
  };
  if (FRedirects < kMaxRedirects) {
    aConnection->OnRedirect = [this, self](TwpkWSConnectionClient* aSender,
                                           const std::string& aLocation) {
      if (!Alive(self) || IsDestroying()) return;
      // This connection is done: nothing more is read from it, and the
      // server closing it is no news.
      aSender->MarkClosedLocally();
      aSender->SetDisconnected(true);
      DoRedirect(aLocation);
    };
  }
}

void TwpkWSClient::DoRedirect(const std::string& aLocation) {
  ++FRedirects;
  // The location as a WebSocket URL: http(s) schemes name the same server,
  // a bare path stays on the current one.
  std::string url = aLocation;
  if (url.rfind("https://", 0) == 0)
    url = "wss://" + url.substr(8);
  else if (url.rfind("http://", 0) == 0)
    url = "ws://" + url.substr(7);
  else if (url.find("://") == std::string::npos) {
    const std::string host = Host().find(':') != std::string::npos ? "[" + Host() + "]" : Host();
    url = (TLS() ? "wss://" : "ws://") + host + ":" + std::to_string(Port()) +
          (url.empty() || url[0] != '/' ? "/" : "") + url;
  }
  // The reading thread that saw the answer must not wait for itself: the
  // reconnect runs on a thread of its own.
  // A stop from here on also ends the redirect.
  const uint64_t gen = FCancelGen.load();
  RunClientThread("TClientThread", [this, url, gen] {
    DoDeactivate();
    WaitFor([this] { return IsDestroying() || CurrentConnection() == nullptr; }, 10000);
    if (IsDestroying() || FCancelGen != gen) return;
    FFollowingRedirect = true;
    try {
      SetURL(url);
    } catch (...) {
    }
    FFollowingRedirect = false;
    DoConnect(10000, true, gen);
  });
}

}  // namespace wpk
