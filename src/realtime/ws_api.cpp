#include "realtime/ws_api.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "base/exceptions.h"
#include "client/ws_client_base.h"

namespace wpk {

// ---- TwpkWSAPI ----

TwpkWSAPI::~TwpkWSAPI() { Destroying(); }

std::string TwpkWSAPI::ClassName() const {
  const char* raw = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : raw;
  // Drop the namespaces: "wpk::TwpkWSAPI_OpenAI" reads "TwpkWSAPI_OpenAI".
  if (name.find('<') == std::string::npos) {
    const auto pos = name.rfind("::");
    if (pos != std::string::npos) name.erase(0, pos + 2);
  }
  return name;
}

void TwpkWSAPI::DoNotifyConnect(TwpkWSConnectionPtr aConnection) {
  if (IsDestroying()) return;
  DoEventConnect(std::move(aConnection));
}

void TwpkWSAPI::DoNotifyDisconnect(TwpkWSConnectionPtr aConnection, int aCode) {
  if (IsDestroying()) return;
  DoEventDisconnect(std::move(aConnection), aCode);
}

void TwpkWSAPI::DoNotifyMessage(TwpkWSConnectionPtr aConnection, const std::string& aText) {
  if (IsDestroying()) return;
  DoEventMessage(std::move(aConnection), aText);
}

void TwpkWSAPI::DoNotifyError(TwpkWSConnectionPtr aConnection, const std::string& aError) {
  if (IsDestroying()) return;
  DoEventError(std::move(aConnection), aError);
}

void TwpkWSAPI::DoNotifyException(TwpkWSConnectionPtr aConnection, const std::string& aError,
                                  const std::exception* aException) {
  if (IsDestroying()) return;
  DoEventException(std::move(aConnection), aError, aException);
}

bool TwpkWSAPI::DoRawMessage(const std::string& /*aText*/) { return false; }

void TwpkWSAPI::DoEventConnect(TwpkWSConnectionPtr aConnection) {
  if (OnConnect) OnConnect(std::move(aConnection));
}

void TwpkWSAPI::DoEventDisconnect(TwpkWSConnectionPtr aConnection, int aCode) {
  if (OnDisconnect) OnDisconnect(std::move(aConnection), aCode);
}

void TwpkWSAPI::DoEventMessage(TwpkWSConnectionPtr aConnection, const std::string& aText) {
  if (OnMessage) OnMessage(std::move(aConnection), aText);
}

void TwpkWSAPI::DoEventError(TwpkWSConnectionPtr aConnection, const std::string& aError) {
  if (OnError) OnError(std::move(aConnection), aError);
}

void TwpkWSAPI::DoEventException(TwpkWSConnectionPtr aConnection, const std::string& aError,
                                 const std::exception* aException) {
  if (!OnException) return;
  if (aException && aException->what()[0] != '\0') {
    OnException(std::move(aConnection), *aException);
  } else {
    const EwpkException e(aError);
    OnException(std::move(aConnection), e);
  }
}

// ---- TwpkWSAPI_client ----

TwpkWSAPI_client::~TwpkWSAPI_client() {
  Destroying();
  if (FClient) {
    TwpkWSComponent_WSClient* client = FClient;
    StoreClient(nullptr);
    RemoveFreeNotification(client);
    client->UnRegisterAPI(this);
  }
}

void TwpkWSAPI_client::SetClient(TwpkWSComponent_WSClient* aValue) {
  if (FClient) RemoveFreeNotification(FClient);
  if (IsLoading() || IsDesigning()) {
    StoreClient(aValue);
  } else if (!FClient) {
    StoreClient(aValue);
    if (aValue) aValue->RegisterAPI(this);
  } else if (!aValue) {
    TwpkWSComponent_WSClient* previous = FClient;
    StoreClient(nullptr);
    previous->UnRegisterAPI(this);
  } else if (aValue != FClient) {
    // Leave the previous client first, so that it no longer routes to us.
    FClient->UnRegisterAPI(this);
    StoreClient(aValue);
    aValue->RegisterAPI(this);
  }
  if (FClient) FreeNotification(FClient);
}

void TwpkWSAPI_client::StoreClient(TwpkWSComponent_WSClient* aValue) {
  FClient = aValue;
  FClientComponent = aValue;
}

void TwpkWSAPI_client::Loaded() {
  TwpkWSAPI::Loaded();
  if (FClient) FClient->RegisterAPI(this);
}

void TwpkWSAPI_client::DoNotifyConnect(TwpkWSConnectionPtr aConnection) {
  if (!FClient || RawMessages()) return;
  TwpkWSAPI::DoNotifyConnect(std::move(aConnection));
}

void TwpkWSAPI_client::DoNotifyDisconnect(TwpkWSConnectionPtr aConnection, int aCode) {
  if (!FClient || RawMessages()) return;
  TwpkWSAPI::DoNotifyDisconnect(std::move(aConnection), aCode);
}

void TwpkWSAPI_client::Notification(TwpkComponent_Base* aComponent, TOperation aOperation) {
  TwpkWSAPI::Notification(aComponent, aOperation);
  // The client is going away: forget it, nothing to unregister.
  if (aOperation == TOperation::opRemove && FClient && aComponent == FClientComponent)
    StoreClient(nullptr);
}

}  // namespace wpk
