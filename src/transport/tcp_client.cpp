#include "transport/tcp_client.h"

#include <chrono>
#include <thread>

#include "base/dispatcher.h"
#include "transport/io_handler_stack.h"

namespace wpk {

// ------------------------------------------------------------- TIdTCPClient

TIdTCPClient::TIdTCPClient() = default;

TIdTCPClient::~TIdTCPClient() {
  if (FIOHandler) FIOHandler->OnStatus = nullptr;
}

void TIdTCPClient::SetReadTimeout(int32_t aValue) {
  FReadTimeout = aValue;
  if (FIOHandler) FIOHandler->SetReadTimeout(aValue);
}

void TIdTCPClient::SetIOHandler(std::unique_ptr<TIdIOHandler> aValue) {
  if (FIOHandler) FIOHandler->OnStatus = nullptr;
  FIOHandler = std::move(aValue);
  if (FIOHandler) FIOHandler->SetIntercept(FIntercept);
}

std::unique_ptr<TIdIOHandler> TIdTCPClient::ReleaseIOHandler() {
  if (FIOHandler) FIOHandler->OnStatus = nullptr;
  return std::move(FIOHandler);
}

void TIdTCPClient::SetIntercept(TIdConnectionIntercept* aValue) {
  FIntercept = aValue;
  if (FIOHandler) FIOHandler->SetIntercept(aValue);
}

void TIdTCPClient::DoStatus(TIdStatus aStatus, const std::string& aText) {
  if (OnStatus) OnStatus(aText);
  if (OnStatusCode) OnStatusCode(aStatus, aText);
}

void TIdTCPClient::DoOnConnected() {
  if (OnConnected) OnConnected();
}

void TIdTCPClient::DoOnDisconnected() {
  if (OnDisconnected) OnDisconnected();
}

bool TIdTCPClient::Connected() { return FIOHandler && FIOHandler->Connected(); }

void TIdTCPClient::Abort() {
  if (FIOHandler) FIOHandler->Abort();
}

void TIdTCPClient::Connect() {
  if (Connected()) throw EIdAlreadyConnected("Already connected.");
  if (FHost.empty()) throw EIdHostRequired("A Host is required");
  if (FPort == 0) throw EIdPortRequired("A Port is required");

  bool created = false;
  if (!FIOHandler) {
    FIOHandler = std::make_unique<TIdIOHandlerStack>();
    created = true;
  }
  TIdIOHandler* handler = FIOHandler.get();
  handler->SetPort(FPort);
  handler->SetHost(FHost);
  handler->SetConnectTimeout(FConnectTimeout);
  handler->SetReadTimeout(FReadTimeout);
  if (auto* socket = dynamic_cast<TIdIOHandlerStack*>(handler)) {
    socket->SetBoundIP(FBoundIP);
    socket->SetBoundPort(FBoundPort);
    socket->SetBoundPortMin(FBoundPortMin);
    socket->SetBoundPortMax(FBoundPortMax);
    socket->SetIPVersion(FIPVersion);
    socket->SetReuseSocket(FReuseSocket);
    socket->SetUseNagle(FUseNagle);
    socket->SetLingerState(FLingerState);
  }
  handler->SetIntercept(FIntercept);
  handler->OnStatus = [this](TIdStatus aStatus, const std::string& aText) { DoStatus(aStatus, aText); };

  try {
    handler->Open();
    handler->ClearAbort();
    handler->InterceptConnect(this);
    DoStatus(hsConnected, "Connected.");
    DoOnConnected();
  } catch (...) {
    if (FIOHandler) {
      FIOHandler->ClearAbort();
      FIOHandler->Close();
      if (created) FIOHandler.reset();
    }
    throw;
  }
}

void TIdTCPClient::Disconnect(bool ANotifyPeer) {
  if (ANotifyPeer) {
    try {
      if (Connected()) DisconnectNotifyPeer();
    } catch (...) {
      // the peer may be gone already; closing goes on
    }
  }
  if (FIOHandler && FIOHandler->Opened() && FIOHandler->CloseClaim()) {
    DoStatus(hsDisconnecting, "Disconnecting.");
    FIOHandler->Close();
    DoOnDisconnected();
    DoStatus(hsDisconnected, "Disconnected.");
  }
}

// -------------------------------------------------------- TwpkTCPReadThread

TwpkTCPReadThread::TwpkTCPReadThread(TwpkIdTCPClient* aClient, TwpkTCPMode aTCPMode)
    : TwpkIdThread(false, true, "TwpkTCPReadThread"), FClient(aClient), FTCPMode(aTCPMode) {
  SetDebugName("TwpkTCPReadThread");
  // Wired to the client's events before the worker starts.
  OnReadMessage = [this] {
    if (TwpkIdTCPClient* c = FClient.load(); c && c->OnRead) c->OnRead();
  };
  OnReadThread = [this] {
    if (TwpkIdTCPClient* c = FClient.load(); c && c->OnThread) c->OnThread();
  };
  OnReadException = [this](const std::exception& E) {
    if (TwpkIdTCPClient* c = FClient.load(); c && c->OnReadException) c->OnReadException(E);
  };
  AfterConstruction();
}

TwpkTCPReadThread::~TwpkTCPReadThread() {
  TIdThread::Terminate();  // not deferred: the object goes away
  WaitFor();
}

bool TwpkTCPReadThread::Executed() const {
  std::lock_guard<std::mutex> g(FStateLock);
  return FExecuted;
}

void TwpkTCPReadThread::Terminate() {
  bool deferred;
  {
    std::lock_guard<std::mutex> g(FStateLock);
    deferred = FTCPMode == tcpmDefault && !FExecuted;
    if (deferred) FTerminatePending = true;
  }
  if (!deferred) TwpkIdThread::Terminate();
  // Either way a wait for data ends now, not at its 10 ms limit.
  if (TwpkIdTCPClient* client = FClient.load())
    if (TIdIOHandler* handler = client->IOHandler()) handler->InterruptWait();
}

void TwpkTCPReadThread::ApplyPendingTerminate() {
  bool pending;
  {
    std::lock_guard<std::mutex> g(FStateLock);
    pending = FTerminatePending;
    FTerminatePending = false;
  }
  if (pending) TwpkIdThread::Terminate();
}

void TwpkTCPReadThread::Run() {
  TwpkIdThread::Run();  // records the thread id on the first pass
  {
    std::lock_guard<std::mutex> g(FStateLock);
    FExecuted = true;
  }
  try {
    Pass();
  } catch (const EIdSilentException& E) {
    HandleException(E);
    ApplyPendingTerminate();
    if (FTCPMode == tcpmDefault) throw;  // ends the thread
  } catch (const std::exception& E) {
    HandleException(E);
  }
  ApplyPendingTerminate();
}

void TwpkTCPReadThread::HandleException(const std::exception& E) {
  if (FTCPMode == tcpmCommands)
    FReadSocket = false;
  else if (!Terminated())
    Terminate();
  if (OnReadException) OnReadException(E);
}

void TwpkTCPReadThread::Pass() {
  if (!Terminated() && OnReadThread) OnReadThread();
  if (!FReadSocket) {
    WaitTerminated(1);
    return;
  }
  TwpkIdTCPClient* client = FClient.load();
  if (!client || Terminated()) return;
  TIdIOHandler* handler = client->IOHandler();
  if (!handler) throw EIdSilentException("Connection Closed Gracefully.");
  TIdBuffer& buffer = handler->InputBuffer();

  // Wait for data when nothing is buffered, or when the last OnRead left the
  // buffer untouched (so an idle consumer does not make the thread spin).
  const bool stalled = !buffer.IsEmpty() && buffer.ConsumedTotal() == FStalledAt;
  if (buffer.IsEmpty() || stalled) {
    bool grew;
    {
      TwpkIdTCPClient::TLockScope lock(*client);
      const size_t before = buffer.Size();
      if (!handler->Connected()) throw EIdSilentException("Connection Closed Gracefully.");
      // The connected test already picks up what is pending; wait only when
      // it found nothing, so arriving bytes are handed on in this pass.
      grew = buffer.Size() > before || handler->CheckForDataOnSource(10);
    }
    if (stalled && !grew) WaitTerminated(10);
  }

  if (!Terminated() && !buffer.IsEmpty()) {
    const uint64_t consumed = buffer.ConsumedTotal();
    {
      TExecutingScope executing(this);
      // What the handler hands the main thread may share its wake-ups; the
      // last one is given by the time the handler returns (or waits).
      TwpkWakeUpBatch wakeUps;
      if (OnReadMessage) OnReadMessage();
    }
    // The client may have gone (or closed us) inside OnRead.
    if (Terminated() || FClient.load() != client) return;
    FStalledAt = (!buffer.IsEmpty() && buffer.ConsumedTotal() == consumed) ? consumed : UINT64_MAX;
  }

  if (!Terminated()) handler->CheckForDisconnect(true, false);
}

// ---------------------------------------------------------- TwpkIdTCPClient

TwpkIdTCPClient::TLockScope::TLockScope(TwpkIdTCPClient& aClient)
    : FClient(aClient), FLocked(!aClient.DisableCS()) {
  if (FLocked) FClient.FCS.Acquire();
}

TwpkIdTCPClient::TLockScope::~TLockScope() {
  if (FLocked) FClient.FCS.Release();
}

TwpkIdTCPClient::TwpkIdTCPClient() = default;

TwpkIdTCPClient::~TwpkIdTCPClient() {
  if (FTCPRead) FTCPRead->Detach();
  if (TIdIOHandler* handler = IOHandler()) {
    // Wake a reader; no events, and the interceptors may be gone already.
    handler->SetIntercept(nullptr);
    handler->Close();
  }
  wpkFreeThread(FTCPRead);
}

void TwpkIdTCPClient::EnterCS() {
  if (!FDisableCS) FCS.Acquire();
}

void TwpkIdTCPClient::LeaveCS() {
  if (!FDisableCS) FCS.Release();
}

bool TwpkIdTCPClient::Connected() {
  TLockScope lock(*this);
  return TIdTCPClient::Connected();
}

void TwpkIdTCPClient::Connect() {
  if (FTCPMode == tcpmDefault && FTCPRead) {
    FTCPRead->Detach();
    wpkFreeThread(FTCPRead);
  }
  TIdTCPClient::Connect();
  try {
    if (!FTCPRead) FTCPRead = std::make_unique<TwpkTCPReadThread>(this, FTCPMode);
    FTCPRead->SetReadSocket(true);
  } catch (...) {
    try {
      Disconnect(true);
    } catch (...) {
    }
  }
}

void TwpkIdTCPClient::Disconnect(bool ANotifyPeer) {
  if (FTCPRead) {
    if (FTCPMode == tcpmCommands) {
      FTCPRead->SetReadSocket(false);
    } else if (!FTCPRead->Terminated()) {
      FTCPRead->Terminate();
      // Give the thread a moment to leave (at most 10 ms).
      if (!FTCPRead->IsCurrentThread()) FTCPRead->WaitFinished(10);
    }
  }
  TIdTCPClient::Disconnect(ANotifyPeer);
  if (TIdIOHandler* handler = IOHandler()) handler->DiscardInput(true);
  if (FTCPMode == tcpmDefault && FTCPRead && !FTCPRead->Terminated()) {
    FTCPRead->Terminate();
    FTCPRead->WaitFor();
  }
}

}  // namespace wpk
