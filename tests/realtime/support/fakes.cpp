#include "fakes.h"

namespace wpk::test {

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
  if (auto* api = dynamic_cast<TwpkWSAPI_client*>(API()); api && api->Client() && !FActive)
    api->DoClientActivating();
  FActive = true;
}

TwpkStringList TFakeClient::Handshake() {
  TwpkStringList headers;
  if (OnHandshake) OnHandshake(nullptr, headers);
  return headers;
}

void TFakeClient::Connect() {
  if (API()) API()->DoNotifyConnect(nullptr);
}

void TFakeClient::Receive(const std::string& aText) {
  if (API()) API()->DoNotifyMessage(nullptr, aText);
}

void TFakeClient::Disconnect(int aCode) {
  FActive = false;
  if (API()) API()->DoNotifyDisconnect(nullptr, aCode);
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

}  // namespace wpk::test
