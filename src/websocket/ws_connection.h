// The WebSocket connection object: the options the owning component copies
// into it, the closed mark, counters and time stamps, the send queues, the
// subscriptions and the events through which complete messages leave the
// engine.  The frame engine (ws_connection_engine.h) implements the Do...
// steps declared here; a transport binding (ws_connection_indy.h) supplies
// the bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/streams.h"
#include "base/string_list.h"
#include "transport/socket_connection.h"
#include "websocket/ws_exception.h"
#include "websocket/ws_extensions.h"
#include "websocket/ws_queues.h"
#include "websocket/ws_types.h"

namespace wpk {

class TwpkWSConnection : public TwpkTCPConnection {
public:
  // Default bound on the size of one frame and of one assembled message.
  static constexpr int64_t kDefaultMaxMessageSize = 64 * 1024 * 1024;

  TwpkWSConnection();
  ~TwpkWSConnection() override;

  // Connections are numbered in the order they are made, from 1; NextSerial
  // is the number the next one will get.  Lets an owner tell the events of
  // a connection it has already left behind from those of a new one.
  uint64_t Serial() const { return FSerial; }
  static uint64_t NextSerial() { return FSerials.load() + 1; }

  // ---- options (copied in by the owning component before the handshake) ----

  TwpkWSExtensions& Extensions() { return *FExtensions; }
  // Copies the settings of aValue into the owned object.
  virtual void SetExtensions(const TwpkWSExtensions& aValue);
  TwpkWSQueueOptions& QueueOptions() { return *FQueueOptions; }
  void SetQueueOptions(const TwpkWSQueueOptions& aValue) { FQueueOptions->Assign(aValue); }

  TwsSpecification Specification() const { return FSpecification; }
  void SetSpecification(TwsSpecification aValue) { FSpecification = aValue; }
  bool Masked() const { return FMasked; }
  void SetMasked(bool aValue) { FMasked = aValue; }
  std::string Protocol() const;
  void SetProtocol(const std::string& aValue);
  bool ValidateUTF8() const { return FValidateUTF8; }
  void SetValidateUTF8(bool aValue) { FValidateUTF8 = aValue; }
  bool RaiseDisconnectExceptions() const { return FRaiseDisconnectExceptions; }
  void SetRaiseDisconnectExceptions(bool aValue) { FRaiseDisconnectExceptions = aValue; }
  TwsFragmentedMessages FragmentedMessages() const { return FFragmentedMessages; }
  void SetFragmentedMessages(TwsFragmentedMessages aValue) { FFragmentedMessages = aValue; }
  bool CleanDisconnect() const { return FCleanDisconnect; }
  void SetCleanDisconnect(bool aValue) { FCleanDisconnect = aValue; }
  bool NotifyConnection() const { return FNotifyConnection; }
  void SetNotifyConnection(bool aValue) { FNotifyConnection = aValue; }
  bool NotifyDisconnection() const { return FNotifyDisconnection; }
  void SetNotifyDisconnection(bool aValue) { FNotifyDisconnection = aValue; }

  // Largest frame payload and largest assembled (or decompressed) message
  // accepted from the peer; bigger ones close the connection with 1009.
  // Default 64 MiB; values below 1 raise EwpkRangeError.
  int64_t MaxMessageSize() const { return FMaxMessageSize.load(); }
  void SetMaxMessageSize(int64_t aValue);

  // The client connection answers with its request path.
  virtual std::string URL() const { return FURL; }
  void SetURL(const std::string& aValue) { FURL = aValue; }

  // Free slot of the API layer, not owned.
  void* ApiData() const { return FApiData; }
  void SetApiData(void* aValue) { FApiData = aValue; }

  // ---- state ----

  // True once the opening handshake has succeeded.
  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool aValue) { FEnabled = aValue; }

  // The WebSocket-level closed mark.  Marking drops every queued message.
  bool Disconnected() const { return FDisconnected.load(); }
  virtual void SetDisconnected(bool aValue);

  // Code and reason of the last close frame received (reset with every frame).
  int32_t CloseCode() const { return FCloseCode.load(); }
  std::string CloseReason() const;
  // The last error the owning component reported for this connection.
  std::string MsgError() const;
  void SetMsgError(const std::string& aValue);

  TwpkDateTime LastPing() const;
  TwpkDateTime LastPong() const;
  TwpkDateTime FirstPing() const;
  void SetFirstPing(TwpkDateTime aValue);  // the heartbeat sets it back to 0
  // Payload of the last pong that matched a sent ping.
  std::string Pong() const;

  // The client keeps the lines of its outgoing handshake request here.
  TwpkStringList& HeadersResponse();

  // ---- subscriptions ----

  TwpkStringList& Subscriptions();
  std::string LastSubscription() const { return FLastSubscription; }
  void SetLastSubscription(const std::string& aValue) { FLastSubscription = aValue; }
  std::string LastUnSubscription() const { return FLastUnSubscription; }
  void SetLastUnSubscription(const std::string& aValue) { FLastUnSubscription = aValue; }
  void DoSubscribe(const std::string& aChannels);
  void DoUnSubscribe(const std::string& aChannels);
  bool Subscribed(const std::string& aChannel);

  // ---- writing ----

  // Sends a text / binary message (queued when the queue level of its kind
  // is not qmNone).  aSize: fragment size in bytes (0: one frame);
  // aStreaming: the place of this call in a caller-driven run of frames.
  void WriteData(const std::string& aText, int32_t aSize = 0, TwsStreaming aStreaming = stmNone);
  void WriteData(TwpkStream& aStream, int32_t aSize = 0, TwsStreaming aStreaming = stmNone);
  // Sends and waits up to aTimeOut ms for the next text message stored in
  // MsgReceived; empty when none came (aTimeOut <= 0 returns at once).
  std::string WriteAndWaitData(const std::string& aText, int32_t aTimeOut);
  // The same for binary: a copy of the binary message that came (at
  // position 0, owned by the connection and kept until the next binary
  // WriteAndWaitData on it), or nullptr.
  TwpkMemoryStream* WriteAndWaitData(TwpkStream& aStream, int32_t aSize, TwsStreaming aStreaming,
                                     int32_t aTimeOut);

  // ---- pings and closing ----

  void Ping(const std::string& aText);
  // Pings and waits up to aTimeOut ms until a pong carrying aText has been
  // matched (also one matched earlier).  aTimeOut <= 0 returns false at once.
  bool Ping(const std::string& aText, int32_t aTimeOut);
  // Marks the connection disconnected and writes a close frame; the TCP
  // connection stays open for the peer's answer.
  virtual void Close() { Close(1000); }
  virtual void Close(int32_t aCloseCode);
  // Marks the connection disconnected and runs the close sequence now.
  virtual void Disconnect() { Disconnect(1000); }
  virtual void Disconnect(int32_t aCloseCode);

  // ---- engine steps (implemented by the frame engine) ----

  // Reads what the transport has buffered (the client passes false).
  virtual void ReadData(bool aMaskRequired) = 0;
  // Drops the connection after the component has reported an error.
  virtual void DoDisconnectOnError() = 0;
  // Writes one message now (called by WriteData and by the send queues).
  virtual void DoWriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) = 0;
  virtual void DoWriteData(TwpkStream& aStream, int32_t aSize, TwsStreaming aStreaming) = 0;
  // Writes a ping now and records it.
  virtual void DoPing(const std::string& aText) = 0;
  // The once-only close sequence.
  virtual void DoCloseAndDisconnect(const std::string& aMsg, int32_t aCloseCode) = 0;

  // Raise the message events (when assigned).  The stream is the engine's
  // own buffer, valid only during the call.
  void DoNotifyMessage(std::string& aText);
  void DoNotifyBinary(TwpkMemoryStream& aStream);
  void DoNotifyFragmented(TwpkMemoryStream& aStream, TOpcode aOpCode, bool aContinuation);

  // The send queue of a level (nullptr before the first message of that
  // level); the owning component sends them in level order.
  TwpkQueueList* QueueLevel(TwsQueueMsgLevels aLevel);

  // ---- events (assigned by the owning component) ----

  std::function<void(TwpkWSConnection* Connection, int32_t aType)> OnUpdate;
  // The handler may take Text (move it away): it is the received message
  // itself, not needed after the event.
  std::function<void(TwpkWSConnection* Connection, std::string& Text)> OnMessage;
  std::function<void(TwpkWSConnection* Connection, TwpkMemoryStream& Data)> OnBinary;
  std::function<void(TwpkWSConnection* Connection, TwpkStringList& Headers)> OnHandshake;
  std::function<void(TwpkWSConnection* Connection, const std::string& Subscription)> OnSubscription;
  std::function<void(TwpkWSConnection* Connection, const std::string& Subscription)> OnUnSubscription;
  std::function<void(TwpkWSConnection* Connection, TwpkMemoryStream& Data, TOpcode OpCode,
                     bool Continuation)>
      OnFragmented;

protected:
  virtual void DoClose(int32_t aCloseCode) = 0;
  virtual void DoQueueText(const std::string& aText, int32_t aSize, TwsStreaming aStreaming);
  virtual void DoQueueBinary(TwpkStream& aStream, int32_t aSize, TwsStreaming aStreaming);
  virtual void DoQueuePing(const std::string& aText);

  // True for the transports whose close, ping and write rules are RFC 6455 framing.
  bool IsFramedTransport() const;

  void SetCloseCode(int32_t aValue) { FCloseCode = aValue; }
  void SetCloseReason(const std::string& aValue);
  void ClearCloseState();
  void SetLastPing(TwpkDateTime aValue);
  void SetLastPong(TwpkDateTime aValue);
  // Stores a matched pong and wakes Ping(aText, aTimeOut).
  void SetPong(const std::string& aValue);
  // Frees the queued messages of level 2, 1 and 0.
  void FreeQueues();

  std::atomic<bool> FValidateUTF8{false};
  std::atomic<bool> FRaiseDisconnectExceptions{true};
  std::atomic<bool> FCleanDisconnect{true};
  std::atomic<bool> FMasked{false};
  TwsSpecification FSpecification = spRFC6455;
  TwsFragmentedMessages FFragmentedMessages = frgOnlyBuffer;

private:
  TwpkQueueList& QueueFor(TwsQueueMsgLevels aLevel);
  std::unique_ptr<TwpkQueueList>& QueueSlot(TwsQueueMsgLevels aLevel);

  std::unique_ptr<TwpkWSExtensions> FExtensions;
  std::mutex FQueueLock;  // creation of the queue lists
  std::unique_ptr<TwpkQueueList> FQueueLevel0, FQueueLevel1, FQueueLevel2;
  std::unique_ptr<TwpkWSQueueOptions> FQueueOptions;
  std::atomic<int32_t> FCloseCode{0};
  std::atomic<bool> FHasCloseReason{false};
  std::string FCloseReason;
  std::string FMsgError;
  std::string FProtocol;
  std::string FURL;
  void* FApiData = nullptr;
  std::unique_ptr<TwpkStringList> FSubscriptions;
  std::string FLastSubscription, FLastUnSubscription;
  std::atomic<bool> FDisconnected{false};
  TwpkDateTime FLastPing{}, FLastPong{}, FFirstPing{};
  std::string FPong;
  std::condition_variable FPongChanged;
  std::unique_ptr<TwpkStringList> FHeadersResponse;
  std::atomic<bool> FEnabled{false};
  std::atomic<bool> FNotifyConnection{true};
  std::atomic<bool> FNotifyDisconnection{true};
  std::atomic<int64_t> FMaxMessageSize{kDefaultMaxMessageSize};
  static inline std::atomic<uint64_t> FSerials{0};
  const uint64_t FSerial = ++FSerials;
  mutable std::mutex FFieldsLock;  // strings and time stamps shared across threads
};

// Adds the software name of the library.
class TwpkWSConnection_Abstract : public TwpkWSConnection {
public:
  TwpkWSConnection_Abstract() : FSoftware("Vexlo 2025.5.0") {}
  const std::string& Software() const { return FSoftware; }
  void SetSoftware(const std::string& aValue) { FSoftware = aValue; }

private:
  std::string FSoftware;
};

// Holds the connection lock (EnterCS/LeaveCS) for a scope.
class TwpkConnectionLock {
public:
  explicit TwpkConnectionLock(TwpkSocketConnection_Base& aConnection) : FConnection(aConnection) {
    FConnection.EnterCS();
  }
  ~TwpkConnectionLock() { FConnection.LeaveCS(); }
  TwpkConnectionLock(const TwpkConnectionLock&) = delete;
  TwpkConnectionLock& operator=(const TwpkConnectionLock&) = delete;

private:
  TwpkSocketConnection_Base& FConnection;
};

}  // namespace wpk
