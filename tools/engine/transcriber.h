// Transcription of whole utterances on a session's own worker thread, so
// that recognition never holds up the network thread.  Utterances of one
// session are transcribed one after the other, in the order given.
#pragma once

#include "audio_codec.h"
#include "recogniser.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace wpk::engine {

struct TUtterance {
  std::string ItemId;
  TSamples Samples;           // 16-bit mono
  uint32_t SampleRate = 24000;
};

// Called on the worker thread.
struct TTranscriptionEvents {
  std::function<void(const std::string& itemId, const std::string& delta)> OnDelta;
  std::function<void(const std::string& itemId, const std::string& transcript, double seconds)> OnCompleted;
  std::function<void(const std::string& itemId, const std::string& message)> OnFailed;
};

class TTranscriberBase {
public:
  virtual ~TTranscriberBase() = default;
  virtual void Submit(TUtterance utterance) = 0;
};

class TTranscriber : public TTranscriberBase {
public:
  TTranscriber(TRecogniserPool& pool, TTranscriptionEvents events);
  // Drops the utterances still waiting and waits for the one in progress to
  // notice (within one audio step).
  ~TTranscriber() override;

  void Submit(TUtterance utterance) override;

  // Audio is given to the recogniser in steps of this length, and the
  // hypothesis is looked at after each step.
  static constexpr unsigned kStepMs = 100;

private:
  TRecogniserPool& FPool;
  TTranscriptionEvents FEvents;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TUtterance> FQueue;
  bool FStopping = false;
  std::thread FThread;

  void Run();
  void Transcribe(const TUtterance& utterance);
  bool Stopping();
};

}  // namespace wpk::engine
