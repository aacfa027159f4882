// Capture from a WAV file, paced like a device or as fast as it is read.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "audio/wave_in.h"

namespace wpk {

namespace {

class TwpkWaveInFile : public TwpkWaveIn {
public:
  TwpkWaveInFile(const std::string& aFileName, TwpkWaveInPace aPace)
      : FFileName(aFileName), FPace(aPace == wipDefault ? wpkWaveInPaceFromEnvironment() : aPace) {}

  void Open(const TwpkWaveFormat& aFormat) override {
    Close();
    auto reader = std::make_unique<TwpkWaveFileReader>(FFileName);
    if (!(reader->Format() == aFormat))
      throw EwpkAudioError(FFileName + ": the file holds " + reader->Format().Text() +
                           ", the recorder asks for " + aFormat.Text());
    FReader = std::move(reader);
    FFormat = aFormat;
    FClockRunning = false;
  }

  int64_t ReadBlock(void* aBuffer, int64_t aSize, int32_t aMilliseconds) override {
    if (!FReader) throw EwpkAudioError(FFileName + ": the input is not open");
    const int64_t align = FFormat.BlockAlign();
    int64_t want = std::min(FFormat.BytesForMs(std::max(aMilliseconds, 0)), aSize);
    want -= want % align;
    auto* out = static_cast<uint8_t*>(aBuffer);
    int64_t got = 0;
    while (got < want) {
      const int64_t n = FReader->Read(out + got, want - got);
      if (n <= 0) break;
      got += n;
    }
    std::memset(out + got, 0, size_t(want - got));  // after the end: silence
    if (FPace == wipRealtime) Pace(want / align);
    return want;
  }

  // Fast: everything, at once.  Realtime: the audio the clock has run past
  // and that was not handed out yet.
  int64_t ReadableBytes() override {
    if (!FReader) return 0;
    if (FPace != wipRealtime) return std::numeric_limits<int64_t>::max();
    if (!FClockRunning) return 0;
    using clock = std::chrono::steady_clock;
    const int64_t elapsedUs =
        std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - FClockStart).count();
    const int64_t due = elapsedUs * int64_t(FFormat.SampleRate) / 1000000;
    return std::max<int64_t>(due - FFramesSinceStart, 0) * FFormat.BlockAlign();
  }

  void Pause() override { FClockRunning = false; }
  void Close() override { FReader.reset(); }
  bool IsOpen() const override { return FReader != nullptr; }
  std::string Name() const override { return FFileName; }

private:
  // Waits until the wall clock has caught up with the audio handed out since
  // the clock (re)started, so the pace does not drift.
  void Pace(int64_t aFrames) {
    using clock = std::chrono::steady_clock;
    if (!FClockRunning) {
      FClockStart = clock::now();
      FFramesSinceStart = 0;
      FClockRunning = true;
    }
    FFramesSinceStart += aFrames;
    const auto due = FClockStart + std::chrono::microseconds(FFramesSinceStart * 1000000 /
                                                             std::max<uint32_t>(FFormat.SampleRate, 1));
    std::this_thread::sleep_until(due);
  }

  std::string FFileName;
  TwpkWaveInPace FPace;
  std::unique_ptr<TwpkWaveFileReader> FReader;
  TwpkWaveFormat FFormat;
  bool FClockRunning = false;
  std::chrono::steady_clock::time_point FClockStart;
  int64_t FFramesSinceStart = 0;
};

}  // namespace

std::unique_ptr<TwpkWaveIn> wpkCreateWaveInFile(const std::string& aFileName, TwpkWaveInPace aPace) {
  return std::make_unique<TwpkWaveInFile>(aFileName, aPace);
}

}  // namespace wpk
