#include "websocket/ws_connection_indy.h"

#include "websocket/ws_frame.h"

namespace wpk {

namespace {

std::string LogLine(TOpcode aOpCode, const std::string& aText, bool aFragmented) {
  std::string line = aFragmented ? "[fragmented] [" : "[";
  line += wpkOpCodeName(aOpCode);
  line += "] ";
  line += aText;
  return line;
}

}  // namespace

TwpkWSConnection_Indy::~TwpkWSConnection_Indy() { FIOHandler = nullptr; }

void TwpkWSConnection_Indy::ReadData(bool aMaskRequired) {
  TIdIOHandler* handler = FIOHandler;
  if (!handler) {
    TwpkWSConnection_Base_Indy::ReadData(aMaskRequired);
    return;
  }
  TIdIOHandler::TInputConsumer consumer(*handler);
  TwpkWSConnection_Base_Indy::ReadData(aMaskRequired);
}

bool TwpkWSConnection_Indy::Active() const { return FIOHandler && FIOHandler->Opened(); }

std::string TwpkWSConnection_Indy::IP() const {
  return FIOHandler ? FIOHandler->PeerIP() : std::string();
}

std::string TwpkWSConnection_Indy::LocalIP() const {
  return FIOHandler ? FIOHandler->LocalIP() : std::string();
}

int32_t TwpkWSConnection_Indy::LocalPort() const {
  return FIOHandler ? FIOHandler->LocalPort() : 0;
}

int32_t TwpkWSConnection_Indy::Port() const { return FIOHandler ? FIOHandler->PeerPort() : 0; }

int64_t TwpkWSConnection_Indy::InputBufferSize() {
  return FIOHandler ? static_cast<int64_t>(FIOHandler->InputBuffer().Size()) : 0;
}

const uint8_t* TwpkWSConnection_Indy::InputBufferData() {
  return FIOHandler ? FIOHandler->InputBuffer().Data() : nullptr;
}

void TwpkWSConnection_Indy::InputBufferRemove(int64_t aCount) {
  if (FIOHandler && aCount > 0) FIOHandler->InputBuffer().Remove(static_cast<size_t>(aCount));
}

void TwpkWSConnection_Indy::WriteRaw(const uint8_t* aData, size_t aCount) {
  if (FIOHandler) FIOHandler->Write(aData, aCount);
}

size_t TwpkWSConnection_Indy::ReceiveRaw(uint8_t* aBuffer, size_t aCount, int32_t aWaitMs) {
  return FIOHandler ? FIOHandler->ReceiveDirect(aBuffer, aCount, aWaitMs) : 0;
}

void TwpkWSConnection_Indy::LimitNextReceive(size_t aCount) {
  if (FIOHandler) FIOHandler->LimitNextReceive(aCount);
}

void TwpkWSConnection_Indy::WriteBufferOpen() {
  if (FIOHandler) FIOHandler->WriteBufferOpen();
}

void TwpkWSConnection_Indy::WriteBufferFlush() {
  if (FIOHandler) FIOHandler->WriteBufferFlush();
}

void TwpkWSConnection_Indy::WriteBufferClose() {
  if (FIOHandler) FIOHandler->WriteBufferClose();
}

void TwpkWSConnection_Indy::WriteBufferCancel() {
  if (FIOHandler) FIOHandler->WriteBufferCancel();
}

void TwpkWSConnection_Indy::ClearInputBuffer() {
  if (FIOHandler) FIOHandler->DiscardInput(true);
}

bool TwpkWSConnection_Indy::CheckForData(int32_t aTimeout) {
  if (!FIOHandler) return false;
  FIOHandler->CheckForDataOnSource(aTimeout);
  return !FIOHandler->InputBufferIsEmpty();
}

bool TwpkWSConnection_Indy::TransportOpened() { return FIOHandler && FIOHandler->Opened(); }

void TwpkWSConnection_Indy::DisconnectTransport() {
  if (FIOHandler) FIOHandler->Close();
}

void TwpkWSConnection_Indy::DoTransportStatusDisconnected() {
  if (FIOHandler && FIOHandler->OnStatus) FIOHandler->OnStatus(hsDisconnected, "Disconnected.");
}

void TwpkWSConnection_Indy::DoLogWriteText(TOpcode aOpCode, const std::string& aText,
                                           bool aFragmented) {
  if (OnLogFrame) OnLogFrame(LogLine(aOpCode, aText, aFragmented));
}

void TwpkWSConnection_Indy::DoLogWriteBinary(TOpcode aOpCode, TwpkStream& aStream,
                                             bool aFragmented) {
  if (!OnLogFrame) return;
  const int64_t position = aStream.Position();
  aStream.SetPosition(0);
  const TBytes bytes = aStream.ReadBytes(aStream.Size());
  aStream.SetPosition(position);
  OnLogFrame(LogLine(aOpCode, std::string(bytes.begin(), bytes.end()), aFragmented));
}

}  // namespace wpk
