// Recorder on an audio input: records blocks on a worker timer, measures
// their loudness and cuts the audio into utterances.  The input is read in
// pieces of at most kCaptureReadMs, so Stop and destruction never wait long
// for the device.
//
// Whole utterances (the default): a block is WaitForAudio ms; blocks are kept
// from the first loud one on and delivered as one WAV file (44-byte header
// plus PCM) through OnAudio once StopAfter ms of quiet followed, or when the
// utterance reaches kMaxUtteranceMs.
//
// Streaming (WaveOptions().SetStreaming(true)): a block is kStreamBlockMs,
// whatever WaitForAudio is; LevelMin, StopAfter and kMaxUtteranceMs keep their
// meaning at that resolution.  At the onset of an utterance the quiet blocks
// of the last kPreRollMs go out first, then every block as it is captured
// (the quiet ones up to StopAfter included), each one OnAudioChunk call of
// raw PCM; OnUtteranceEnd follows the last chunk of the utterance.  OnAudio is
// not raised in this mode.  The mode takes effect between utterances.
//
// The input is the device named by InputDevice (default: the default input
// device) unless a WAV file is named: SetInputFile (or SetWaveInFactory) in
// code, or the environment variable WPK_AUDIO_INPUT (pace: SetInputPace /
// WPK_AUDIO_INPUT_PACE = realtime | fast); see wave_in.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio/audio_recorder.h"
#include "audio/utterance_cutter.h"
#include "audio/utterance_streamer.h"
#include "audio/wave_in.h"

namespace wpk {

class TwpkTimer;

enum TwpkAudioRecorderWaveState : uint8_t {
  arwsInitialize,  // the input is to be opened at the next tick
  arwsRunning,     // blocks are being recorded
  arwsStop         // the next tick stops the recorder
};

// Recording options.  Read by the worker: WaitForAudio, LevelMin and
// StopAfter at every tick, the format and Streaming between utterances.
class TwpkAudioRecorderWave_Options {
public:
  TwpkAudioRecorderWave_Options() = default;
  TwpkAudioRecorderWave_Options(const TwpkAudioRecorderWave_Options& aSource) { Assign(aSource); }
  TwpkAudioRecorderWave_Options& operator=(const TwpkAudioRecorderWave_Options& aSource) {
    Assign(aSource);
    return *this;
  }
  void Assign(const TwpkAudioRecorderWave_Options& aSource);

  uint16_t BitsPerSample() const { return FBitsPerSample; }
  void SetBitsPerSample(uint16_t aValue) { FBitsPerSample = aValue; }
  int32_t Channels() const { return FChannels; }
  void SetChannels(int32_t aValue) { FChannels = aValue; }
  int32_t SampleRate() const { return FSampleRate; }
  void SetSampleRate(int32_t aValue) { FSampleRate = aValue; }
  // Loudness threshold in percent of full scale: level > LevelMin is loud.
  int32_t LevelMin() const { return FLevelMin; }
  void SetLevelMin(int32_t aValue) { FLevelMin = aValue; }
  // Milliseconds of trailing quiet that end an utterance.
  int32_t StopAfter() const { return FStopAfter; }
  void SetStopAfter(int32_t aValue) { FStopAfter = aValue; }
  // Milliseconds of audio per block.
  int32_t WaitForAudio() const { return FWaitForAudio; }
  void SetWaitForAudio(int32_t aValue) { FWaitForAudio = aValue; }
  // Hand utterances on in chunks while they are spoken (OnAudioChunk and
  // OnUtteranceEnd) instead of as one WAV file (OnAudio).
  bool Streaming() const { return FStreaming; }
  void SetStreaming(bool aValue) { FStreaming = aValue; }

private:
  std::atomic<uint16_t> FBitsPerSample{16};
  std::atomic<int32_t> FChannels{1};
  std::atomic<int32_t> FLevelMin{1};
  std::atomic<int32_t> FSampleRate{24000};
  std::atomic<int32_t> FStopAfter{1000};
  std::atomic<int32_t> FWaitForAudio{1000};
  std::atomic<bool> FStreaming{false};
};

class TwpkAudioRecorder_Wave : public TwpkAudioRecorderStreaming {
public:
  // An utterance is delivered at the latest when it holds this much audio.
  static constexpr int32_t kMaxUtteranceMs = 15000;
  // Longest single capture read: the worker looks at Stop between reads.
  static constexpr int32_t kCaptureReadMs = 100;
  // Streaming: block length, and so the audio of one chunk.
  static constexpr int32_t kStreamBlockMs = 100;
  // Streaming: quiet audio kept before an onset and handed on with it.
  static constexpr int32_t kPreRollMs = 300;

  TwpkAudioRecorder_Wave();
  // Stops the timer (waiting for a running tick) and closes the input.
  ~TwpkAudioRecorder_Wave() override;

  TwpkAudioRecorderWave_Options& WaveOptions() { return FWaveOptions; }
  void SetWaveOptions(const TwpkAudioRecorderWave_Options& aValue) { FWaveOptions.Assign(aValue); }

  TwpkAudioRecorderWaveState State() const { return FState; }
  // True between Start and Stop.
  bool Started() const;
  // Loudness (0..100, as TwpkUtteranceCutter::Level) of the latest capture
  // read, for a level meter; 0 while not recording.  Any thread.
  int32_t Level() const { return FLevel.load(); }

  // Input selection, used when the input is next opened.  An empty InputFile
  // means WPK_AUDIO_INPUT, else the device InputDevice.  A factory, when set,
  // replaces all of them.
  std::string InputFile() const;
  void SetInputFile(const std::string& aFileName);
  // Capture device by name (see wpkCaptureDevices); "" = the default input
  // device.  A device that is not present falls back to the default one,
  // reported once through OnError.  While a device is open, a changed name
  // takes effect between utterances.
  std::string InputDevice() const;
  void SetInputDevice(const std::string& aDeviceName);
  TwpkWaveInPace InputPace() const { return FInputPace; }
  void SetInputPace(TwpkWaveInPace aValue) { FInputPace = aValue; }
  void SetWaveInFactory(TwpkWaveInFactory aFactory);

protected:
  // Raises OnStart, then starts the worker timer; ignored while started.
  void DoStartRecording() override;
  // Raises OnStop, frees the timer (waiting for a running tick) and pauses the
  // input.  The input stays open and the kept utterance is continued by the
  // next Start.
  void DoStopRecording() override;

  // Opens the input for the configured format; on failure stays in
  // arwsInitialize (retried at the next tick) and reports through OnError
  // once per failure streak.
  virtual void DoOpenWaveIn();
  // Records one block (more when the input already holds further whole
  // blocks, up to a second of audio per tick), classifies it and delivers:
  // a complete utterance, or in streaming mode the block's chunks.  A block
  // interrupted by Stop is completed after the next Start.
  virtual void DoRecordBlock();
  // Writes the kept audio as a WAV file and hands it to OnAudio; the stream
  // and the kept audio are released afterwards, also when the handler raises.
  virtual void DoDeliverAudio();
  // The timer's tick (worker thread).
  virtual void DoRecorderTick();
  // Streaming: raises OnAudioChunk for each chunk, then OnUtteranceEnd when
  // the step ends the utterance.  A handler's exception does not cut the
  // step short; the first one is raised again afterwards.
  virtual void DoDeliverStep(const TwpkStreamStep& aStep);

private:
  TwpkWaveFormat ConfiguredFormat() const;  // EwpkRangeError for impossible values
  void CloseWaveIn();
  void ReportError(const std::string& aError);
  // Reads the block being assembled to its end in pieces of at most
  // kCaptureReadMs; false when Stop came first or the input failed.
  bool CaptureBlock(int64_t aBlockBytes);
  void ProcessBlock(int64_t aCount);
  // The input failed: close it, drop the utterance (ending a streamed one)
  // and open the input again at the next tick.
  void InputFailed(const std::string& aError);
  bool UtteranceInProgress() const;
  bool BlockPending() const { return FBlockFill > 0 || FBlockReadMs > 0; }

  std::atomic<TwpkAudioRecorderWaveState> FState{arwsInitialize};
  std::unique_ptr<TwpkTimer> FTimer;
  std::unique_ptr<TwpkWaveIn> FWaveIn;
  TwpkWaveFormat FWaveFormat;      // format of the open input
  TwpkUtteranceCutter FCutter;     // kept audio, silence count
  TwpkUtteranceStreamer FStreamer{kPreRollMs / kStreamBlockMs};  // streaming mode
  bool FStreamingActive = false;   // the mode of the current utterance
  TBytes FTempBuffer;              // one block
  int32_t FBlockMs = 0;            // length of the block being assembled
  int32_t FBlockReadMs = 0;        // of it asked from the input so far
  int64_t FBlockFill = 0;          // bytes of it captured so far
  std::atomic<bool> FErrorReported{false};  // an error of the current failure streak was reported
  std::atomic<bool> FStopRequested{false};  // Stop or destruction: leave the tick
  std::atomic<int32_t> FLevel{0};
  bool FOpenedDevice = false;      // the open input is a device ...
  std::string FOpenedDeviceName;   // ... selected by this name
  std::string FNoticeReported;     // open notice reported in the current streak
  TwpkAudioRecorderWave_Options FWaveOptions;

  mutable std::mutex FInputMutex;  // guards the input selection
  std::string FInputFile;
  std::string FInputDevice;
  std::atomic<TwpkWaveInPace> FInputPace{wipDefault};
  TwpkWaveInFactory FWaveInFactory;
};

// The variant placed on the main window.
class TwpkAudioRecorderWave : public TwpkAudioRecorder_Wave {};

}  // namespace wpk
