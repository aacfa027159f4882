#include "audio/audio_recorder.h"

namespace wpk {

void TwpkAudioRecorder_Base::DoStart() {
  if (OnStart) OnStart(this);
}

void TwpkAudioRecorder_Base::DoStop() {
  if (OnStop) OnStop(this);
}

void TwpkAudioRecorder_Base::DoError(const std::string& aError) {
  if (OnError) OnError(this, aError);
}

void TwpkAudioRecorderStreaming::DoStartRecording() { DoStart(); }

void TwpkAudioRecorderStreaming::DoStopRecording() { DoStop(); }

void TwpkAudioRecorderStreaming::DoAudio(TwpkStream& aStream) {
  if (OnAudio) OnAudio(this, aStream);
}

void TwpkAudioRecorderStreaming::DoAudioChunk(const TBytes& aPCM) {
  if (OnAudioChunk) OnAudioChunk(this, aPCM);
}

void TwpkAudioRecorderStreaming::DoUtteranceEnd() {
  if (OnUtteranceEnd) OnUtteranceEnd(this);
}

}  // namespace wpk
