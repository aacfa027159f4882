#include "transport/socket_connection.h"

namespace wpk {

namespace {

void CheckLockIndex(int aIndex) {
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

std::string TwpkTCPConnection_Base::MsgReceived() const {
  std::lock_guard<std::mutex> guard(FMsgLock);
  return FMsgReceived;
}

void TwpkTCPConnection_Base::SetMsgReceived(const std::string& aValue) {
  std::lock_guard<std::mutex> guard(FMsgLock);
  FMsgReceived = aValue;
}

TwpkMemoryStream* TwpkTCPConnection_Base::MsgBinaryReceived() const {
  std::lock_guard<std::mutex> guard(FMsgLock);
  return FMsgBinaryReceived.get();
}

TwpkMemoryStream& TwpkTCPConnection_Base::MsgBinaryReceivedStream() {
  std::lock_guard<std::mutex> guard(FMsgLock);
  if (!FMsgBinaryReceived) FMsgBinaryReceived = std::make_unique<TwpkMemoryStream>();
  return *FMsgBinaryReceived;
}

void TwpkTCPConnection_Base::FreeMsgBinaryReceived() {
  std::lock_guard<std::mutex> guard(FMsgLock);
  FMsgBinaryReceived.reset();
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
