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

// aPCM holds raw PCM in the recorder's format (no header); it is valid only
// during the call.
using TwpkOnAudioChunkEvent = std::function<void(TwpkAudioRecorder_Base* Sender, const TBytes& aPCM)>;

// A recorder delivers either whole utterances (OnAudio, one WAV file each) or,
// in streaming mode, the audio of an utterance while it is spoken: a series
// of OnAudioChunk calls followed by one OnUtteranceEnd.
class TwpkAudioRecorderStreaming : public TwpkAudioRecorder_Base {
public:
  TwpkOnAudioStreamEvent OnAudio;
  // Streaming mode: the next piece of the utterance in progress.
  TwpkOnAudioChunkEvent OnAudioChunk;
  // Streaming mode: the utterance whose chunks came last is complete.  Never
  // raised for an utterance that had no chunk.
  std::function<void(TwpkAudioRecorder_Base* Sender)> OnUtteranceEnd;

  // Called on the caller's thread; OnStart/OnStop run inside them.
  void Start() { DoStartRecording(); }
  void Stop() { DoStopRecording(); }

protected:
  virtual void DoStartRecording();
  virtual void DoStopRecording();
  virtual void DoAudio(TwpkStream& aStream);
  virtual void DoAudioChunk(const TBytes& aPCM);
  virtual void DoUtteranceEnd();
};

}  // namespace wpk
