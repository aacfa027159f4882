// Test doubles for the realtime API component: a client that records what is
// written through it and plays the client's part of the attachment, and a
// recorder that delivers audio on request.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_recorder.h"
#include "base/string_list.h"
#include "client/ws_client_base.h"

namespace wpk::test {

class TFakeClient : public TwpkWSComponent_WSClient {
public:
  struct TWrite {
    std::string Text;
    int32_t Size;
    TwsStreaming Streaming;
  };

  ~TFakeClient() override { Destroying(); }

  void WriteData(const std::string& aText, int32_t aSize = 0,
                 TwsStreaming aStreaming = stmNone) override;
  bool Active() const override { return FActive; }
  void RegisterAPI(TwpkWSAPI* aObject) override;
  void UnRegisterAPI(TwpkWSAPI* aObject) override;

  std::vector<TWrite> Writes() const;
  std::vector<std::string> Texts() const;
  int RegisterCount() const { return FRegisterCount; }
  int UnRegisterCount() const { return FUnRegisterCount; }

  // The client's side of a session, as the WebSocket client drives it.
  void Activate();                  // activation hook, then Active
  TwpkStringList Handshake();       // extra request lines from OnHandshake
  void Connect();                   // connect notification
  void Receive(const std::string& aText);  // text message notification
  void Disconnect(int aCode = 1000);       // disconnect notification

private:
  mutable std::mutex FLock;
  std::vector<TWrite> FWrites;
  bool FActive = false;
  int FRegisterCount = 0;
  int FUnRegisterCount = 0;
};

class TFakeRecorder : public TwpkAudioRecorderStreaming {
public:
  int StartCount = 0;
  int StopCount = 0;
  bool Recording = false;

  // Delivers one chunk as the recorder's worker would.
  void Deliver(TwpkStream& aStream) { DoAudio(aStream); }

protected:
  void DoStartRecording() override;
  void DoStopRecording() override;
};

}  // namespace wpk::test
