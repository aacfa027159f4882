// Recorder on the default audio input: records blocks of WaitForAudio ms on a
// worker timer, measures their loudness, keeps blocks from the first loud one
// on and delivers the kept audio as one WAV file (44-byte header plus PCM)
// through OnAudio once StopAfter ms of quiet followed, or when the utterance
// reaches kMaxUtteranceMs.
//
// The input is the default device unless a WAV file is named: SetInputFile
// (or SetWaveInFactory) in code, or the environment variable WPK_AUDIO_INPUT
// (pace: SetInputPace / WPK_AUDIO_INPUT_PACE = realtime | fast); see wave_in.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio/audio_recorder.h"
#include "audio/utterance_cutter.h"
#include "audio/wave_in.h"

namespace wpk {

class TwpkTimer;

enum TwpkAudioRecorderWaveState : uint8_t {
  arwsInitialize,  // the input is to be opened at the next tick
  arwsRunning,     // blocks are being recorded
  arwsStop         // the next tick stops the recorder
};

// Recording options.  Read by the worker: WaitForAudio, LevelMin and
// StopAfter at every tick, the format when the input is (re)opened.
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

  TwpkAudioRecorder_Wave();
  // Stops the timer (waiting for a running tick) and closes the input.
  ~TwpkAudioRecorder_Wave() override;

  TwpkAudioRecorderWave_Options& WaveOptions() { return FWaveOptions; }
  void SetWaveOptions(const TwpkAudioRecorderWave_Options& aValue) { FWaveOptions.Assign(aValue); }

  TwpkAudioRecorderWaveState State() const { return FState; }
  // True between Start and Stop.
  bool Started() const;

  // Input selection, used when the input is next opened.  An empty InputFile
  // means WPK_AUDIO_INPUT, else the default device.  A factory, when set,
  // replaces both.
  std::string InputFile() const;
  void SetInputFile(const std::string& aFileName);
  int32_t Level() const { return 0; }
  std::string InputDevice() const { return std::string(); }
  void SetInputDevice(const std::string&) {}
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
  // Records one block, classifies it and delivers a complete utterance.
  virtual void DoRecordBlock();
  // Writes the kept audio as a WAV file and hands it to OnAudio; the stream
  // and the kept audio are released afterwards, also when the handler raises.
  virtual void DoDeliverAudio();
  // The timer's tick (worker thread).
  virtual void DoRecorderTick();

private:
  TwpkWaveFormat ConfiguredFormat() const;  // EwpkRangeError for impossible values
  void CloseWaveIn();
  void ReportError(const std::string& aError);

  std::atomic<TwpkAudioRecorderWaveState> FState{arwsInitialize};
  std::unique_ptr<TwpkTimer> FTimer;
  std::unique_ptr<TwpkWaveIn> FWaveIn;
  TwpkWaveFormat FWaveFormat;      // format of the open input
  TwpkUtteranceCutter FCutter;     // kept audio, silence count
  TBytes FTempBuffer;              // one block
  std::atomic<bool> FErrorReported{false};  // an error of the current failure streak was reported
  TwpkAudioRecorderWave_Options FWaveOptions;

  mutable std::mutex FInputMutex;  // guards the input selection
  std::string FInputFile;
  std::atomic<TwpkWaveInPace> FInputPace{wipDefault};
  TwpkWaveInFactory FWaveInFactory;
};

// The variant placed on the main window.
class TwpkAudioRecorderWave : public TwpkAudioRecorder_Wave {};

}  // namespace wpk
