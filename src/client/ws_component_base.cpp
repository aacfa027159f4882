#include "client/ws_component_base.h"

#include "base/on_exit.h"

#include <optional>
#include <typeinfo>

#include "base/dispatcher.h"
#include "transport/id_exceptions.h"
#include "websocket/ws_connection.h"
#include "websocket/ws_exception.h"

namespace wpk {

namespace {

template <class E>
bool CopyIfKind(const std::exception& aSource, const std::string& aMessage,
                std::unique_ptr<EwpkException>& aCopy) {
  if (typeid(aSource) != typeid(E)) return false;
  aCopy = std::make_unique<E>(aMessage);
  return true;
}

TwpkWSNotifyObject NewEntry(const TwpkWSConnectionPtr& aConnection) {
  TwpkWSNotifyObject entry;
  entry.SetConnection(aConnection);
  return entry;
}

}  // namespace

std::unique_ptr<EwpkException> wpkCopyNotifyException(const std::exception& E,
                                                      const std::string& aMessage) {
  const std::string message = aMessage.empty() ? std::string(E.what()) : aMessage;
  std::unique_ptr<EwpkException> copy;
  if (CopyIfKind<EIdSilentException>(E, message, copy) ||
      CopyIfKind<EIdConnClosedGracefully>(E, message, copy) ||
      CopyIfKind<EIdSocketHandleError>(E, message, copy) ||
      CopyIfKind<EIdCouldNotBindSocket>(E, message, copy) ||
      CopyIfKind<EIdCanNotBindPortInRange>(E, message, copy) ||
      CopyIfKind<EIdInvalidPortRange>(E, message, copy) ||
      CopyIfKind<EIdCannotSetIPVersionWhenConnected>(E, message, copy) ||
      CopyIfKind<EIdConnectTimeout>(E, message, copy) ||
      CopyIfKind<EIdSocketError>(E, message, copy) || CopyIfKind<TwpkWSException>(E, message, copy))
    return copy;
  return std::make_unique<EwpkException>(message);
}

// ---- TwpkWSNotifyObject ----

void TwpkWSNotifyObject::SetRawException(const std::exception* aValue) {
  if (aValue) FRawException = wpkCopyNotifyException(*aValue);
}

TwpkMemoryStream& TwpkWSNotifyObject::Stream() {
  if (!FStream) FStream = std::make_unique<TwpkMemoryStream>();
  return *FStream;
}

const std::string& TwpkWSNotifyObject::Text() const {
  static const std::string kEmpty;
  return FText ? *FText : kEmpty;
}

size_t TwpkWSNotifyObject::PayloadSize() const {
  if (FStream) return static_cast<size_t>(FStream->Size());
  return FText ? FText->size() : 0;
}

// ---- TwpkWSObjectList ----

TwpkWSObjectList::~TwpkWSObjectList() { DeleteAll(false); }

void TwpkWSObjectList::Append(std::unique_ptr<TwpkWSNotifyObject> aObject) {
  TwpkThreadListLock lock(*this);
  lock.Items().push_back(aObject.release());
}

void TwpkWSObjectList::AddNotifyObject(const TwpkWSConnectionPtr& aConnection) {
  auto o = std::make_unique<TwpkWSNotifyObject>();
  o->SetConnection(aConnection);
  Append(std::move(o));
}

void TwpkWSObjectList::AddNotifyObject(const TwpkWSConnectionPtr& aConnection,
                                       const std::string& aParam) {
  auto o = std::make_unique<TwpkWSNotifyObject>();
  o->SetConnection(aConnection);
  o->SetText(aParam);
  Append(std::move(o));
}

void TwpkWSObjectList::AddNotifyObject(const TwpkWSConnectionPtr& aConnection,
                                       const std::string& aParam, const std::string& aParam1) {
  auto o = std::make_unique<TwpkWSNotifyObject>();
  o->SetConnection(aConnection);
  o->SetText(aParam);
  o->SetText1(aParam1);
  Append(std::move(o));
}

void TwpkWSObjectList::AddNotifyObject(const TwpkWSConnectionPtr& aConnection, int32_t aParam) {
  auto o = std::make_unique<TwpkWSNotifyObject>();
  o->SetConnection(aConnection);
  o->SetInt(aParam);
  Append(std::move(o));
}

void TwpkWSObjectList::AddNotifyObject(const TwpkWSConnectionPtr& aConnection, TwpkStream& aParam) {
  auto o = std::make_unique<TwpkWSNotifyObject>();
  o->SetConnection(aConnection);
  if (auto* memory = dynamic_cast<TwpkMemoryStream*>(&aParam)) {
    // Read in place: the stream's position is not touched.
    if (memory->Size() > 0) o->Stream().WriteBuffer(memory->Memory(), memory->Size());
  } else {
    const int64_t position = aParam.Position();
    aParam.SetPosition(0);
    o->Stream().CopyFrom(aParam, aParam.Size());
    aParam.SetPosition(position);
  }
  o->Stream().SetPosition(0);
  Append(std::move(o));
}

void TwpkWSObjectList::AddNotifyObject(const TwpkWSConnectionPtr& aConnection, TwpkStream& aStream,
                                       TOpcode aOpCode, bool aBoolean) {
  auto o = std::make_unique<TwpkWSNotifyObject>();
  o->SetConnection(aConnection);
  const int64_t position = aStream.Position();
  aStream.SetPosition(0);
  o->Stream().CopyFrom(aStream, aStream.Size());
  o->Stream().SetPosition(0);
  aStream.SetPosition(position);
  o->SetInt(aOpCode);
  o->SetText1(aBoolean ? "1" : "0");
  Append(std::move(o));
}

void TwpkWSObjectList::AddNotifyObject(const TwpkWSConnectionPtr& aConnection,
                                       const std::string& aParam,
                                       const std::exception* aException) {
  auto o = std::make_unique<TwpkWSNotifyObject>();
  o->SetConnection(aConnection);
  o->SetText(aParam);
  o->SetRawException(aException);
  Append(std::move(o));
}

std::unique_ptr<TwpkWSNotifyObject> TwpkWSObjectList::Extract() {
  TwpkThreadListLock lock(*this);
  auto& items = lock.Items();
  if (items.empty()) return nullptr;
  std::unique_ptr<TwpkWSNotifyObject> first(static_cast<TwpkWSNotifyObject*>(items.front()));
  items.erase(items.begin());
  return first;
}

void TwpkWSObjectList::DeleteAll(bool aFreeConnection) {
  TwpkThreadListLock lock(*this);
  auto& items = lock.Items();
  for (void* item : items) {
    std::unique_ptr<TwpkWSNotifyObject> entry(static_cast<TwpkWSNotifyObject*>(item));
    if (aFreeConnection && entry->Connection()) {
      try {
        if (!entry->Connection()->Freed()) entry->Connection()->Free();
      } catch (...) {
      }
    }
  }
  items.clear();
}

// ---- TwpkWSComponent_Base ----

TwpkWSComponent_Base::TwpkWSComponent_Base()
    : FQueueMessage(std::make_unique<TwpkWSObjectList>()),
      FQueueBinary(std::make_unique<TwpkWSObjectList>()),
      FQueueFragmented(std::make_unique<TwpkWSObjectList>()),
      FSelf(std::make_shared<std::atomic<TwpkWSComponent_Base*>>(this)) {}

TwpkWSComponent_Base::~TwpkWSComponent_Base() {
  Disown();
  Destroying();
  // Connections whose disconnect was never delivered are freed here.
  std::lock_guard<std::recursive_mutex> guard(FPendingLock);
  for (TPendingEntry& entry : FPending) {
    const TwpkWSConnectionPtr& connection = entry.Object.Connection();
    if (entry.Kind != nkDisconnect || !connection) continue;
    try {
      if (!connection->Freed()) connection->Free();
    } catch (...) {
    }
  }
  FPending.clear();
}

TwpkMethod TwpkWSComponent_Base::OwnedCall(std::function<void(TwpkWSComponent_Base*)> aMethod) const {
  std::weak_ptr<std::atomic<TwpkWSComponent_Base*>> self = FSelf;
  return [self, method = std::move(aMethod)] {
    const TSelfToken token = self.lock();
    TwpkWSComponent_Base* owner = token ? token->load() : nullptr;
    if (owner && !owner->IsDestroying()) method(owner);
  };
}

void TwpkWSComponent_Base::RunOnMain(std::function<void(TwpkWSComponent_Base*)> aMethod,
                                     bool aWait) {
  TwpkMethod call = OwnedCall(std::move(aMethod));
  if (aWait)
    wpkSynchronizeMethod(std::move(call));
  else
    wpkQueueMethod(std::move(call));
}

void TwpkWSComponent_Base::Post(TNotifyKind aKind, TwpkWSNotifyObject&& aEntry) {
  // A large message takes the reading thread longer to receive than the
  // main thread needs to deliver it, so the main thread would sleep, and
  // have to be woken, between any two of them.  Their wake-up may instead
  // wait for a few of them, within the reading thread's batch (see
  // TwpkWakeUpBatch).  Smaller occurrences wake the main thread at once.
  const bool large = aEntry.PayloadSize() >= kLargeNotifySize;
  bool queued;
  {
    std::lock_guard<std::recursive_mutex> guard(FPendingLock);
    FPending.push_back({aKind, std::move(aEntry)});
    queued = FDrainQueued;
    FDrainQueued = true;
  }
  if (NotifyEvents() == neSynchronous)
    RunOnMain([](TwpkWSComponent_Base* aOwner) { aOwner->Drain(); }, true);
  else if (!queued || wpkIsMainThread())  // on the main thread: at once
    QueueDrain(large);
  else if (large)
    wpkHoldWakeUp();  // the queued drain takes it
  else
    wpkFlushWakeUp();  // behind held large ones: wakes now
}

void TwpkWSComponent_Base::QueueDrain(bool aHoldWakeUp) {
  TwpkMethod drain = OwnedCall([](TwpkWSComponent_Base* aOwner) { aOwner->Drain(); });
  if (aHoldWakeUp)
    wpkQueueMethodHeld(std::move(drain));
  else
    wpkQueueMethod(std::move(drain));
}

void TwpkWSComponent_Base::Drain() {
  // FDrainQueued stays set while this loop runs: what is posted meanwhile
  // is taken by it, without queueing another drain (and waking the main
  // thread) per entry.  It is cleared together with the finding that
  // nothing is left, so a later post queues the next drain.
  while (!IsDestroying()) {
    std::optional<TPendingEntry> entry;
    {
      std::lock_guard<std::recursive_mutex> guard(FPendingLock);
      if (FPending.empty()) {
        FDrainQueued = false;
        return;
      }
      // A handler of the head's kind runs further up this stack: it is
      // delivered, and the rest behind it, once that handler has returned
      // (by the drain running it).
      if (FDelivering[FPending.front().Kind]) return;
      entry.emplace(std::move(FPending.front()));
      FPending.pop_front();
      FDelivering[entry->Kind] = true;
    }
    // Entries are delivered without holding the lock, so a producer never
    // waits for a running handler.
    try {
      TOnExit clear([&] {
        std::lock_guard<std::recursive_mutex> guard(FPendingLock);
        FDelivering[entry->Kind] = false;
      });
      DeliverEntry(entry->Kind, entry->Object);
    } catch (...) {
      // The exception ends this drain (the dispatcher reports it); the
      // entries behind it go on in the next one.
      bool more;
      {
        std::lock_guard<std::recursive_mutex> guard(FPendingLock);
        more = !FPending.empty();
        FDrainQueued = more;
      }
      if (more && !IsDestroying()) QueueDrain();
      throw;
    }
  }
}

void TwpkWSComponent_Base::DeliverEntry(TNotifyKind aKind, TwpkWSNotifyObject& aEntry) {
  const TwpkWSConnectionPtr& connection = aEntry.Connection();
  switch (aKind) {
    case nkConnect:
      DoEventConnect(connection);
      break;
    case nkDisconnect: {
      TOnExit release([&] { FreeDeliveredConnection(connection); });
      DoEventDisconnect(connection, aEntry.Int());
      break;
    }
    case nkMessage:
      DoEventMessage(connection, aEntry.Text());
      break;
    case nkBinary:
      DoEventBinary(connection, aEntry.Stream());
      break;
    case nkFragmented:
      DoEventFragmented(connection, aEntry.Stream(), static_cast<TOpcode>(aEntry.Int()),
                        aEntry.Text1() == "1");
      break;
    case nkError:
      DoEventError(connection, aEntry.Text());
      break;
    case nkException:
      DoEventException(connection, aEntry.Text(), aEntry.RawException());
      break;
  }
}

void TwpkWSComponent_Base::FreeDeliveredConnection(const TwpkWSConnectionPtr& aConnection) {
  if (!aConnection || aConnection->Freed()) return;
  try {
    FreeConnection(aConnection);
  } catch (...) {
  }
}

// ---- delivery per kind ----

void TwpkWSComponent_Base::DoNotifyConnect(const TwpkWSConnectionPtr& aConnection) {
  if (IsDestroying() || !aConnection || aConnection->IsInternal() ||
      !aConnection->NotifyConnection())
    return;
  if (NotifyEvents() == neNoSync) {
    DoEventConnect(aConnection);
    return;
  }
  Post(nkConnect, NewEntry(aConnection));
}

void TwpkWSComponent_Base::DoNotifyDisconnect(const TwpkWSConnectionPtr& aConnection) {
  if (!aConnection) return;
  if (IsDestroying() || aConnection->IsInternal() || !aConnection->NotifyDisconnection()) {
    if (!IsDestroying()) FreeDeliveredConnection(aConnection);
    return;
  }
  aConnection->SetDisconnected(true);
  if (NotifyEvents() == neNoSync) {
    TOnExit release([&] { FreeDeliveredConnection(aConnection); });
    DoEventDisconnect(aConnection, aConnection->CloseCode());
    return;
  }
  auto entry = NewEntry(aConnection);
  entry.SetInt(aConnection->CloseCode());
  Post(nkDisconnect, std::move(entry));
}

void TwpkWSComponent_Base::DoNotifyMessage(const TwpkWSConnectionPtr& aConnection) {
  if (IsDestroying() || !aConnection || aConnection->IsInternal()) return;
  // The stored text itself travels to the event (never changed once stored).
  std::shared_ptr<const std::string> text = aConnection->MsgReceivedText();
  if (NotifyEvents() == neNoSync) {
    DoEventMessage(aConnection, *text);
    return;
  }
  auto entry = NewEntry(aConnection);
  entry.SetText(std::move(text));
  Post(nkMessage, std::move(entry));
}

void TwpkWSComponent_Base::DoNotifyBinary(const TwpkWSConnectionPtr& aConnection) {
  if (IsDestroying() || !aConnection || aConnection->IsInternal()) return;
  // Held for the delivery: a newer message replaces it, never frees it early.
  std::shared_ptr<TwpkMemoryStream> message = aConnection->MsgBinaryReceived();
  if (!message) message = std::make_shared<TwpkMemoryStream>();
  if (NotifyEvents() == neNoSync) {
    DoEventBinary(aConnection, *message);
    return;
  }
  // The stored message itself travels with the entry (never changed once stored).
  auto entry = NewEntry(aConnection);
  entry.SetStream(std::move(message));
  Post(nkBinary, std::move(entry));
}

void TwpkWSComponent_Base::DoNotifyFragmented(const TwpkWSConnectionPtr& aConnection,
                                              TwpkMemoryStream& aData, TOpcode aOpCode,
                                              bool aContinuation) {
  if (IsDestroying() || !aConnection || aConnection->IsInternal()) return;
  if (NotifyEvents() == neNoSync) {
    DoEventFragmented(aConnection, aData, aOpCode, aContinuation);
    return;
  }
  // The engine reuses its buffer: the fragment is copied.
  auto entry = NewEntry(aConnection);
  if (aData.Size() > 0) entry.Stream().WriteBuffer(aData.Memory(), aData.Size());
  entry.Stream().SetPosition(0);
  entry.SetInt(aOpCode);
  entry.SetText1(aContinuation ? "1" : "0");
  Post(nkFragmented, std::move(entry));
}

void TwpkWSComponent_Base::DoNotifyError(const TwpkWSConnectionPtr& aConnection) {
  if (IsDestroying() || !aConnection || aConnection->IsInternal()) return;
  if (NotifyEvents() == neNoSync) {
    DoEventError(aConnection, aConnection->MsgError());
    return;
  }
  auto entry = NewEntry(aConnection);
  entry.SetText(aConnection->MsgError());
  Post(nkError, std::move(entry));
}

void TwpkWSComponent_Base::DoNotifyException(const TwpkWSConnectionPtr& aConnection,
                                             const std::exception* aException) {
  if (IsDestroying() || !aConnection || aConnection->IsInternal()) return;
  if (NotifyEvents() == neNoSync) {
    DoEventException(aConnection, aConnection->MsgException(), aException);
    return;
  }
  auto entry = NewEntry(aConnection);
  entry.SetText(aConnection->MsgException());
  entry.SetRawException(aException);
  Post(nkException, std::move(entry));
}

void TwpkWSComponent_Base::DoNotifyException(const std::string& aError,
                                             const std::exception* aException) {
  if (IsDestroying()) return;
  if (NotifyEvents() == neNoSync) {
    DoEventException(nullptr, aError, aException);
    return;
  }
  auto entry = NewEntry(nullptr);
  entry.SetText(aError);
  entry.SetRawException(aException);
  Post(nkException, std::move(entry));
}

// ---- entry points ----

bool TwpkWSComponent_Base::HasErrorHandler(const TwpkWSConnectionPtr&) const {
  return static_cast<bool>(OnError);
}

bool TwpkWSComponent_Base::HasExceptionHandler(const TwpkWSConnectionPtr&) const {
  return static_cast<bool>(OnException);
}

void TwpkWSComponent_Base::DoError(const TwpkWSConnectionPtr& aConnection,
                                   const std::string& aError) {
  if (IsDestroying()) return;
  try {
    if (HasErrorHandler(aConnection)) {
      if (aConnection) {
        aConnection->SetMsgError(aError);
        TOnExit drop([&] {
          try {
            aConnection->DoDisconnectOnError();
          } catch (...) {
          }
        });
        DoNotifyError(aConnection);
      } else {
        DoEventError(nullptr, aError);
      }
    } else if (aConnection) {
      aConnection->DoDisconnectOnError();
    }
  } catch (...) {
  }
}

void TwpkWSComponent_Base::DoException(const TwpkWSConnectionPtr& aConnection,
                                       const std::string& aError, bool aDisconnect,
                                       const std::exception* aException) {
  if (IsDestroying()) return;
  try {
    if (HasExceptionHandler(aConnection)) {
      if (aConnection) {
        aConnection->SetMsgException(aError);
        TOnExit drop([&] {
          if (!aDisconnect) return;
          try {
            aConnection->DoDisconnectOnError();
          } catch (...) {
          }
        });
        DoNotifyException(aConnection, aException);
      } else {
        DoNotifyException(aError, aException);
      }
    } else if (aConnection) {
      aConnection->DoDisconnectOnError();
    }
  } catch (...) {
  }
}

// ---- events ----

void TwpkWSComponent_Base::DoEventConnect(TwpkWSConnectionPtr aConnection) {
  if (OnConnect) OnConnect(std::move(aConnection));
}

void TwpkWSComponent_Base::DoEventDisconnect(TwpkWSConnectionPtr aConnection, int aCode) {
  if (OnDisconnect) OnDisconnect(std::move(aConnection), aCode);
}

void TwpkWSComponent_Base::DoEventMessage(TwpkWSConnectionPtr aConnection,
                                          const std::string& aText) {
  if (!OnMessage) return;
  if (QueueMessages() && !FQueueProcessing) {
    FQueueMessage->AddNotifyObject(aConnection, aText);
    return;
  }
  OnMessage(std::move(aConnection), aText);
}

void TwpkWSComponent_Base::DoEventBinary(TwpkWSConnectionPtr aConnection, TwpkMemoryStream& aData) {
  if (!OnBinary) return;
  if (QueueMessages() && !FQueueProcessing) {
    FQueueBinary->AddNotifyObject(aConnection, aData);
    return;
  }
  aData.SetPosition(0);
  OnBinary(std::move(aConnection), aData);
}

void TwpkWSComponent_Base::DoEventFragmented(TwpkWSConnectionPtr aConnection,
                                             TwpkMemoryStream& aData, TOpcode aOpCode,
                                             bool aContinuation) {
  if (!OnFragmented) return;
  if (QueueMessages() && !FQueueProcessing) {
    FQueueFragmented->AddNotifyObject(aConnection, aData, aOpCode, aContinuation);
    return;
  }
  OnFragmented(std::move(aConnection), aData, aOpCode, aContinuation);
}

void TwpkWSComponent_Base::DoEventError(TwpkWSConnectionPtr aConnection,
                                        const std::string& aError) {
  if (OnError) OnError(std::move(aConnection), aError);
}

void TwpkWSComponent_Base::DoEventException(TwpkWSConnectionPtr aConnection,
                                            const std::string& aError,
                                            const std::exception* aException) {
  if (!OnException) return;
  if (aException && aException->what()[0] != '\0') {
    OnException(std::move(aConnection), *aException);
  } else if (aException) {
    const std::unique_ptr<EwpkException> copy = wpkCopyNotifyException(*aException, aError);
    OnException(std::move(aConnection), *copy);
  } else {
    const EwpkException e(aError);
    OnException(std::move(aConnection), e);
  }
}

// ---- pause of message delivery ----

void TwpkWSComponent_Base::SetQueueMessages(bool aValue) {
  if (FQueueProcessing) return;
  FQueueMessages = aValue;
  if (!aValue) DoQueueMessages();
}

void TwpkWSComponent_Base::DoQueueMessages() {
  FQueueProcessing = true;
  TOnExit done([this] { FQueueProcessing = false; });
  while (auto entry = FQueueMessage->Extract()) DoEventMessage(entry->Connection(), entry->Text());
  while (auto entry = FQueueBinary->Extract()) DoEventBinary(entry->Connection(), entry->Stream());
  while (auto entry = FQueueFragmented->Extract())
    DoEventFragmented(entry->Connection(), entry->Stream(), static_cast<TOpcode>(entry->Int()),
                      entry->Text1() == "1");
}

void TwpkWSComponent_Base::QueueClear() {
  FQueueMessage->DeleteAll(false);
  FQueueBinary->DeleteAll(false);
  FQueueFragmented->DeleteAll(false);
}

}  // namespace wpk
