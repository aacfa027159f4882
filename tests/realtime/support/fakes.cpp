#include "fakes.h"

#include <chrono>

namespace wpk::test {

std::shared_ptr<TFakeConnection> MessageConnection(const std::string& aText) {
  auto connection = std::make_shared<TFakeConnection>();
  connection->SetMsgReceived(aText);
  return connection;
}

void TFakeClient::WriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) {
  std::lock_guard<std::mutex> guard(FLock);
  FWrites.push_back({aText, aSize, aStreaming});
}

void TFakeClient::RegisterAPI(TwpkWSAPI* aObject) {
  ++FRegisterCount;
  TwpkWSComponent_WSClient::RegisterAPI(aObject);
}

void TFakeClient::UnRegisterAPI(TwpkWSAPI* aObject) {
  ++FUnRegisterCount;
  TwpkWSComponent_WSClient::UnRegisterAPI(aObject);
}

void TFakeClient::SetURL(const std::string& aURL) {
  FURL = aURL;
  TwpkWSComponent_WSClient::SetURL(aURL);
}

std::vector<TFakeClient::TWrite> TFakeClient::Writes() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FWrites;
}

std::vector<std::string> TFakeClient::Texts() const {
  std::vector<std::string> texts;
  for (const auto& w : Writes()) texts.push_back(w.Text);
  return texts;
}

void TFakeClient::Activate() {
  TwpkWSComponent_WSClient::SetActive(true);  // the API component's hook
  FActive = true;
}

TwpkStringList TFakeClient::Handshake() {
  TwpkStringList headers;
  if (OnHandshake) OnHandshake(nullptr, headers);
  return headers;
}

void TFakeClient::Connect() {
  FConnection = std::make_shared<TFakeConnection>();
  DoNotifyConnect(FConnection);
}

void TFakeClient::Receive(const std::string& aText) {
  if (!FConnection) FConnection = std::make_shared<TFakeConnection>();
  FConnection->SetMsgReceived(aText);
  DoNotifyMessage(FConnection);
}

void TFakeClient::Disconnect(int aCode) {
  FActive = false;
  auto connection = FConnection ? FConnection : std::make_shared<TFakeConnection>();
  FConnection.reset();
  connection->SetCloseCode(aCode);
  DoNotifyDisconnect(connection);
}

void TFakeRecorder::DoStartRecording() {
  ++StartCount;
  Recording = true;
  TwpkAudioRecorderStreaming::DoStartRecording();
}

void TFakeRecorder::DoStopRecording() {
  ++StopCount;
  Recording = false;
  TwpkAudioRecorderStreaming::DoStopRecording();
}

int TThreadedRecorder::Chunks() const {
  std::lock_guard<std::mutex> guard(FChunksLock);
  return FChunks;
}

bool TThreadedRecorder::WaitForChunks(int aCount) const {
  std::unique_lock<std::mutex> lock(FChunksLock);
  return FChunkDelivered.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return FChunks >= aCount; });
}

void TThreadedRecorder::DoStartRecording() {
  if (FThread.joinable()) return;  // running already
  TwpkAudioRecorderStreaming::DoStartRecording();
  FStop = false;
  FThread = std::thread([this] {
    uint8_t number = 0;
    while (!FStop) {
      for (int i = 0; i < kChunksPerUtterance && !FStop; ++i) {
        const TBytes pcm(kChunkBytes, number++);
        if (OnAudioChunk) OnAudioChunk(this, pcm);
        {
          std::lock_guard<std::mutex> guard(FChunksLock);
          ++FChunks;
        }
        FChunkDelivered.notify_all();
      }
      if (OnUtteranceEnd) OnUtteranceEnd(this);
    }
  });
}

void TThreadedRecorder::DoStopRecording() {
  TwpkAudioRecorderStreaming::DoStopRecording();
  StopThread();
}

void TThreadedRecorder::StopThread() {
  FStop = true;
  if (FThread.joinable()) FThread.join();
}

}  // namespace wpk::test
