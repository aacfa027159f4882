#include "audio/audio_recorder_wave.h"

#include <algorithm>
#include <exception>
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
  SetStreaming(aSource.Streaming());
}

namespace {
// Audio one tick reads at most when it catches up with a backlog.
constexpr int32_t kMaxAudioPerTickMs = 1000;
}  // namespace

// ----------------------------------------------------------------- recorder

TwpkAudioRecorder_Wave::TwpkAudioRecorder_Wave() = default;

TwpkAudioRecorder_Wave::~TwpkAudioRecorder_Wave() {
  Destroying();
  FStopRequested = true;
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

std::string TwpkAudioRecorder_Wave::InputDevice() const {
  std::lock_guard<std::mutex> lock(FInputMutex);
  return FInputDevice;
}

void TwpkAudioRecorder_Wave::SetInputDevice(const std::string& aDeviceName) {
  std::lock_guard<std::mutex> lock(FInputMutex);
  FInputDevice = aDeviceName;
}

void TwpkAudioRecorder_Wave::SetWaveInFactory(TwpkWaveInFactory aFactory) {
  std::lock_guard<std::mutex> lock(FInputMutex);
  FWaveInFactory = std::move(aFactory);
}

void TwpkAudioRecorder_Wave::DoStartRecording() {
  if (FTimer) return;  // already started
  TwpkAudioRecorderStreaming::DoStartRecording();
  FErrorReported = false;
  FStopRequested = false;
  FTimer = std::make_unique<TwpkTimer>();
  FTimer->SetNotifyEvents(neNoSync);
  FTimer->SetInterval(100);
  FTimer->OnTimer = [this](TwpkTimer*) { DoRecorderTick(); };
  FTimer->Start();
}

void TwpkAudioRecorder_Wave::DoStopRecording() {
  TwpkAudioRecorderStreaming::DoStopRecording();
  // A running tick leaves after its current capture read.
  FStopRequested = true;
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
  FLevel = 0;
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
  FLevel = 0;
}

bool TwpkAudioRecorder_Wave::UtteranceInProgress() const {
  return FCutter.HasAudio() || FStreamer.InUtterance();
}

void TwpkAudioRecorder_Wave::DoOpenWaveIn() {
  FCutter.Reset();
  FStreamer.Reset();
  FBlockFill = 0;
  FBlockReadMs = 0;
  CloseWaveIn();
  TBytes().swap(FTempBuffer);
  std::string notice;
  try {
    FWaveFormat = ConfiguredFormat();
    {
      std::lock_guard<std::mutex> lock(FInputMutex);
      FOpenedDevice = !FWaveInFactory && FInputFile.empty() && wpkWaveInFileFromEnvironment().empty();
      FOpenedDeviceName = FInputDevice;
      FWaveIn = FWaveInFactory ? FWaveInFactory() : wpkCreateWaveIn(FInputFile, FInputPace, FInputDevice);
    }
    if (!FWaveIn) throw EwpkAudioError("audio recorder: no audio input");
    FWaveIn->Open(FWaveFormat);
    notice = FWaveIn->OpenNotice();
  } catch (const std::exception& E) {
    // Stay in arwsInitialize: the next tick tries again.
    CloseWaveIn();
    ReportError(E.what());
    return;
  }
  FTempBuffer.resize(FWaveFormat.AvgBytesPerSec());  // one second
  FErrorReported = false;
  FState = arwsRunning;
  // A fallback (named device missing) is told once, not at every reopen.
  if (notice.empty()) {
    FNoticeReported.clear();
  } else if (notice != FNoticeReported) {
    FNoticeReported = notice;
    DoError(notice);
  }
}

void TwpkAudioRecorder_Wave::InputFailed(const std::string& aError) {
  CloseWaveIn();
  FCutter.Reset();
  const bool streamed = FStreamer.Reset();
  FBlockFill = 0;
  FBlockReadMs = 0;
  FState = arwsInitialize;
  // The chunks handed on so far are all there will be of that utterance.
  std::exception_ptr first;
  try {
    ReportError(aError);
  } catch (...) {
    first = std::current_exception();
  }
  if (streamed) DoUtteranceEnd();
  if (first) std::rethrow_exception(first);
}

bool TwpkAudioRecorder_Wave::CaptureBlock(int64_t aBlockBytes) {
  do {
    if (FStopRequested) return false;
    const int32_t ms = std::min(kCaptureReadMs, FBlockMs - FBlockReadMs);
    const int64_t want = std::min(FWaveFormat.BytesForMs(ms), aBlockBytes - FBlockFill);
    uint8_t* at = FTempBuffer.data() + FBlockFill;
    int64_t captured;
    try {
      captured = FWaveIn->ReadBlock(at, want, ms);
    } catch (const std::exception& E) {
      InputFailed(E.what());
      return false;
    }
    captured = std::clamp<int64_t>(captured, 0, want);
    FLevel = TwpkUtteranceCutter::Level(at, captured);
    FBlockFill += captured;
    FBlockReadMs += ms;
  } while (FBlockReadMs < FBlockMs);
  return true;
}

void TwpkAudioRecorder_Wave::DoRecordBlock() {
  const int32_t wait = FWaveOptions.WaitForAudio();
  if (wait < 0) throw EwpkRangeError("audio recorder: WaitForAudio " + std::to_string(wait) + " is negative");
  // Between utterances a changed mode, format or device takes effect.
  if (!UtteranceInProgress() && !BlockPending()) {
    const bool streaming = FWaveOptions.Streaming();
    if (streaming != FStreamingActive) {
      FStreamingActive = streaming;
      FCutter.Reset();
      FStreamer.Reset();
    }
    bool changed;
    try {
      changed = !(ConfiguredFormat() == FWaveFormat);
    } catch (const EwpkRangeError&) {
      changed = true;  // DoOpenWaveIn reports it
    }
    if (!changed && FOpenedDevice) changed = InputDevice() != FOpenedDeviceName;
    if (changed) {
      FState = arwsInitialize;
      DoOpenWaveIn();
      if (FState != arwsRunning) return;
    }
  }

  int32_t tickMs = 0;  // audio read in this tick
  for (;;) {
    if (!BlockPending()) FBlockMs = FStreamingActive ? kStreamBlockMs : wait;
    // One second of audio, or the whole block when it is longer.
    const int64_t blockBytes = FWaveFormat.BytesForMs(FBlockMs);
    if (blockBytes > std::numeric_limits<int32_t>::max())
      throw EwpkRangeError("audio recorder: a block of " + std::to_string(FBlockMs) + " ms exceeds 32 bits");
    if (int64_t(FTempBuffer.size()) < blockBytes) FTempBuffer.resize(size_t(blockBytes));

    if (!CaptureBlock(blockBytes)) return;
    const int64_t captured = FBlockFill;
    FBlockFill = 0;
    FBlockReadMs = 0;
    ProcessBlock(captured);

    // Catch up when the input already holds the next whole block (a delivery
    // took long, or the timer's pause between ticks adds up).
    tickMs += FBlockMs;
    if (FStopRequested || FState != arwsRunning || !FWaveIn || blockBytes <= 0 || tickMs >= kMaxAudioPerTickMs)
      return;
    if (FWaveIn->ReadableBytes() < blockBytes) return;
  }
}

void TwpkAudioRecorder_Wave::ProcessBlock(int64_t aCount) {
  const int64_t maxBytes = FWaveFormat.BytesForMs(kMaxUtteranceMs);
  if (FStreamingActive) {
    const TwpkStreamStep step = FStreamer.AddBlock(FTempBuffer.data(), aCount, FWaveOptions.LevelMin(),
                                                   kStreamBlockMs, FWaveOptions.StopAfter(), maxBytes);
    if (!step.Chunks.empty() || step.UtteranceEnd) DoDeliverStep(step);
  } else if (FCutter.AddBlock(FTempBuffer.data(), aCount, FWaveOptions.LevelMin(), FBlockMs,
                              FWaveOptions.StopAfter(), maxBytes)) {
    DoDeliverAudio();
  }
}

void TwpkAudioRecorder_Wave::DoDeliverStep(const TwpkStreamStep& aStep) {
  std::exception_ptr first;
  for (const TBytes& chunk : aStep.Chunks) {
    try {
      DoAudioChunk(chunk);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (aStep.UtteranceEnd) {
    try {
      DoUtteranceEnd();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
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
