// API components: non-visual components that speak an application protocol
// over a WebSocket client.  An API component attaches to one client, which
// then hands it its connection notifications (delivered through the API
// component's own notification machinery, with the client's NotifyEvents)
// and takes its endpoint.
#pragma once

#include <atomic>
#include <string>

#include "client/ws_component_base.h"

namespace wpk {

class TwpkWSComponent_WSClient;

class TwpkWSAPI : public TwpkWSComponent_Base {
public:
  TwpkWSAPI() = default;
  ~TwpkWSAPI() override;

  // Readable class name, used in error messages ("TwpkWSAPI_OpenAI").
  virtual std::string ClassName() const;

  // When true, the client keeps raising its own events with the raw texts
  // and this component parses nothing.
  bool RawMessages() const { return FRawMessages; }
  void SetRawMessages(bool aValue) { FRawMessages = aValue; }

  // Raw-message hook, asked by the client with RawMessages true before its
  // own message event; the answer is ignored by the client.
  virtual bool DoRawMessage(const std::string& aText);

private:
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

  // Connect and disconnect do the client's watchdog and heartbeat
  // bookkeeping first; nothing happens without a client or with RawMessages
  // (the client then raises its own events).
  void DoNotifyConnect(const TwpkWSConnectionPtr& aConnection) override;
  void DoNotifyDisconnect(const TwpkWSConnectionPtr& aConnection) override;

protected:
  void Notification(TwpkComponent_Base* aComponent, TOperation aOperation) override;

private:
  void StoreClient(TwpkWSComponent_WSClient* aValue);

  // Set on the main thread, read by the client's threads (its events).
  std::atomic<TwpkWSComponent_WSClient*> FClient{nullptr};
  // FClient seen as a component, kept to recognise its removal notification.
  TwpkComponent_Base* FClientComponent = nullptr;
};

}  // namespace wpk
