// Transcription on a session's own worker thread, so that recognition never
// holds up the network thread.  Audio of an utterance is streamed: each
// block is resampled and given to the recogniser as it arrives, the growing
// partial hypothesis becomes transcript deltas while the audio comes in, and
// the end of the utterance gives the final transcript.  Utterances of one
// session are transcribed one after the other, in the order given.
#pragma once

#include "audio_codec.h"
#include "recogniser.h"
#include "resampler.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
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

// What a session asks of its transcriber; none of these calls waits for
// recognition.  An utterance begins with its first Append and is over with
// End (transcript) or Drop (abandoned, no further events).  Appending to
// another item while one is open drops the open one.
class TTranscriberBase {
public:
  virtual ~TTranscriberBase() = default;
  virtual void Append(const std::string& itemId, TSamples samples, uint32_t sampleRate) = 0;
  virtual void End(const std::string& itemId) = 0;
  virtual void Drop(const std::string& itemId) = 0;

  // A whole utterance at once.
  void Submit(TUtterance utterance) {
    Append(utterance.ItemId, std::move(utterance.Samples), utterance.SampleRate);
    End(utterance.ItemId);
  }
};

class TTranscriber : public TTranscriberBase {
public:
  TTranscriber(TRecogniserPool& pool, TTranscriptionEvents events);
  // Drops the work still waiting and waits for the block in progress to
  // notice (within one audio step).
  ~TTranscriber() override;

  void Append(const std::string& itemId, TSamples samples, uint32_t sampleRate) override;
  void End(const std::string& itemId) override;
  void Drop(const std::string& itemId) override;

  // Audio is given to the recogniser in steps of at most this length, so
  // that stopping is noticed soon even within a long block.
  static constexpr unsigned kStepMs = 100;
  // The partial hypothesis is looked at after each this much new audio.
  static constexpr unsigned kPartialEveryMs = 300;

private:
  enum TCommand : uint8_t { cmAppend, cmEnd, cmDrop };
  struct TWork {
    TCommand Command = cmAppend;
    std::string ItemId;
    TSamples Samples;
    uint32_t SampleRate = 0;
  };
  // The utterance being recognised; used on the worker only.
  struct TStream {
    std::string ItemId;
    uint32_t SampleRate = 0;
    std::unique_ptr<TRecogniser> Recogniser;
    std::unique_ptr<TResampler> Resampler;
    TDeltaTracker Deltas;
    uint64_t Samples = 0;          // input samples so far
    uint64_t SinceLook = 0;        // input samples since the hypothesis was last looked at
    bool Failed = false;           // reported; the rest of the item is ignored
  };

  TRecogniserPool& FPool;
  TTranscriptionEvents FEvents;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TWork> FQueue;
  bool FStopping = false;
  std::thread FThread;
  TStream FStream;   // worker only

  void Post(TWork work);
  void Run();
  void Process(TWork& work);
  void Feed(TWork& work);
  void Finish();
  void Abandon();
  void Fail(const std::string& message);
  bool Stopping();
};

}  // namespace wpk::engine
