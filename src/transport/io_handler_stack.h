// The plain TCP socket handler: owns one socket, binds, resolves and
// connects it (IPv4 or IPv6, with a connect time-out), applies the socket
// options, and moves bytes with send/recv.  The TLS handler derives from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "transport/io_handler.h"

namespace wpk {

class TIdIOHandlerStack;

// A tunnelling proxy (HTTP CONNECT, SOCKS; transparent_proxy.h).  When one
// is set and enabled the handler connects to the proxy's host, port and
// family and then lets the proxy run its exchange over the open connection
// to reach Host:Port.
class TIdCustomTransparentProxy {
public:
  TIdCustomTransparentProxy() = default;
  virtual ~TIdCustomTransparentProxy() = default;
  TIdCustomTransparentProxy(const TIdCustomTransparentProxy&) = delete;
  TIdCustomTransparentProxy& operator=(const TIdCustomTransparentProxy&) = delete;

  virtual bool Enabled() const = 0;
  virtual void SetEnabled(bool aValue) = 0;
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& aValue) { FHost = aValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& aValue) { FPassword = aValue; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t aValue) { FPort = aValue; }
  // The family used to reach the proxy.
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion aValue) { FIPVersion = aValue; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& aValue) { FUsername = aValue; }
  // A proxy reached through this one (not owned).
  TIdCustomTransparentProxy* ChainedProxy() const { return FChainedProxy; }
  void SetChainedProxy(TIdCustomTransparentProxy* aValue) { FChainedProxy = aValue; }

  // Runs over aIOHandler (opened, bytes in the clear) so that the connection
  // leads to aHost:aPort; raises on failure.  With an enabled chained proxy
  // it tunnels to that one first and lets it go on to the target.
  void Connect(TIdIOHandlerStack& aIOHandler, const std::string& aHost, uint16_t aPort,
               TIdIPVersion aIPVersion);
  // The kind's exchange.
  virtual void OpenTunnel(TIdIOHandlerStack& aIOHandler, const std::string& aHost, uint16_t aPort,
                          TIdIPVersion aIPVersion) = 0;
  // Neither is offered: EIdTransparentProxyUDPNotSupported "UDP Not
  // supported by this proxy." and EIdTransparentProxyCantBind "Transparent
  // proxy cannot bind.".
  virtual void OpenUDP(TIdIOHandlerStack& aIOHandler, const std::string& aHost, uint16_t aPort);
  virtual void Bind(TIdIOHandlerStack& aIOHandler, uint16_t aPort);

private:
  std::string FHost;
  std::string FPassword;
  uint16_t FPort = 0;
  TIdIPVersion FIPVersion = Id_IPv4;
  std::string FUsername;
  TIdCustomTransparentProxy* FChainedProxy = nullptr;
};

// A name look-up: the first address of aHost for the family (AF_INET,
// AF_INET6) as text, empty when the name is not found.  It may block; it
// runs on a helper thread of its own and must not use the handler.
using TIdLookup = std::function<std::string(const std::string& aHost, int aFamily)>;

// The system's look-up (getaddrinfo).
std::string wpkLookupHost(const std::string& aHost, int aFamily);

class TIdIOHandlerStack : public TIdIOHandler {
public:
  TIdIOHandlerStack();
  ~TIdIOHandlerStack() override;

  // ---- socket settings (copied by the TCP client before Open) ----
  const std::string& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const std::string& aValue) { FBoundIP = aValue; }
  uint16_t BoundPort() const { return FBoundPort; }
  void SetBoundPort(uint16_t aValue) { FBoundPort = aValue; }
  uint16_t BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(uint16_t aValue) { FBoundPortMin = aValue; }
  uint16_t BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(uint16_t aValue) { FBoundPortMax = aValue; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion aValue) { FIPVersion = aValue; }
  TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket aValue) { FReuseSocket = aValue; }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool aValue) { FUseNagle = aValue; }
  // Seconds to linger on close; -1 leaves the platform default.
  int32_t LingerState() const { return FLingerState; }
  void SetLingerState(int32_t aValue) { FLingerState = aValue; }
  // The tunnelling proxy (not owned; nullptr: none).
  TIdCustomTransparentProxy* TransparentProxy() const { return FTransparentProxy; }
  void SetTransparentProxy(TIdCustomTransparentProxy* aValue) { FTransparentProxy = aValue; }

  // How names are looked up (empty: wpkLookupHost).
  void SetLookup(TIdLookup aValue) { FLookup = std::move(aValue); }

  // Creates the socket, binds it, resolves and connects, runs the proxy
  // step, then AfterConnect().  ConnectTimeout bounds all of it together
  // (EIdConnectTimeout "Connect timed out."); the name look-up runs on a
  // helper thread so that neither the limit nor Abort has to wait for it.
  // On failure the socket is closed and the error raised (the caller closes
  // the handler); after Abort the error is EIdConnectAborted.
  void Open() override;
  // Wakes every wait of a running connect and shuts the socket down.
  void Abort() override;
  void ClearAbort() override;
  void InterruptWait() override;
  // Closes the socket and connects a new one to the same place (the proxy
  // when one is set), without the proxy exchange or AfterConnect; within
  // the running connect's time.  For a proxy that wants a new connection.
  void ReopenSocket();
  // The first address of aHost for the family as text, looked up within the
  // connect time (an address literal is returned as it is); raises the
  // socket error "Host not found." when there is none.
  std::string ResolveHost(const std::string& aHost, TIdIPVersion aIPVersion);
  // Adopts an already connected socket (ownership passes to the handler);
  // no AfterConnect.
  void OpenHandle(int aHandle);
  void Close() override;
  bool BindingAllocated() const override;

  // The socket descriptor, -1 when none.
  int Handle() const;

  // SO_SNDTIMEO: a send blocked longer than aMs fails with 10060 (the
  // connection stays open).  aMs <= 0: no limit.
  void SetWriteTimeout(int32_t aMs);
  // SO_RCVTIMEO, likewise for receives.
  void SetRecvTimeout(int32_t aMs);
  // SO_KEEPALIVE, with the idle time before the first probe and the probe
  // interval (milliseconds, applied in whole seconds rounded up).
  void SetKeepAlive(bool aEnabled, int32_t aTimeMs, int32_t aIntervalMs);

protected:
  // TLS handshake and the like, once the connection (and any tunnel) is up.
  virtual void AfterConnect() {}
  // Before the socket is shut down and closed (TLS close notification).
  virtual void BeforeClose() {}
  // The tunnelling proxy step of Open: with an enabled TransparentProxy runs
  // its exchange to reach Host:Port.
  virtual void ConnectThroughProxy();

  int RawRecv(uint8_t* aBuffer, int aLength) override;
  int RawSend(const uint8_t* aBuffer, int aLength) override;
  bool WaitReadable(int32_t aTimeoutMs) override;
  // Also forgets the last receive's hint and an interrupt meant for the
  // previous connection.
  void ResetState() override;

  // Keeps the socket descriptor valid (not closed, so not reused) while a
  // system call uses it; Close only shuts the socket down while users remain
  // and the last one closes it.  Test with operator bool.
  class TSocketUse {
  public:
    explicit TSocketUse(const TIdIOHandlerStack& aOwner);
    ~TSocketUse();
    TSocketUse(const TSocketUse&) = delete;
    TSocketUse& operator=(const TSocketUse&) = delete;
    explicit operator bool() const { return FHandle >= 0; }
    int Handle() const { return FHandle; }

  private:
    const TIdIOHandlerStack& FOwner;
    int FHandle;
  };

  // Shuts the socket down and closes it (deferred while in use).
  void CloseSocket();
  // Readable once Abort was called (for the connect's waits), -1 when none.
  int WakeHandle() const { return FWakeFd; }
  // Waits until aFd reports aEvents or aWakeFd (-1: none) becomes readable,
  // at most aMs (-1: no limit).  1: aFd is ready, 0: time is up, -1: woken.
  // A wait that may block first gives the wake-up this thread holds back for
  // the main thread (wpkFlushWakeUp): nothing handed on waits for the network.
  static int PollWithWake(int aFd, short aEvents, int aWakeFd, int32_t aMs);
  // Raises EIdConnectAborted when an abort was requested.
  void CheckAborted() const;

private:
  // Socket, bind, look-up and connect to the target or the proxy.
  void OpenSocket();
  int CreateSocket(int aFamily);
  // Looks aName up within the connect time; false when it is not found.
  bool ResolveName(const std::string& aName, int aFamily, void* aAddress);
  void BindSocket(int aHandle, int aFamily);
  void ConnectSocket(int aHandle, const void* aAddress, unsigned aAddressLength);
  void ReadAddresses(int aHandle);
  int AcquireHandle() const;
  void ReleaseHandle() const;

  std::string FBoundIP;
  uint16_t FBoundPort = 0, FBoundPortMin = 0, FBoundPortMax = 0;
  TIdIPVersion FIPVersion = Id_IPv4;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  bool FUseNagle = true;
  int32_t FLingerState = -1;
  TIdCustomTransparentProxy* FTransparentProxy = nullptr;
  TIdLookup FLookup;
  int FWakeFd = -1;       // eventfd, signalled by Abort
  int FInterruptFd = -1;  // eventfd, signalled by InterruptWait

  bool FMoreLikely = false;  // the last receive brought data (reader only)
  // A receive or send counts itself in FUsers for the time it uses the
  // handle, without a lock; a socket closed meanwhile is only shut down, and
  // the last user closes it.  FSocketLock guards the changes of FHandle and
  // the list of sockets waiting to be closed.
  mutable std::mutex FSocketLock;
  std::atomic<int> FHandle{-1};
  mutable std::atomic<int> FUsers{0};
  mutable std::atomic<bool> FHasPendingClose{false};
  mutable std::vector<int> FPendingClose;  // shut down, closed by the last user
  void ClosePendingIfUnused() const;  // under FSocketLock
};

}  // namespace wpk
