// Client component base as the API components see it: writing text, the
// endpoint, the notification mode, the handshake hook and the registration
// of one API component.  The WebSocket client implements it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/component.h"
#include "base/exceptions.h"
#include "base/notify.h"
#include "base/string_list.h"
#include "realtime/ws_api.h"
#include "websocket/ws_types.h"

namespace wpk {

class TwpkWSComponent_WSClient : public TwpkComponent_Base {
public:
  TwpkWSComponent_WSClient() = default;
  ~TwpkWSComponent_WSClient() override = default;

  // Sends one text message (or a part of one); does nothing without a
  // connection.  Write errors are reported by the client itself.
  virtual void WriteData(const std::string& aText, int32_t aSize = 0,
                         TwsStreaming aStreaming = stmNone) = 0;

  virtual bool Active() const = 0;

  // The endpoint; the client splits it into host, port, TLS and path.
  const std::string& URL() const { return FURL; }
  virtual void SetURL(const std::string& aURL) { FURL = aURL; }

  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents; }
  virtual void SetNotifyEvents(TwsNotifyEvent aValue) { FNotifyEvents = aValue; }

  // The attached API component, or nullptr.
  TwpkWSAPI* API() const { return FAPI; }

  // Attaches aObject: it takes this client as its Client and this client's
  // notification mode, and gives the client its endpoint.  A client serves
  // one API component; one attached before is detached first.
  virtual void RegisterAPI(TwpkWSAPI* aObject) {
    TwpkWSAPI_client* api = CheckAPI(aObject);
    if (FAPI && FAPI != api) {
      TwpkWSAPI* previous = FAPI;
      FAPI = nullptr;
      FAPIComponent = nullptr;
      if (auto* prev = dynamic_cast<TwpkWSAPI_client*>(previous); prev && prev->Client() == this)
        prev->SetClient(nullptr);
    }
    api->SetClient(this);
    api->SetNotifyEvents(NotifyEvents());
    FAPI = api;
    FAPIComponent = api;
    const std::string url = api->URL();
    if (!url.empty()) SetURL(url);
  }

  // Detaches aObject (its Client is cleared by its own setter, the caller).
  virtual void UnRegisterAPI(TwpkWSAPI* aObject) {
    TwpkWSAPI_client* api = CheckAPI(aObject);
    if (FAPI == api) {
      FAPI = nullptr;
      FAPIComponent = nullptr;
    }
  }

  std::function<void(TwpkWSConnectionPtr Connection, TwpkStringList& Headers)> OnHandshake;

protected:
  void Notification(TwpkComponent_Base* aComponent, TOperation aOperation) override {
    TwpkComponent_Base::Notification(aComponent, aOperation);
    if (aOperation == TOperation::opRemove && FAPI && aComponent == FAPIComponent) {
      FAPI = nullptr;
      FAPIComponent = nullptr;
    }
  }

  TwpkWSAPI* FAPI = nullptr;

private:
  static TwpkWSAPI_client* CheckAPI(TwpkWSAPI* aObject) {
    auto* api = dynamic_cast<TwpkWSAPI_client*>(aObject);
    if (!api)
      throw EwpkException("Error API: " + (aObject ? aObject->ClassName() : std::string("nil")) +
                          " not supported.");
    return api;
  }

  // FAPI seen as a component, kept to recognise its removal notification.
  TwpkComponent_Base* FAPIComponent = nullptr;
  std::string FURL;
  TwsNotifyEvent FNotifyEvents = neAsynchronous;
};

}  // namespace wpk
