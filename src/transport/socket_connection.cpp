/*
 * Implements the connection bases: locks, lazy identity, timestamps, and the last received text,
 * binary message and answer of a TCP connection. Each message setter builds its new value first
 * and then swaps it in under FMsgLock. A reader holding an earlier shared pointer therefore keeps
 * an unchanged value, and the replaced value is released after the lock is dropped.
 */
#include "transport/socket_connection.h"

namespace wpk {

namespace {

void CheckLockIndex(int aIndex) {
  // Unlike the component's indexed locks, which ignore a bad index, a connection raises for one.
  if (aIndex < 0 || aIndex >= TwpkSocketConnection_Base::kLockCount)
    throw EwpkRangeError("Lock index " + std::to_string(aIndex) + " out of range 0..5");
}

}  // namespace

TwpkSocketConnection_Base::TwpkSocketConnection_Base()
    : FCreatedAt(std::chrono::system_clock::now()) {}

TwpkSocketConnection_Base::~TwpkSocketConnection_Base() = default;

void TwpkSocketConnection_Base::EnterCS() { FCS.Acquire(); }

void TwpkSocketConnection_Base::EnterCS(int aIndex) {
  CheckLockIndex(aIndex);
  FCSArray[aIndex].Acquire();
}

void TwpkSocketConnection_Base::LeaveCS() { FCS.Release(); }

void TwpkSocketConnection_Base::LeaveCS(int aIndex) {
  CheckLockIndex(aIndex);
  FCSArray[aIndex].Release();
}

std::string TwpkSocketConnection_Base::Guid() {
  std::lock_guard<std::mutex> guard(FGuidLock);
  // Made once under FGuidLock, so two first readers get the same value.
  if (FGuid.empty()) FGuid = wpkNewGuid();
  return FGuid;
}

bool TwpkSocketConnection_Base::CanFree() const {
  return FCS.CanFree();
}

TwpkDateTime TwpkSocketConnection_Base::LastMsgRcv() const {
  std::lock_guard<std::mutex> guard(FTimeLock);
  return FLastMsgRcv;
}

void TwpkSocketConnection_Base::SetLastMsgRcv(TwpkDateTime aValue) {
  std::lock_guard<std::mutex> guard(FTimeLock);
  FLastMsgRcv = aValue;
}

std::string TwpkTCPConnection_Base::MsgReceived() const { return *MsgReceivedText(); }

std::shared_ptr<const std::string> TwpkTCPConnection_Base::MsgReceivedText() const {
  std::lock_guard<std::mutex> guard(FMsgLock);
  return FMsgReceived;
}

void TwpkTCPConnection_Base::SetMsgReceived(const std::string& aValue) {
  SetMsgReceived(std::string(aValue));
}

void TwpkTCPConnection_Base::SetMsgReceived(std::string&& aValue) {
  // A new string each time: a holder of the previous one keeps it unchanged.
  auto text = std::make_shared<const std::string>(std::move(aValue));
  std::lock_guard<std::mutex> guard(FMsgLock);
  // The previous string moves into text and is freed when text leaves scope, after guard has
  // released the lock.
  FMsgReceived.swap(text);
}

std::shared_ptr<TwpkMemoryStream> TwpkTCPConnection_Base::MsgBinaryReceived() const {
  std::lock_guard<std::mutex> guard(FMsgLock);
  return FMsgBinaryReceived;
}

void TwpkTCPConnection_Base::SetMsgBinaryReceived(TwpkStream& aData) {
  // Filled before it is published: no other thread sees it half-written.
  auto message = std::make_shared<TwpkMemoryStream>();
  // A memory stream is copied from its buffer so its position stays where it was; any other stream
  // goes through CopyFrom.
  if (auto* memory = dynamic_cast<TwpkMemoryStream*>(&aData)) {
    if (memory->Size() > 0) message->WriteBuffer(memory->Memory(), memory->Size());
  } else {
    message->CopyFrom(aData, 0);
  }
  message->SetPosition(0);
  std::lock_guard<std::mutex> guard(FMsgLock);
  FMsgBinaryReceived.swap(message);
}

void TwpkTCPConnection_Base::TakeMsgBinaryReceived(TwpkMemoryStream& aData) {
  TBytes bytes = aData.TakeBytes();
  std::shared_ptr<TwpkMemoryStream> message;
  // Buffers below the pool's minimum capacity are simply freed; larger ones go back to the pool
  // when the last holder of the message drops it.
  if (bytes.capacity() < TwpkBufferPool::kMinCapacity) {
    message = std::make_shared<TwpkBytesStream>(std::move(bytes));  // not worth keeping
  } else {
    message.reset(new TwpkBytesStream(std::move(bytes)),
                  [pool = FBufferPool](TwpkMemoryStream* aStream) {
                    pool->Give(aStream->TakeBytes());
                    delete aStream;
                  });
  }
  std::lock_guard<std::mutex> guard(FMsgLock);
  FMsgBinaryReceived.swap(message);
}

void TwpkTCPConnection_Base::SetMsgBinaryReceived(const TBytes& aData) {
  TwpkBytesStream data(aData);
  SetMsgBinaryReceived(data);
}

void TwpkTCPConnection_Base::FreeMsgBinaryReceived() {
  // Declared before guard so that the released stream, and any return of its storage to the pool,
  // is destroyed after the lock is dropped.
  std::shared_ptr<TwpkMemoryStream> old;
  std::lock_guard<std::mutex> guard(FMsgLock);
  old.swap(FMsgBinaryReceived);
}

TwpkMemoryStream* TwpkTCPConnection_Base::TakeMsgBinaryAnswer(const TwpkMemoryStream& aMessage) {
  auto answer = std::make_unique<TwpkMemoryStream>();
  if (aMessage.Size() > 0) answer->WriteBuffer(aMessage.Memory(), aMessage.Size());
  answer->SetPosition(0);
  std::lock_guard<std::mutex> guard(FMsgLock);
  // The returned pointer stays valid until the next call replaces this answer.
  FMsgBinaryAnswer = std::move(answer);
  return FMsgBinaryAnswer.get();
}

std::string TwpkTCPConnection_Base::MsgException() const {
  std::lock_guard<std::mutex> guard(FMsgLock);
  return FMsgException;
}

void TwpkTCPConnection_Base::SetMsgException(const std::string& aValue) {
  std::lock_guard<std::mutex> guard(FMsgLock);
  FMsgException = aValue;
}

}  // namespace wpk
