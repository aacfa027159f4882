// Event notification of the WebSocket components: how a connect, disconnect,
// message, binary message, fragment, error or exception that happens on a
// worker thread reaches the application's handler, on which thread and in
// which order.
//
// NotifyEvents chooses the mode for the whole component:
//   neNoSync        the handler runs at once on the producing thread;
//   neAsynchronous  the occurrence is stored in the component's pending list
//                   and a drain is queued to the main thread, unless one is
//                   queued already: one wake-up of the main thread delivers
//                   every occurrence that has come in meanwhile (large
//                   messages of one reading pass may share a wake-up, see
//                   kLargeNotifySize);
//   neSynchronous   the same, but the producer waits until a drain has run.
// A drain delivers the pending entries of all kinds in arrival order; it
// never delivers an entry inside a handler of the same kind (a handler that
// pumps the main loop does not receive the next occurrence of its kind
// inside itself, and the entries behind that one wait for it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/dispatcher.h"
#include "base/exceptions.h"
#include "base/streams.h"
#include "base/thread_list.h"
#include "transport/socket_component.h"
#include "websocket/ws_types.h"

namespace wpk {

// The event shapes of the WebSocket components (the connection is the one
// the occurrence belongs to; it may be empty for exceptions).
using TwpkWSConnectEvent = std::function<void(TwpkWSConnectionPtr Connection)>;
using TwpkWSDisconnectEvent = std::function<void(TwpkWSConnectionPtr Connection, int Code)>;
using TwpkWSMessageEvent =
    std::function<void(TwpkWSConnectionPtr Connection, const std::string& Text)>;
using TwpkWSBinaryEvent =
    std::function<void(TwpkWSConnectionPtr Connection, TwpkMemoryStream& Data)>;
using TwpkWSFragmentedEvent = std::function<void(
    TwpkWSConnectionPtr Connection, TwpkMemoryStream& Data, TOpcode OpCode, bool Continuation)>;
using TwpkWSErrorEvent =
    std::function<void(TwpkWSConnectionPtr Connection, const std::string& Error)>;
using TwpkWSExceptionEvent =
    std::function<void(TwpkWSConnectionPtr Connection, const std::exception& E)>;

// A copy of an exception that may outlive the handler that caught it: the
// same kind when it is one of the transport's socket kinds or
// TwpkWSException, otherwise EwpkException; only the message survives.
// aMessage, when not empty, replaces the message.
std::unique_ptr<EwpkException> wpkCopyNotifyException(const std::exception& E,
                                                      const std::string& aMessage = "");

// One stored occurrence.
class TwpkWSNotifyObject {
public:
  TwpkWSNotifyObject() = default;
  TwpkWSNotifyObject(const TwpkWSNotifyObject&) = delete;
  TwpkWSNotifyObject& operator=(const TwpkWSNotifyObject&) = delete;
  TwpkWSNotifyObject(TwpkWSNotifyObject&&) = default;
  TwpkWSNotifyObject& operator=(TwpkWSNotifyObject&&) = default;

  const TwpkWSConnectionPtr& Connection() const { return FConnection; }
  void SetConnection(const TwpkWSConnectionPtr& aValue) { FConnection = aValue; }
  int32_t Int() const { return FInt; }
  void SetInt(int32_t aValue) { FInt = aValue; }
  // The stored copy (nullptr when none was given).
  const EwpkException* RawException() const { return FRawException.get(); }
  // Stores a copy (wpkCopyNotifyException), never aValue itself; nullptr
  // stores nothing.
  void SetRawException(const std::exception* aValue);
  // Created on first read.
  TwpkMemoryStream& Stream();
  // Delivers this stream (shared, not copied).
  void SetStream(std::shared_ptr<TwpkMemoryStream> aValue) { FStream = std::move(aValue); }
  const std::string& Text() const;
  void SetText(const std::string& aValue) { FText = std::make_shared<const std::string>(aValue); }
  // Delivers this text (shared, not copied).
  void SetText(std::shared_ptr<const std::string> aValue) { FText = std::move(aValue); }
  const std::string& Text1() const { return FText1; }
  void SetText1(const std::string& aValue) { FText1 = aValue; }
  // Bytes of the delivered data (stream, or else text).
  size_t PayloadSize() const;

private:
  TwpkWSConnectionPtr FConnection;
  int32_t FInt = 0;
  std::unique_ptr<EwpkException> FRawException;
  std::shared_ptr<TwpkMemoryStream> FStream;
  std::shared_ptr<const std::string> FText;  // nullptr: empty
  std::string FText1;
};

// Locked list of stored occurrences (owned).
class TwpkWSObjectList : public TwpkThreadList {
public:
  TwpkWSObjectList() { SetDuplicates(dupAccept); }
  ~TwpkWSObjectList() override;

  void AddNotifyObject(const TwpkWSConnectionPtr& aConnection);
  void AddNotifyObject(const TwpkWSConnectionPtr& aConnection, const std::string& aParam);
  void AddNotifyObject(const TwpkWSConnectionPtr& aConnection, const std::string& aParam,
                       const std::string& aParam1);
  void AddNotifyObject(const TwpkWSConnectionPtr& aConnection, int32_t aParam);
  // Copies the whole content of the stream (its position is kept).
  void AddNotifyObject(const TwpkWSConnectionPtr& aConnection, TwpkStream& aParam);
  // A fragment: the data, the opcode in Int, "1"/"0" for the flag in Text1.
  void AddNotifyObject(const TwpkWSConnectionPtr& aConnection, TwpkStream& aStream, TOpcode aOpCode,
                       bool aBoolean);
  void AddNotifyObject(const TwpkWSConnectionPtr& aConnection, const std::string& aParam,
                       const std::exception* aException);

  // Takes the first entry out (nullptr when the list is empty).
  std::unique_ptr<TwpkWSNotifyObject> Extract();
  // Removes and frees every entry; with aFreeConnection first marks each
  // entry's connection freed (unless it is already).
  void DeleteAll(bool aFreeConnection);
  void Clear() override { DeleteAll(false); }

private:
  void Append(std::unique_ptr<TwpkWSNotifyObject> aObject);
};

class TwpkWSComponent_Base : public TwpkSocketComponent_Base {
public:
  // With neAsynchronous, the main thread's wake-up for a message (or
  // fragment) of this many bytes or more may wait for a few more of them,
  // within the producing thread's TwpkWakeUpBatch (the reading thread's pass).
  static constexpr size_t kLargeNotifySize = 16 * 1024;

  TwpkWSComponent_Base();
  ~TwpkWSComponent_Base() override;

  // True once the component has started to go away.  Worker threads ask it
  // while a destructor runs on another thread, so it reads an atomic mark
  // (set by Disown) before the plain flag of the component root.
  bool IsDestroying() const {
    return FGoingAway.load() || TwpkSocketComponent_Base::IsDestroying();
  }

  // ---- events ----
  TwpkWSConnectEvent OnConnect;
  TwpkWSDisconnectEvent OnDisconnect;
  TwpkWSMessageEvent OnMessage;
  TwpkWSBinaryEvent OnBinary;
  TwpkWSFragmentedEvent OnFragmented;
  TwpkWSErrorEvent OnError;
  TwpkWSExceptionEvent OnException;

  // ---- delivery of one occurrence according to NotifyEvents ----
  // Nothing happens without a connection, for an internal connection, or
  // while the component is being destroyed.  The values are taken from the
  // connection: MsgReceived (message), MsgBinaryReceived (binary), MsgError
  // (error), MsgException (exception), CloseCode (disconnect).  A disconnect
  // marks the connection disconnected and frees it once delivered.
  virtual void DoNotifyConnect(const TwpkWSConnectionPtr& aConnection);
  virtual void DoNotifyDisconnect(const TwpkWSConnectionPtr& aConnection);
  virtual void DoNotifyMessage(const TwpkWSConnectionPtr& aConnection);
  virtual void DoNotifyBinary(const TwpkWSConnectionPtr& aConnection);
  virtual void DoNotifyFragmented(const TwpkWSConnectionPtr& aConnection, TwpkMemoryStream& aData,
                                  TOpcode aOpCode, bool aContinuation);
  virtual void DoNotifyError(const TwpkWSConnectionPtr& aConnection);
  // The exception object travels beside the connection (which keeps only
  // its message); queued modes deliver a copy.
  virtual void DoNotifyException(const TwpkWSConnectionPtr& aConnection,
                                 const std::exception* aException = nullptr);
  // An exception without a connection.
  virtual void DoNotifyException(const std::string& aError, const std::exception* aException);

  // ---- entry points (never raise) ----
  // With a handler for errors: stores aError as the connection's error text,
  // delivers it and drops the connection; without a connection the handler
  // runs at once on this thread.  Without a handler: only drops the
  // connection.
  void DoError(const TwpkWSConnectionPtr& aConnection, const std::string& aError);
  // With a handler for exceptions: stores aError as the connection's
  // exception text, delivers it and, with aDisconnect, drops the
  // connection; without a connection, delivers it without one.  Without a
  // handler: only drops the connection (whatever aDisconnect says).
  virtual void DoException(const TwpkWSConnectionPtr& aConnection, const std::string& aError,
                           bool aDisconnect, const std::exception* aException);

  // ---- pause of message delivery ----
  // While true, messages, binary messages and fragments (with a handler
  // assigned) are kept; setting it to false delivers them on the calling
  // thread, in arrival order per kind.  Ignored while they are delivered.
  bool QueueMessages() const { return FQueueMessages.load(); }
  virtual void SetQueueMessages(bool aValue);
  // Discards every kept message, binary message and fragment.
  void QueueClear();

  // ---- raising the events (also used by routing components) ----
  virtual void DoEventConnect(TwpkWSConnectionPtr aConnection);
  virtual void DoEventDisconnect(TwpkWSConnectionPtr aConnection, int aCode);
  virtual void DoEventMessage(TwpkWSConnectionPtr aConnection, const std::string& aText);
  virtual void DoEventBinary(TwpkWSConnectionPtr aConnection, TwpkMemoryStream& aData);
  virtual void DoEventFragmented(TwpkWSConnectionPtr aConnection, TwpkMemoryStream& aData,
                                 TOpcode aOpCode, bool aContinuation);
  virtual void DoEventError(TwpkWSConnectionPtr aConnection, const std::string& aError);
  // Passes aException (a copy with the text aError when its own is empty),
  // or a new EwpkException with the text aError when there is none.
  virtual void DoEventException(TwpkWSConnectionPtr aConnection, const std::string& aError,
                                const std::exception* aException);

protected:
  enum TNotifyKind : uint8_t {
    nkConnect,
    nkDisconnect,
    nkMessage,
    nkBinary,
    nkFragmented,
    nkError,
    nkException
  };

  // Whether a report through DoError / DoException would reach a handler.
  virtual bool HasErrorHandler(const TwpkWSConnectionPtr& aConnection) const;
  virtual bool HasExceptionHandler(const TwpkWSConnectionPtr& aConnection) const;

  // Stores one occurrence and queues (neAsynchronous) or runs and waits for
  // (neSynchronous) a drain on the main thread.
  void Post(TNotifyKind aKind, TwpkWSNotifyObject&& aEntry);
  // Delivers the pending entries in arrival order (main thread).
  void Drain();
  // Delivers one stored entry of a kind.
  virtual void DeliverEntry(TNotifyKind aKind, TwpkWSNotifyObject& aEntry);
  // Frees a delivered connection, swallowing errors.
  void FreeDeliveredConnection(const TwpkWSConnectionPtr& aConnection);
  // Delivery of the paused messages (SetQueueMessages(false)).
  virtual void DoQueueMessages();

  // Runs aMethod on the main thread for this component (not after it has
  // gone): queued or waiting.
  void RunOnMain(std::function<void(TwpkWSComponent_Base*)> aMethod, bool aWait);

  // A token that reads nullptr once the component has started to go away;
  // callbacks handed to other objects check it before using the component.
  using TSelfToken = std::shared_ptr<std::atomic<TwpkWSComponent_Base*>>;
  std::weak_ptr<std::atomic<TwpkWSComponent_Base*>> SelfToken() const { return FSelf; }
  static bool Alive(const std::weak_ptr<std::atomic<TwpkWSComponent_Base*>>& aToken) {
    const TSelfToken token = aToken.lock();
    return token && token->load() != nullptr;
  }
  // The token itself, for callbacks on a hot path: holding it keeps only
  // the token, and the test is one load.
  TSelfToken HeldSelfToken() const { return FSelf; }
  static bool Alive(const TSelfToken& aToken) { return aToken->load() != nullptr; }
  // Destructors call this first (then Destroying()).
  void Disown() {
    FGoingAway = true;
    FSelf->store(nullptr);
  }

private:
  std::atomic<bool> FGoingAway{false};
  std::atomic<bool> FQueueMessages{false};
  std::unique_ptr<TwpkWSObjectList> FQueueMessage, FQueueBinary, FQueueFragmented;
  struct TPendingEntry {
    TNotifyKind Kind;
    TwpkWSNotifyObject Object;
  };
  // Occurrences waiting for the main thread, with the marks below.
  std::recursive_mutex FPendingLock;
  std::deque<TPendingEntry> FPending;
  bool FDrainQueued = false;  // a drain is queued and has not started yet
  // A handler of the kind runs (further up the main thread's stack).
  bool FDelivering[nkException + 1] = {};
  std::atomic<bool> FQueueProcessing{false};
  // Lets queued drains find out whether the component still exists.
  TSelfToken FSelf;

  // aMethod as a call for the dispatcher that does nothing once the
  // component has started to go away.
  TwpkMethod OwnedCall(std::function<void(TwpkWSComponent_Base*)> aMethod) const;
  // Queues a drain; on the main thread it runs at once.  aHoldWakeUp: the
  // main thread's wake-up may wait (wpkQueueMethodHeld).
  void QueueDrain(bool aHoldWakeUp = false);
};

}  // namespace wpk
