#include "audio/audio_recorder_wave.h"

#include <algorithm>
#include <limits>

#include "base/streams.h"
#include "base/timer.h"

namespace wpk {

// ------------------------------------------------------------------ options

void TwpkAudioRecorderWave_Options::Assign(const TwpkAudioRecorderWave_Options& aSource) {
  if (&aSource == this) return;
  SetBitsPerSample(aSource.BitsPerSample());
  SetChannels(aSource.Channels());
  SetSampleRate(aSource.SampleRate());
  SetLevelMin(aSource.LevelMin());
  SetStopAfter(aSource.StopAfter());
  SetWaitForAudio(aSource.WaitForAudio());
}

// ----------------------------------------------------------------- recorder

TwpkAudioRecorder_Wave::TwpkAudioRecorder_Wave() = default;

TwpkAudioRecorder_Wave::~TwpkAudioRecorder_Wave() {
  Destroying();
  if (FTimer) {
    if (!FTimer->IsCurrentThread()) FTimer->TerminateAndWaitFor();
    wpkFreeThread(FTimer);
  }
  CloseWaveIn();
}

bool TwpkAudioRecorder_Wave::Started() const { return FTimer != nullptr; }

std::string TwpkAudioRecorder_Wave::InputFile() const {
  std::lock_guard<std::mutex> lock(FInputMutex);
  return FInputFile;
}

void TwpkAudioRecorder_Wave::SetInputFile(const std::string& aFileName) {
  std::lock_guard<std::mutex> lock(FInputMutex);
  FInputFile = aFileName;
}

void TwpkAudioRecorder_Wave::SetWaveInFactory(TwpkWaveInFactory aFactory) {
  std::lock_guard<std::mutex> lock(FInputMutex);
  FWaveInFactory = std::move(aFactory);
}

void TwpkAudioRecorder_Wave::DoStartRecording() {
  if (FTimer) return;  // already started
  TwpkAudioRecorderStreaming::DoStartRecording();
  FErrorReported = false;
  FTimer = std::make_unique<TwpkTimer>();
  FTimer->SetNotifyEvents(neNoSync);
  FTimer->SetInterval(100);
  FTimer->OnTimer = [this](TwpkTimer*) { DoRecorderTick(); };
  FTimer->Start();
}

void TwpkAudioRecorder_Wave::DoStopRecording() {
  TwpkAudioRecorderStreaming::DoStopRecording();
  if (FTimer) {
    // Wait for a running tick here: wpkFreeThread alone does not wait while
    // the worker is inside its delivery.  From the worker itself (a handler
    // that stops the recorder) the timer frees itself after the tick.
    if (!FTimer->IsCurrentThread()) FTimer->TerminateAndWaitFor();
    wpkFreeThread(FTimer);
  }
  // No tick runs any more: stop capturing, so the next Start does not read
  // audio from the time the recorder was stopped.
  if (FWaveIn) FWaveIn->Pause();
}

TwpkWaveFormat TwpkAudioRecorder_Wave::ConfiguredFormat() const {
  const int64_t channels = FWaveOptions.Channels();
  const int64_t rate = FWaveOptions.SampleRate();
  const int64_t bits = FWaveOptions.BitsPerSample();
  if (channels < 1 || channels > 0xFFFF)
    throw EwpkRangeError("audio recorder: Channels " + std::to_string(channels) + " out of range");
  if (rate < 1) throw EwpkRangeError("audio recorder: SampleRate " + std::to_string(rate) + " out of range");
  if (bits < 8 || bits % 8 != 0)
    throw EwpkRangeError("audio recorder: BitsPerSample " + std::to_string(bits) + " not a whole number of bytes");
  const int64_t align = channels * (bits / 8);
  if (align > 0xFFFF) throw EwpkRangeError("audio recorder: block alignment out of range");
  if (rate * align > std::numeric_limits<int32_t>::max())
    throw EwpkRangeError("audio recorder: one second of audio exceeds 32 bits");
  TwpkWaveFormat f;
  f.Channels = uint16_t(channels);
  f.SampleRate = uint32_t(rate);
  f.BitsPerSample = uint16_t(bits);
  return f;
}

void TwpkAudioRecorder_Wave::ReportError(const std::string& aError) {
  if (FErrorReported) return;
  FErrorReported = true;
  DoError(aError);
}

void TwpkAudioRecorder_Wave::CloseWaveIn() {
  if (FWaveIn) FWaveIn->Close();
  FWaveIn.reset();
}

void TwpkAudioRecorder_Wave::DoOpenWaveIn() {
  FCutter.Reset();
  CloseWaveIn();
  TBytes().swap(FTempBuffer);
  try {
    FWaveFormat = ConfiguredFormat();
    {
      std::lock_guard<std::mutex> lock(FInputMutex);
      FWaveIn = FWaveInFactory ? FWaveInFactory() : wpkCreateWaveIn(FInputFile, FInputPace);
    }
    if (!FWaveIn) throw EwpkAudioError("audio recorder: no audio input");
    FWaveIn->Open(FWaveFormat);
  } catch (const std::exception& E) {
    // Stay in arwsInitialize: the next tick tries again.
    CloseWaveIn();
    ReportError(E.what());
    return;
  }
  FTempBuffer.resize(FWaveFormat.AvgBytesPerSec());  // one second
  FErrorReported = false;
  FState = arwsRunning;
}

void TwpkAudioRecorder_Wave::DoRecordBlock() {
  const int32_t wait = FWaveOptions.WaitForAudio();
  if (wait < 0) throw EwpkRangeError("audio recorder: WaitForAudio " + std::to_string(wait) + " is negative");
  // Between utterances a changed format takes effect: reopen the input.
  if (!FCutter.HasAudio()) {
    bool changed;
    try {
      changed = !(ConfiguredFormat() == FWaveFormat);
    } catch (const EwpkRangeError&) {
      changed = true;  // DoOpenWaveIn reports it
    }
    if (changed) {
      FState = arwsInitialize;
      DoOpenWaveIn();
      if (FState != arwsRunning) return;
    }
  }
  // One second of audio, or the whole block when WaitForAudio is longer.
  const int64_t blockBytes = FWaveFormat.BytesForMs(wait);
  if (blockBytes > std::numeric_limits<int32_t>::max())
    throw EwpkRangeError("audio recorder: a block of " + std::to_string(wait) + " ms exceeds 32 bits");
  if (int64_t(FTempBuffer.size()) < blockBytes) FTempBuffer.resize(size_t(blockBytes));

  int64_t captured;
  try {
    captured = FWaveIn->ReadBlock(FTempBuffer.data(), blockBytes, wait);
  } catch (const std::exception& E) {
    // The input failed: drop it and open it again at the next tick.
    CloseWaveIn();
    FCutter.Reset();
    FState = arwsInitialize;
    ReportError(E.what());
    return;
  }
  captured = std::clamp<int64_t>(captured, 0, blockBytes);

  const int64_t maxBytes = FWaveFormat.BytesForMs(kMaxUtteranceMs);
  if (FCutter.AddBlock(FTempBuffer.data(), captured, FWaveOptions.LevelMin(), wait,
                       FWaveOptions.StopAfter(), maxBytes))
    DoDeliverAudio();
}

void TwpkAudioRecorder_Wave::DoDeliverAudio() {
  TBytes audio = FCutter.TakeAudio();
  auto stream = std::make_unique<TwpkMemoryStream>();
  wpkWriteWaveHeader(*stream, FWaveFormat, uint32_t(audio.size()));
  stream->WriteBytes(audio);
  TBytes().swap(audio);
  // The stream and the kept audio are released on every exit.
  DoAudio(*stream);
}

void TwpkAudioRecorder_Wave::DoRecorderTick() {
  switch (FState.load()) {
    case arwsInitialize:
      DoOpenWaveIn();
      break;
    case arwsRunning:
      if (!FWaveIn) {  // defensive: never read from a closed input
        FState = arwsInitialize;
        DoOpenWaveIn();
        break;
      }
      DoRecordBlock();
      break;
    case arwsStop:
      Stop();
      break;
  }
}

}  // namespace wpk
