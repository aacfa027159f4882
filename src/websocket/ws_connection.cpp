/*
 * Implements the connection-level parts of the WebSocket connection: guarded option and state
 * accessors, the subscription list, sending with optional queueing, blocking send-and-wait
 * helpers, pings, closing and event dispatch. Strings and time stamps go through FFieldsLock,
 * queue list creation goes through FQueueLock, and flags are atomics. Each send checks the queue
 * level of its kind: at qmNone the frame engine's Do... step writes now, otherwise the message
 * goes into a lazily made level queue that the owning component drains. Setting the disconnected
 * mark frees every queued message, and the queueing methods re-check the mark after appending.
 */
#include "websocket/ws_connection.h"

#include <chrono>
#include <thread>

#include "base/helpers.h"

namespace wpk {

TwpkWSConnection::TwpkWSConnection()
    : FExtensions(std::make_unique<TwpkWSExtensions>()),
      FQueueOptions(std::make_unique<TwpkWSQueueOptions>()) {
  // The decompression limit starts equal to the default message size, so inflated messages are
  // bounded like received ones.
  FExtensions->SetMaxInflateSize(kDefaultMaxMessageSize);
}

// The queue lists are released level 2 to 0 before the other members are destroyed.
TwpkWSConnection::~TwpkWSConnection() {
  FQueueLevel2.reset();
  FQueueLevel1.reset();
  FQueueLevel0.reset();
}

void TwpkWSConnection::SetExtensions(const TwpkWSExtensions& aValue) {
  FExtensions->Assign(aValue);
  // The limit is reapplied after the copy, so the inflate limit keeps following MaxMessageSize
  // rather than the copied object's value.
  FExtensions->SetMaxInflateSize(MaxMessageSize());
}

void TwpkWSConnection::SetMaxMessageSize(int64_t aValue) {
  if (aValue < 1) throw EwpkRangeError("MaxMessageSize must be at least 1");
  FMaxMessageSize = aValue;
  FExtensions->SetMaxInflateSize(aValue);
}

std::string TwpkWSConnection::Protocol() const {
  std::lock_guard<std::mutex> g(FFieldsLock);
  return FProtocol;
}

void TwpkWSConnection::SetProtocol(const std::string& aValue) {
  std::lock_guard<std::mutex> g(FFieldsLock);
  FProtocol = aValue;
}

void TwpkWSConnection::SetDisconnected(bool aValue) {
  const bool was = FDisconnected.exchange(aValue);
  // exchange yields the previous mark, so queues are freed only when the mark was clear before
  // this call; a second Close frees nothing more.
  if (!was) FreeQueues();
}

void TwpkWSConnection::FreeQueues() {
  std::lock_guard<std::mutex> g(FQueueLock);
  if (FQueueLevel2) FQueueLevel2->FreeObjects();
  if (FQueueLevel1) FQueueLevel1->FreeObjects();
  if (FQueueLevel0) FQueueLevel0->FreeObjects();
}

std::string TwpkWSConnection::CloseReason() const {
  std::lock_guard<std::mutex> g(FFieldsLock);
  return FCloseReason;
}

void TwpkWSConnection::SetCloseReason(const std::string& aValue) {
  std::lock_guard<std::mutex> g(FFieldsLock);
  FCloseReason = aValue;
  // The flag mirrors whether a reason is stored, so ClearCloseState can skip the lock when there
  // is none.
  FHasCloseReason = !aValue.empty();
}

void TwpkWSConnection::ClearCloseState() {
  FCloseCode.store(0, std::memory_order_relaxed);
  if (FHasCloseReason.load(std::memory_order_relaxed)) SetCloseReason(std::string());
}

std::string TwpkWSConnection::MsgError() const {
  std::lock_guard<std::mutex> g(FFieldsLock);
  return FMsgError;
}

void TwpkWSConnection::SetMsgError(const std::string& aValue) {
  std::lock_guard<std::mutex> g(FFieldsLock);
  FMsgError = aValue;
}

TwpkDateTime TwpkWSConnection::LastPing() const {
  std::lock_guard<std::mutex> g(FFieldsLock);
  return FLastPing;
}

TwpkDateTime TwpkWSConnection::LastPong() const {
  std::lock_guard<std::mutex> g(FFieldsLock);
  return FLastPong;
}

TwpkDateTime TwpkWSConnection::FirstPing() const {
  std::lock_guard<std::mutex> g(FFieldsLock);
  return FFirstPing;
}

void TwpkWSConnection::SetFirstPing(TwpkDateTime aValue) {
  std::lock_guard<std::mutex> g(FFieldsLock);
  FFirstPing = aValue;
}

void TwpkWSConnection::SetLastPing(TwpkDateTime aValue) {
  std::lock_guard<std::mutex> g(FFieldsLock);
  FLastPing = aValue;
}

void TwpkWSConnection::SetLastPong(TwpkDateTime aValue) {
  std::lock_guard<std::mutex> g(FFieldsLock);
  FLastPong = aValue;
}

std::string TwpkWSConnection::Pong() const {
  std::lock_guard<std::mutex> g(FFieldsLock);
  return FPong;
}

void TwpkWSConnection::SetPong(const std::string& aValue) {
  {
    std::lock_guard<std::mutex> g(FFieldsLock);
    FPong = aValue;
  }
  // The notify comes after the lock is released. Ping's waiter re-checks FPong under the lock and
  // so sees the stored value.
  FPongChanged.notify_all();
}

TwpkStringList& TwpkWSConnection::HeadersResponse() {
  std::lock_guard<std::mutex> g(FFieldsLock);
  if (!FHeadersResponse) FHeadersResponse = std::make_unique<TwpkStringList>();
  return *FHeadersResponse;
}

// ---- subscriptions ----

TwpkStringList& TwpkWSConnection::Subscriptions() {
  // Only creation is guarded here; the subscription methods guard reading and changing the list
  // with EnterCS(0).
  std::lock_guard<std::mutex> g(FFieldsLock);
  if (!FSubscriptions) FSubscriptions = std::make_unique<TwpkStringList>();
  return *FSubscriptions;
}

void TwpkWSConnection::DoSubscribe(const std::string& aChannels) {
  TwpkDelimitedStringList names;
  // Each delimited name is handled alone: absent names are added under the connection lock and
  // announced after it is released. With names a, b, a on an empty list, two events fire and the
  // second a is skipped.
  names.SetDelimitedText(aChannels);
  TwpkStringList& list = Subscriptions();
  for (const std::string& name : names.Items()) {
    bool added = false;
    EnterCS(0);
    try {
      if (list.IndexOf(name) < 0) {
        list.Add(name);
        added = true;
      }
    } catch (...) {
      // Releases the connection lock before the exception leaves.
      LeaveCS(0);
      throw;
    }
    LeaveCS(0);
    // The event is raised outside the lock, and only for names this call actually added.
    if (added && OnSubscription) OnSubscription(this, name);
  }
}

void TwpkWSConnection::DoUnSubscribe(const std::string& aChannels) {
  TwpkDelimitedStringList names;
  names.SetDelimitedText(aChannels);
  TwpkStringList& list = Subscriptions();
  for (const std::string& name : names.Items()) {
    bool removed = false;
    EnterCS(0);
    try {
      const int index = list.IndexOf(name);
      if (index >= 0) {
        list.Delete(index);
        removed = true;
      }
    } catch (...) {
      LeaveCS(0);
      throw;
    }
    LeaveCS(0);
    // Only names that were present and then removed raise the event.
    if (removed && OnUnSubscription) OnUnSubscription(this, name);
  }
}

bool TwpkWSConnection::Subscribed(const std::string& aChannel) {
  // An empty channel matches without the list being consulted.
  if (aChannel.empty()) return true;
  TwpkDelimitedStringList names;
  names.SetDelimitedText(aChannel);
  TwpkStringList& list = Subscriptions();
  EnterCS(0);
  bool found = false;
  for (const std::string& name : names.Items()) {
    if (list.IndexOf(name) >= 0) {
      found = true;
      break;
    }
  }
  LeaveCS(0);
  return found;
}

// ---- writing ----

void TwpkWSConnection::WriteData(const std::string& aText, int32_t aSize,
                                 TwsStreaming aStreaming) {
  // Any queue level other than qmNone defers the write to the queues; qmNone writes now through
  // the engine.
  if (FQueueOptions->Text().Level() != qmNone) DoQueueText(aText, aSize, aStreaming);
  else DoWriteData(aText, aSize, aStreaming);
}

void TwpkWSConnection::WriteData(TwpkStream& aStream, int32_t aSize, TwsStreaming aStreaming) {
  if (FQueueOptions->Binary().Level() != qmNone) DoQueueBinary(aStream, aSize, aStreaming);
  else DoWriteData(aStream, aSize, aStreaming);
}

std::string TwpkWSConnection::WriteAndWaitData(const std::string& aText, int32_t aTimeOut) {
  // Cleared before sending, so a reply stored earlier is not taken for the answer.
  SetMsgReceived(std::string());
  WriteData(aText, 0, stmNone);
  const uint32_t start = wpkGetTickCount();
  // The message is sent even when aTimeOut <= 0; only the wait is skipped.
  if (aTimeOut <= 0) return std::string();
  do {
    if (Disconnected()) break;
    std::string received = MsgReceived();
    if (!received.empty()) return received;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (wpkGetTickDiff(start, wpkGetTickCount()) < static_cast<uint32_t>(aTimeOut));
  return std::string();
}

TwpkMemoryStream* TwpkWSConnection::WriteAndWaitData(TwpkStream& aStream, int32_t aSize,
                                                     TwsStreaming aStreaming, int32_t aTimeOut) {
  // Drops any earlier binary message, so only one arriving after this send is returned.
  FreeMsgBinaryReceived();
  WriteData(aStream, aSize, aStreaming);
  const uint32_t start = wpkGetTickCount();
  if (aTimeOut <= 0) return nullptr;
  do {
    if (Disconnected()) break;
    // The stored message is shared with the reading thread's notifications;
    // the caller gets a copy of its own.
    const std::shared_ptr<TwpkMemoryStream> received = MsgBinaryReceived();
    // An empty stream counts as no answer yet.
    if (received && received->Size() > 0) return TakeMsgBinaryAnswer(*received);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (wpkGetTickDiff(start, wpkGetTickCount()) < static_cast<uint32_t>(aTimeOut));
  return nullptr;
}

// ---- queues ----

std::unique_ptr<TwpkQueueList>& TwpkWSConnection::QueueSlot(TwsQueueMsgLevels aLevel) {
  switch (aLevel) {
    case qmLevel1: return FQueueLevel1;
    case qmLevel2: return FQueueLevel2;
    default: return FQueueLevel0;
  }
}

TwpkQueueList& TwpkWSConnection::QueueFor(TwsQueueMsgLevels aLevel) {
  std::lock_guard<std::mutex> g(FQueueLock);
  auto& slot = QueueSlot(aLevel);
  // Lists are created lazily under FQueueLock, so two first messages of one level share one list.
  if (!slot) slot = std::make_unique<TwpkQueueList>();
  return *slot;
}

TwpkQueueList* TwpkWSConnection::QueueLevel(TwsQueueMsgLevels aLevel) {
  std::lock_guard<std::mutex> g(FQueueLock);
  // Never creates a list; nullptr means no message of that level has been queued yet.
  return QueueSlot(aLevel).get();
}

void TwpkWSConnection::DoQueueText(const std::string& aText, int32_t aSize,
                                   TwsStreaming aStreaming) {
  // The mark is checked before and after appending. If it is set between the two checks,
  // FreeQueues may already have run, and the second check drops the message just added.
  if (Disconnected()) return;  // queued messages are never sent after the close
  auto item = std::make_unique<TwpkQueueObject>();
  item->SetOpCode(opText);
  item->SetText(aText);
  item->SetSize(aSize);
  item->SetStreaming(aStreaming);
  QueueFor(FQueueOptions->Text().Level()).AddObject(std::move(item));
  if (Disconnected()) FreeQueues();  // marked while we were appending
}

void TwpkWSConnection::DoQueueBinary(TwpkStream& aStream, int32_t aSize,
                                     TwsStreaming aStreaming) {
  if (Disconnected()) return;
  auto item = std::make_unique<TwpkQueueObject>();
  item->SetOpCode(opBinary);
  item->SetStream(aStream);
  item->SetSize(aSize);
  item->SetStreaming(aStreaming);
  QueueFor(FQueueOptions->Binary().Level()).AddObject(std::move(item));
  if (Disconnected()) FreeQueues();  // marked while we were appending
}

void TwpkWSConnection::DoQueuePing(const std::string& aText) {
  if (Disconnected()) return;
  auto item = std::make_unique<TwpkQueueObject>();
  item->SetOpCode(opPing);
  item->SetText(aText);
  QueueFor(FQueueOptions->Ping().Level()).AddObject(std::move(item));
  if (Disconnected()) FreeQueues();  // marked while we were appending
}

// ---- pings and closing ----

bool TwpkWSConnection::IsFramedTransport() const {
  const TwsTransport t = Transport();
  // Only these three transports get a close frame from Close; the others run the close sequence at
  // once.
  return t == trpRFC6455 || t == trpFlash || t == trpRFC8441;
}

void TwpkWSConnection::Ping(const std::string& aText) {
  if (FQueueOptions->Ping().Level() != qmNone) DoQueuePing(aText);
  else DoPing(aText);
}

bool TwpkWSConnection::Ping(const std::string& aText, int32_t aTimeOut) {
  Ping(aText);
  if (aTimeOut <= 0) return false;
  std::unique_lock<std::mutex> lock(FFieldsLock);
  // wait_for with a predicate returns true at once if FPong already equals aText; otherwise it
  // returns the predicate's value when woken or timed out.
  return FPongChanged.wait_for(lock, std::chrono::milliseconds(aTimeOut),
                               [&] { return FPong == aText; });
}

void TwpkWSConnection::Close(int32_t aCloseCode) {
  // The mark comes first, so queued messages are dropped and new ones refused before the close
  // starts.
  SetDisconnected(true);
  if (IsFramedTransport()) DoClose(aCloseCode);
  else DoCloseAndDisconnect(std::string(), aCloseCode);
}

void TwpkWSConnection::Disconnect(int32_t aCloseCode) {
  SetDisconnected(true);
  // Runs the close sequence directly on every transport, with no close frame left waiting for the
  // peer's answer.
  DoCloseAndDisconnect(std::string(), aCloseCode);
}

// ---- events ----

void TwpkWSConnection::DoNotifyMessage(std::string& aText) {
  if (OnMessage) OnMessage(this, aText);
}

void TwpkWSConnection::DoNotifyBinary(TwpkMemoryStream& aStream) {
  if (OnBinary) OnBinary(this, aStream);
}

void TwpkWSConnection::DoNotifyFragmented(TwpkMemoryStream& aStream, TOpcode aOpCode,
                                          bool aContinuation) {
  if (OnFragmented) OnFragmented(this, aStream, aOpCode, aContinuation);
}

}  // namespace wpk
