// The TCP client: connect-time settings, the I/O handler it owns, the
// interceptor chain, Connect/Disconnect/Connected with status and connect
// events; TwpkIdTCPClient adds its lock and the reading thread that feeds
// received bytes to the protocol (OnRead).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/critical_section.h"
#include "base/threads.h"
#include "transport/io_handler.h"

namespace wpk {

class TIdTCPClient {
public:
  TIdTCPClient();
  virtual ~TIdTCPClient();
  TIdTCPClient(const TIdTCPClient&) = delete;
  TIdTCPClient& operator=(const TIdTCPClient&) = delete;

  // ---- settings (copied to the I/O handler on every Connect) ----
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& aValue) { FHost = aValue; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t aValue) { FPort = aValue; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion aValue) { FIPVersion = aValue; }
  const std::string& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const std::string& aValue) { FBoundIP = aValue; }
  uint16_t BoundPort() const { return FBoundPort; }
  void SetBoundPort(uint16_t aValue) { FBoundPort = aValue; }
  uint16_t BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(uint16_t aValue) { FBoundPortMin = aValue; }
  uint16_t BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(uint16_t aValue) { FBoundPortMax = aValue; }
  // Milliseconds for the whole Connect (look-up, TCP connect, TLS
  // handshake); 0 and -1: no limit.
  int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int32_t aValue) { FConnectTimeout = aValue; }
  // Milliseconds; 0 and -1: no limit.  Also applied to the current handler.
  int32_t ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int32_t aValue);
  TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket aValue) { FReuseSocket = aValue; }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool aValue) { FUseNagle = aValue; }
  int32_t LingerState() const { return FLingerState; }
  void SetLingerState(int32_t aValue) { FLingerState = aValue; }

  // The I/O handler (owned).  Connect creates a plain TIdIOHandlerStack when
  // none is set.  Do not replace it while connected.
  TIdIOHandler* IOHandler() const { return FIOHandler.get(); }
  void SetIOHandler(std::unique_ptr<TIdIOHandler> aValue);
  // Hands the handler back to the caller (the client no longer has one).
  std::unique_ptr<TIdIOHandler> ReleaseIOHandler();
  // Head of the interceptor chain (not owned).
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TIdConnectionIntercept* aValue);

  // Opens the connection: EIdAlreadyConnected, EIdHostRequired,
  // EIdPortRequired; socket errors, EIdConnectTimeout, bind errors.  On
  // success: interceptor Connect, status "Connected.", OnConnected.  A
  // failure closes the handler (a handler made by Connect is released) and
  // raises.
  virtual void Connect();
  // Closes the connection: lets the protocol tell the peer when aNotifyPeer
  // (errors ignored), then, if open, "Disconnecting.", handler Close,
  // OnDisconnected, "Disconnected.".
  virtual void Disconnect(bool ANotifyPeer = true);
  // Open and not closed by the peer, or unread input remains.
  virtual bool Connected();
  // Ends a running Connect from another thread (EIdConnectAborted "Connect
  // cancelled."): see TIdIOHandler::Abort.  Needs the I/O handler to exist
  // (set one before Connect when an abort may come early).  Connect
  // withdraws the request when it ends.
  void Abort();

  std::function<void()> OnConnected;
  std::function<void()> OnDisconnected;
  std::function<void(const std::string& AStatusText)> OnStatus;
  // The same notifications with their kind.
  std::function<void(TIdStatus AStatus, const std::string& AStatusText)> OnStatusCode;

protected:
  // Where a protocol tells the peer it is leaving (nothing for plain TCP).
  virtual void DisconnectNotifyPeer() {}
  virtual void DoStatus(TIdStatus aStatus, const std::string& aText);
  virtual void DoOnConnected();
  virtual void DoOnDisconnected();

private:
  std::string FHost;
  uint16_t FPort = 0;
  TIdIPVersion FIPVersion = Id_IPv4;
  std::string FBoundIP;
  uint16_t FBoundPort = 0, FBoundPortMin = 0, FBoundPortMax = 0;
  int32_t FConnectTimeout = 0;
  int32_t FReadTimeout = -1;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  bool FUseNagle = true;
  int32_t FLingerState = -1;
  std::unique_ptr<TIdIOHandler> FIOHandler;
  TIdConnectionIntercept* FIntercept = nullptr;
};

enum TwpkTCPMode : uint8_t { tcpmDefault, tcpmCommands };

using TwpkReadThreadExceptionEvent = std::function<void(const std::exception& E)>;

class TwpkIdTCPClient;

// The reading thread of a TwpkIdTCPClient (loop mode, started at creation).
// One pass: OnReadThread; with ReadSocket set, wait up to 10 ms for data under
// the client's lock when the input buffer is empty (a handler no longer
// connected raises EIdSilentException "Connection Closed Gracefully."),
// OnReadMessage while bytes are buffered, then CheckForDisconnect.  A failing
// pass ends the thread (tcpmDefault) or clears ReadSocket (tcpmCommands) and
// goes to OnReadException.
class TwpkTCPReadThread : public TwpkIdThread {
public:
  TwpkTCPReadThread(TwpkIdTCPClient* aClient, TwpkTCPMode aTCPMode);
  ~TwpkTCPReadThread() override;

  bool ReadSocket() const { return FReadSocket.load(); }
  void SetReadSocket(bool aValue) { FReadSocket = aValue; }
  TwpkTCPMode TCPMode() const { return FTCPMode; }
  bool Executed() const;
  // In tcpmDefault a request before the first pass takes effect right after
  // that pass (the first pass always runs).
  void Terminate() override;
  // The client lets go (it is being destroyed): no more calls into it.
  void Detach() { FClient = nullptr; }

  std::function<void()> OnReadMessage;
  std::function<void()> OnReadThread;
  TwpkReadThreadExceptionEvent OnReadException;

protected:
  void Run() override;

private:
  void Pass();
  void HandleException(const std::exception& E);
  void ApplyPendingTerminate();

  std::atomic<bool> FReadSocket{false};
  std::atomic<TwpkIdTCPClient*> FClient;
  TwpkTCPMode FTCPMode;
  mutable std::mutex FStateLock;
  bool FExecuted = false;
  bool FTerminatePending = false;
  uint64_t FStalledAt = UINT64_MAX;  // consumed count when OnRead made no progress
};

class TwpkIdTCPClient : public TIdTCPClient {
public:
  TwpkIdTCPClient();
  ~TwpkIdTCPClient() override;

  // tcpmDefault: frees the previous reading thread first; after the socket
  // is open the reading thread is created (if needed) and set reading.
  void Connect() override;
  // Stops the reading thread (or, in tcpmCommands, its reading), closes,
  // drops unread input, then waits for the thread (tcpmDefault).
  void Disconnect(bool ANotifyPeer = true) override;
  // Under the client's lock.
  bool Connected() override;

  void EnterCS();
  void LeaveCS();
  bool DisableCS() const { return FDisableCS.load(); }
  void SetDisableCS(bool aValue) { FDisableCS = aValue; }
  TwpkTCPMode TCPMode() const { return FTCPMode; }
  void SetTCPMode(TwpkTCPMode aValue) { FTCPMode = aValue; }
  // The reading thread, nullptr before the first Connect.
  TwpkTCPReadThread* TCPRead() const { return FTCPRead.get(); }

  // Raised on the reading thread: once per pass, when the input buffer holds
  // bytes, when a pass fails.
  std::function<void()> OnThread;
  std::function<void()> OnRead;
  TwpkReadThreadExceptionEvent OnReadException;

private:
  friend class TwpkTCPReadThread;
  // The lock as the reading thread takes it (remembers whether it did).
  class TLockScope {
  public:
    explicit TLockScope(TwpkIdTCPClient& aClient);
    ~TLockScope();
  private:
    TwpkIdTCPClient& FClient;
    bool FLocked;
  };

  std::unique_ptr<TwpkTCPReadThread> FTCPRead;
  TwpkTCPMode FTCPMode = tcpmDefault;
  std::atomic<bool> FDisableCS{false};
  TwpkCriticalSection FCS;
};

}  // namespace wpk
