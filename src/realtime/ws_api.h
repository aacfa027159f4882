// API components: non-visual components that speak an application protocol
// over a WebSocket client.  An API component attaches to one client, which
// then hands it its connection notifications and takes its endpoint.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "base/component.h"
#include "base/notify.h"
#include "websocket/ws_types.h"

namespace wpk {

class TwpkWSComponent_WSClient;

class TwpkWSAPI : public TwpkComponent_Base {
public:
  TwpkWSAPI() = default;
  ~TwpkWSAPI() override;

  // Readable class name, used in error messages ("TwpkWSAPI_OpenAI").
  virtual std::string ClassName() const;

  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents; }
  virtual void SetNotifyEvents(TwsNotifyEvent aValue) { FNotifyEvents = aValue; }

  // When true, the client keeps raising its own events with the raw texts
  // and this component parses nothing.
  bool RawMessages() const { return FRawMessages; }
  void SetRawMessages(bool aValue) { FRawMessages = aValue; }

  std::function<void(TwpkWSConnectionPtr Connection)> OnConnect;
  std::function<void(TwpkWSConnectionPtr Connection, int Code)> OnDisconnect;
  std::function<void(TwpkWSConnectionPtr Connection, const std::string& Text)> OnMessage;
  std::function<void(TwpkWSConnectionPtr Connection, const std::string& Error)> OnError;
  std::function<void(TwpkWSConnectionPtr Connection, const std::exception& E)> OnException;

  // Notifications from the client.  They deliver at once on the calling
  // thread.
  virtual void DoNotifyConnect(TwpkWSConnectionPtr aConnection);
  virtual void DoNotifyDisconnect(TwpkWSConnectionPtr aConnection, int aCode);
  virtual void DoNotifyMessage(TwpkWSConnectionPtr aConnection, const std::string& aText);
  virtual void DoNotifyError(TwpkWSConnectionPtr aConnection, const std::string& aError);
  virtual void DoNotifyException(TwpkWSConnectionPtr aConnection, const std::string& aError,
                                 const std::exception* aException);

  // Raw-message hook, asked by the client with RawMessages true; the answer
  // is ignored by the client.
  virtual bool DoRawMessage(const std::string& aText);

protected:
  // Event deliveries: each raises its event when assigned.
  virtual void DoEventConnect(TwpkWSConnectionPtr aConnection);
  virtual void DoEventDisconnect(TwpkWSConnectionPtr aConnection, int aCode);
  virtual void DoEventMessage(TwpkWSConnectionPtr aConnection, const std::string& aText);
  virtual void DoEventError(TwpkWSConnectionPtr aConnection, const std::string& aError);
  // Passes aException, or a new exception with the text aError when there is
  // none or its message is empty.
  virtual void DoEventException(TwpkWSConnectionPtr aConnection, const std::string& aError,
                                const std::exception* aException);

private:
  TwsNotifyEvent FNotifyEvents = neAsynchronous;
  bool FRawMessages = false;
};

// API component on the client side: attaches to a client component.
class TwpkWSAPI_client : public TwpkWSAPI {
public:
  TwpkWSAPI_client() = default;
  // Unregisters from the client it is attached to.
  ~TwpkWSAPI_client() override;

  TwpkWSComponent_WSClient* Client() const { return FClient; }
  // Attaches to aValue (registering with it), detaches with nullptr; moving
  // to another client unregisters from the previous one first.  While
  // loading, the client is only stored and registered by Loaded.
  virtual void SetClient(TwpkWSComponent_WSClient* aValue);

  // The endpoint the client connects to; empty here.
  virtual std::string URL() const { return std::string(); }

  void Loaded() override;

  // Called by the client when it is being activated while attached.
  virtual void DoClientActivating() {}
  // Asked by the client when a heartbeat is due; true when this component
  // sent its own keep-alive.
  virtual bool DoKeepAlive() { return false; }

  void DoNotifyConnect(TwpkWSConnectionPtr aConnection) override;
  void DoNotifyDisconnect(TwpkWSConnectionPtr aConnection, int aCode) override;

protected:
  void Notification(TwpkComponent_Base* aComponent, TOperation aOperation) override;

private:
  void StoreClient(TwpkWSComponent_WSClient* aValue);

  TwpkWSComponent_WSClient* FClient = nullptr;
  // FClient seen as a component, kept to recognise its removal notification.
  TwpkComponent_Base* FClientComponent = nullptr;
};

}  // namespace wpk
