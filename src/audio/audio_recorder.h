// Recorder interface: the realtime API component drives a recorder through
// these two classes only (Start, Stop and the callbacks), whatever captures
// the audio underneath.
#pragma once

#include <functional>
#include <string>

#include "base/component.h"
#include "base/streams.h"

namespace wpk {

class TwpkStream;

class TwpkAudioRecorder_Base : public TwpkComponent_Base {
public:
  TwpkAudioRecorder_Base() = default;
  ~TwpkAudioRecorder_Base() override = default;

  std::function<void(TwpkAudioRecorder_Base* Sender)> OnStart;
  std::function<void(TwpkAudioRecorder_Base* Sender)> OnStop;
  // Error report (device cannot be opened, bad input file): once per failure
  // streak, on the recorder's worker thread.
  std::function<void(TwpkAudioRecorder_Base* Sender, const std::string& aError)> OnError;

protected:
  virtual void DoStart();
  virtual void DoStop();
  virtual void DoError(const std::string& aError);
};

// aStream holds one complete chunk (a WAV file); it belongs to the recorder
// and is valid only during the call.  Its position is unspecified: seek to 0
// before reading, copy the bytes to keep them.
using TwpkOnAudioStreamEvent =
    std::function<void(TwpkAudioRecorder_Base* Sender, TwpkStream& aStream)>;

using TwpkOnAudioChunkEvent = std::function<void(TwpkAudioRecorder_Base* Sender, const TBytes& aPCM)>;

class TwpkAudioRecorderStreaming : public TwpkAudioRecorder_Base {
public:
  TwpkOnAudioStreamEvent OnAudio;
  TwpkOnAudioChunkEvent OnAudioChunk;                              // ~100 ms of raw PCM of an utterance in progress
  std::function<void(TwpkAudioRecorder_Base* Sender)> OnUtteranceEnd; // after the utterance's last chunk

  // Called on the caller's thread; OnStart/OnStop run inside them.
  void Start() { DoStartRecording(); }
  void Stop() { DoStopRecording(); }

protected:
  virtual void DoStartRecording();
  virtual void DoStopRecording();
  virtual void DoAudio(TwpkStream& aStream);
};

}  // namespace wpk
