#include "client/ws_api.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "base/exceptions.h"
#include "client/ws_component.h"

namespace wpk {

// ---- TwpkWSAPI ----

TwpkWSAPI::~TwpkWSAPI() {
  Disown();
  Destroying();
}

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

bool TwpkWSAPI::DoRawMessage(const std::string& /*aText*/) { return false; }

// ---- TwpkWSAPI_client ----

TwpkWSAPI_client::~TwpkWSAPI_client() {
  Disown();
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
    FClient.load()->UnRegisterAPI(this);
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
  if (FClient) FClient.load()->RegisterAPI(this);
}

void TwpkWSAPI_client::DoNotifyConnect(const TwpkWSConnectionPtr& aConnection) {
  TwpkWSComponent_WSClient* client = FClient;
  if (!client || RawMessages()) return;
  client->DoStopWatchDog();
  client->SetWatchDogAttempts(0);
  TwpkWSAPI::DoNotifyConnect(aConnection);
}

void TwpkWSAPI_client::DoNotifyDisconnect(const TwpkWSConnectionPtr& aConnection) {
  TwpkWSComponent_WSClient* client = FClient;
  if (!client || RawMessages()) return;
  client->DoStopHeartBeatTimeout();
  client->DoStopHeartBeat();
  // Only a disconnect the application did not ask for is followed by
  // reconnect attempts (Active := false clears WatchDogEnabled).
  const int32_t attempts = client->WatchDog().Attempts();
  if (client->WatchDogEnabled() && (attempts == 0 || client->WatchDogAttempts() < attempts))
    client->DoStartWatchDog();
  TwpkWSAPI::DoNotifyDisconnect(aConnection);
}

void TwpkWSAPI_client::Notification(TwpkComponent_Base* aComponent, TOperation aOperation) {
  TwpkWSAPI::Notification(aComponent, aOperation);
  // The client is going away: forget it, nothing to unregister.
  if (aOperation == TOperation::opRemove && FClient && aComponent == FClientComponent)
    StoreClient(nullptr);
}

}  // namespace wpk
