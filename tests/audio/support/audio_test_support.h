// Shared helpers of the audio tests: PCM and WAV fixtures, temporary folders,
// a scripted capture input and a collector for the recorder's events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_recorder_wave.h"
#include "audio/wav_file.h"
#include "audio/wave_in.h"

namespace wpk::test {

using TSamples = std::vector<int16_t>;

// Sample value whose constant block has exactly this level.
int16_t SampleForLevel(int aLevel);
void AppendSilence(TSamples& S, int aMs, int aRate = 24000);
void AppendTone(TSamples& S, int aMs, int aAmplitude, int aFrequency = 440, int aRate = 24000);
TBytes ToBytes(const TSamples& S);
TSamples ToSamples(const uint8_t* aData, int64_t aCount);
void WriteFile(const std::string& aPath, const TBytes& aBytes);
TBytes ReadFile(const std::string& aPath);
void WriteWav(const std::string& aPath, const TSamples& S, const TwpkWaveFormat& aFormat = {});

// A fresh folder under the system temp folder, removed with its content.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& aName) const { return FPath + "/" + aName; }

private:
  std::string FPath;
};

bool HasTool(const std::string& aName);
// Runs a shell command, returns its exit status.
int RunShell(const std::string& aCommand);

// Waits until aDone() is true or aTimeoutMs passed; true when done.
bool WaitUntil(const std::function<bool()>& aDone, int aTimeoutMs);

// Scripted capture input shared between the test and the inputs the
// recorder creates through the factory.
struct TFakeInput {
  std::mutex Mutex;
  std::deque<TBytes> Blocks;       // returned in order; each is the captured part
  TBytes Endless;                  // returned (cut to the request) when Blocks is empty
  bool EndlessIsSilence = true;    // zero block of the asked size instead of Endless
  std::deque<std::string> OpenFailures;  // Open raises these, one per call
  std::deque<std::string> ReadFailures;  // ReadBlock raises these, one per call
  int ReadDelayMs = 0;
  std::string Notice;              // OpenNotice of the inputs opened from now on
  std::vector<std::string> Log;    // "open", "read", "pause", "close"
  std::atomic<int> Opens{0}, Reads{0}, Pauses{0}, Closes{0}, Alive{0};
  std::atomic<bool> InRead{false};
  std::atomic<bool> DestroyedDuringRead{false};
  TwpkWaveFormat OpenedFormat;

  std::vector<std::string> LogCopy();
};
// Each call creates an input playing the shared script.
TwpkWaveInFactory FakeFactory(std::shared_ptr<TFakeInput> aState);

// Collects the recorder's deliveries and errors.
struct TRecorderEvents {
  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<TBytes> Audio;
  std::vector<std::string> Errors;
  std::vector<std::thread::id> AudioThreads, ErrorThreads;
  // Streaming: the chunks, and per utterance end the number of chunks before it.
  std::vector<TBytes> Chunks;
  std::vector<size_t> Ends;
  std::vector<std::thread::id> StreamThreads;
  int Starts = 0, Stops = 0;
  std::thread::id StartThread, StopThread;

  void Attach(TwpkAudioRecorderStreaming& R);
  bool WaitAudio(size_t aCount, int aTimeoutMs);
  bool WaitErrors(size_t aCount, int aTimeoutMs);
  bool WaitEnds(size_t aCount, int aTimeoutMs);
  bool WaitChunks(size_t aCount, int aTimeoutMs);
  size_t AudioCount();
  size_t ChunkCount();
  std::vector<std::string> ErrorsCopy();
};

// Fields of a delivered WAV file; FAILs the test when it is not one.
struct TWavImage {
  TwpkWaveInfo Info;
  uint32_t RiffSize = 0;
  TBytes Data;
};
TWavImage ParseDelivered(const TBytes& aBytes);

// Counts the blocks read through another input; passes everything on.
class TCountingWaveIn : public TwpkWaveInWrapper {
public:
  TCountingWaveIn(std::unique_ptr<TwpkWaveIn> aInner, std::atomic<int>& aReads)
      : TwpkWaveInWrapper(std::move(aInner)), FReads(aReads) {}
  int64_t ReadBlock(void* aBuffer, int64_t aSize, int32_t aMs) override {
    const int64_t n = FInner->ReadBlock(aBuffer, aSize, aMs);
    ++FReads;
    return n;
  }

private:
  std::atomic<int>& FReads;
};

}  // namespace wpk::test
