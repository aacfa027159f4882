#include "memory_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace wpktest {

using namespace wpk;

std::vector<TFrame> DecodeFrames(const TBytes& aBytes) {
  std::vector<TFrame> frames;
  size_t pos = 0;
  while (pos < aBytes.size()) {
    TwsFrameHeader header;
    const size_t n = wpkDecodeFrameHeader(aBytes.data() + pos, aBytes.size() - pos, header);
    if (n == 0 || aBytes.size() - pos - n < header.PayloadLength) {
      ADD_FAILURE() << "incomplete frame at offset " << pos;
      break;
    }
    TFrame frame;
    frame.Fin = header.Fin;
    frame.Rsv = header.Rsv;
    frame.OpCode = header.OpCode;
    frame.Masked = header.Masked;
    std::memcpy(frame.Key, header.MaskKey, 4);
    frame.HeaderLength = n;
    frame.Payload.assign(aBytes.begin() + pos + n, aBytes.begin() + pos + n + header.PayloadLength);
    if (header.Masked) wpkMaskBytes(frame.Payload.data(), frame.Payload.size(), header.MaskKey);
    pos += n + header.PayloadLength;
    frames.push_back(std::move(frame));
  }
  return frames;
}

int CloseCodeOf(const TFrame& aFrame) {
  if (aFrame.Payload.size() < 2) return -1;
  return aFrame.Payload[0] * 256 + aFrame.Payload[1];
}

TBytes Bytes(const std::string& aText) { return TBytes(aText.begin(), aText.end()); }

TBytes ServerFrame(uint8_t aFirstByte, const std::string& aPayload, const uint8_t* aKey) {
  return wpkBuildFrame(aFirstByte, aPayload.data(), aPayload.size(), aKey);
}

TBytes Join(std::initializer_list<TBytes> aParts) {
  TBytes all;
  for (const TBytes& part : aParts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TMemoryConnection::TMemoryConnection() = default;

void TMemoryConnection::MakeClient(TMemoryConnection& aConnection) {
  aConnection.SetEnabled(true);
  aConnection.SetMasked(true);
  aConnection.SetTransport(trpRFC6455);
  aConnection.SetCleanDisconnect(true);
}

void TMemoryConnection::Feed(const TBytes& aBytes) {
  std::lock_guard<std::mutex> g(FLock);
  FInput.insert(FInput.end(), aBytes.begin(), aBytes.end());
}

void TMemoryConnection::FeedAndRead(const TBytes& aBytes, size_t aChunk, bool aMaskRequired) {
  for (size_t pos = 0; pos < aBytes.size(); pos += aChunk) {
    const size_t n = std::min(aChunk, aBytes.size() - pos);
    Feed(TBytes(aBytes.begin() + pos, aBytes.begin() + pos + n));
    ReadData(aMaskRequired);
  }
}

TBytes TMemoryConnection::Written() {
  std::lock_guard<std::mutex> g(FLock);
  return FWritten;
}

void TMemoryConnection::ClearWritten() {
  std::lock_guard<std::mutex> g(FLock);
  FWritten.clear();
  FWriteCalls = 0;
}

int TMemoryConnection::WriteCalls() {
  std::lock_guard<std::mutex> g(FLock);
  return FWriteCalls;
}

int64_t TMemoryConnection::PendingInput() { return InputBufferSize(); }

int64_t TMemoryConnection::InputBufferSize() {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<int64_t>(FInput.size() - FInputPos);
}

const uint8_t* TMemoryConnection::InputBufferData() {
  std::lock_guard<std::mutex> g(FLock);
  return FInput.data() + FInputPos;
}

void TMemoryConnection::InputBufferRemove(int64_t aCount) {
  std::lock_guard<std::mutex> g(FLock);
  FInputPos += std::min<size_t>(static_cast<size_t>(aCount), FInput.size() - FInputPos);
  if (FInputPos == FInput.size()) {
    FInput.clear();
    FInputPos = 0;
  }
}

void TMemoryConnection::WriteRaw(const uint8_t* aData, size_t aCount) {
  if (OnWrite) OnWrite();
  std::lock_guard<std::mutex> g(FLock);
  ++FWriteCalls;
  TBytes& target = FBuffering ? FPending : FWritten;
  target.insert(target.end(), aData, aData + aCount);
}

void TMemoryConnection::WriteBufferOpen() {
  std::lock_guard<std::mutex> g(FLock);
  FBuffering = true;
}

void TMemoryConnection::WriteBufferFlush() {
  std::lock_guard<std::mutex> g(FLock);
  FWritten.insert(FWritten.end(), FPending.begin(), FPending.end());
  FPending.clear();
}

void TMemoryConnection::WriteBufferClose() {
  WriteBufferFlush();
  std::lock_guard<std::mutex> g(FLock);
  FBuffering = false;
}

void TMemoryConnection::WriteBufferCancel() {
  std::lock_guard<std::mutex> g(FLock);
  FPending.clear();
  FBuffering = false;
}

void TRecorder::Attach(TwpkWSConnection& aConnection) {
  aConnection.OnMessage = [this](TwpkWSConnection*, const std::string& Text) {
    Messages.push_back(Text);
  };
  aConnection.OnBinary = [this](TwpkWSConnection*, TwpkMemoryStream& Data) {
    Binaries.push_back(Data.Bytes());
  };
  aConnection.OnFragmented = [this](TwpkWSConnection*, TwpkMemoryStream& Data, TOpcode OpCode,
                                    bool Continuation) {
    const TBytes b = Data.Bytes();
    Fragments.push_back({std::string(b.begin(), b.end()), OpCode, Continuation});
  };
}

}  // namespace wpktest
