// Test doubles for the realtime API component: a client that records what is
// written through it and plays the client's part of the attachment (it hands
// connection objects to the real notification machinery), and a recorder
// that delivers audio on request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_recorder.h"
#include "base/string_list.h"
#include "client/ws_component.h"
#include "websocket/ws_connection_indy.h"

namespace wpk::test {

// An unbound connection whose close code a test may set.
class TFakeConnection : public TwpkWSConnection_Indy {
public:
  using TwpkWSConnection::SetCloseCode;
};

// A connection carrying aText as its last received message.
std::shared_ptr<TFakeConnection> MessageConnection(const std::string& aText);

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
  using TwpkWSComponent_WSClient::WriteData;
  bool Active() const override { return FActive; }
  void RegisterAPI(TwpkWSAPI* aObject) override;
  void UnRegisterAPI(TwpkWSAPI* aObject) override;
  // Records the URL as given (the real setter runs too).
  void SetURL(const std::string& aURL) override;
  std::string URL() const { return FURL; }

  std::vector<TWrite> Writes() const;
  std::vector<std::string> Texts() const;
  int RegisterCount() const { return FRegisterCount; }
  int UnRegisterCount() const { return FUnRegisterCount; }

  // The client's side of a session, as the WebSocket client drives it.
  void Activate();                         // activation hook, then Active
  TwpkStringList Handshake();              // extra request lines from OnHandshake
  void Connect();                          // connect notification
  void Receive(const std::string& aText);  // text message notification
  void Disconnect(int aCode = 1000);       // disconnect notification

private:
  mutable std::mutex FLock;
  std::vector<TWrite> FWrites;
  std::string FURL;
  bool FActive = false;
  int FRegisterCount = 0;
  int FUnRegisterCount = 0;
  std::shared_ptr<TFakeConnection> FConnection;
};

class TFakeRecorder : public TwpkAudioRecorderStreaming {
public:
  int StartCount = 0;
  int StopCount = 0;
  bool Recording = false;

  // Delivers one chunk as the recorder's worker would.
  void Deliver(TwpkStream& aStream) { DoAudio(aStream); }
  // Streaming: one chunk of raw PCM, and the end of the utterance.
  void DeliverChunk(const TBytes& aPCM) {
    if (OnAudioChunk) OnAudioChunk(this, aPCM);
  }
  void EndUtterance() {
    if (OnUtteranceEnd) OnUtteranceEnd(this);
  }

protected:
  void DoStartRecording() override;
  void DoStopRecording() override;
};

// A streaming recorder with a worker thread, like the real one: Start raises
// OnStart and starts a thread that sends utterances of ChunksPerUtterance
// chunks of ChunkBytes bytes (each filled with its running number) until
// Stop, which raises OnStop and waits for the thread.
class TThreadedRecorder : public TwpkAudioRecorderStreaming {
public:
  static constexpr size_t kChunkBytes = 4800;  // 100 ms at 24 kHz mono 16-bit
  static constexpr int kChunksPerUtterance = 3;

  ~TThreadedRecorder() override { StopThread(); }

  // Chunks delivered so far (any thread).
  int Chunks() const;
  // Waits (at most 10 s) until at least aCount chunks have been delivered.
  bool WaitForChunks(int aCount) const;
  // True while the worker thread exists (between Start and Stop).
  bool Running() const { return FThread.joinable(); }

protected:
  void DoStartRecording() override;
  void DoStopRecording() override;

private:
  void StopThread();
  std::thread FThread;
  std::atomic<bool> FStop{false};
  mutable std::mutex FChunksLock;
  mutable std::condition_variable FChunkDelivered;
  int FChunks = 0;
};

}  // namespace wpk::test
