#include "audio_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace wpk::test {

int16_t SampleForLevel(int aLevel) { return int16_t(std::lround(aLevel * 32767.0 / 100.0)); }

void AppendSilence(TSamples& S, int aMs, int aRate) { S.insert(S.end(), size_t(aRate) * aMs / 1000, 0); }

void AppendTone(TSamples& S, int aMs, int aAmplitude, int aFrequency, int aRate) {
  const size_t n = size_t(aRate) * aMs / 1000;
  for (size_t i = 0; i < n; ++i)
    S.push_back(int16_t(std::lround(aAmplitude * std::sin(2 * M_PI * aFrequency * double(i) / aRate))));
}

TBytes ToBytes(const TSamples& S) {
  TBytes b(S.size() * 2);
  for (size_t i = 0; i < S.size(); ++i) {
    b[2 * i] = uint8_t(uint16_t(S[i]));
    b[2 * i + 1] = uint8_t(uint16_t(S[i]) >> 8);
  }
  return b;
}

TSamples ToSamples(const uint8_t* aData, int64_t aCount) {
  TSamples s(size_t(aCount / 2));
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(uint16_t(aData[2 * i] | (aData[2 * i + 1] << 8)));
  return s;
}

void WriteFile(const std::string& aPath, const TBytes& aBytes) {
  std::ofstream f(aPath, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(aBytes.data()), std::streamsize(aBytes.size()));
  ASSERT_TRUE(f.good()) << "cannot write " << aPath;
}

TBytes ReadFile(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteWav(const std::string& aPath, const TSamples& S, const TwpkWaveFormat& aFormat) {
  TBytes data = ToBytes(S);
  TBytes file = wpkWaveHeader(aFormat, uint32_t(data.size()));
  file.insert(file.end(), data.begin(), data.end());
  WriteFile(aPath, file);
}

TTempDir::TTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "wpk-audio-XXXXXX").string();
  FPath = mkdtemp(tmpl.data()) ? tmpl : std::string();
  EXPECT_FALSE(FPath.empty()) << "cannot create a temporary folder";
}

TTempDir::~TTempDir() {
  std::error_code ec;
  if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
}

bool HasTool(const std::string& aName) { return RunShell("command -v " + aName + " >/dev/null 2>&1") == 0; }

int RunShell(const std::string& aCommand) {
  const int rc = std::system(aCommand.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool WaitUntil(const std::function<bool()>& aDone, int aTimeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  while (!aDone()) {
    if (std::chrono::steady_clock::now() > end) return aDone();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ------------------------------------------------------------ fake input

namespace {

class TFakeWaveIn : public TwpkWaveIn {
public:
  explicit TFakeWaveIn(std::shared_ptr<TFakeInput> aState) : FState(std::move(aState)) { ++FState->Alive; }
  ~TFakeWaveIn() override {
    if (FState->InRead) FState->DestroyedDuringRead = true;
    --FState->Alive;
  }

  void Open(const TwpkWaveFormat& aFormat) override {
    std::lock_guard<std::mutex> lock(FState->Mutex);
    ++FState->Opens;
    FState->Log.push_back("open");
    if (!FState->OpenFailures.empty()) {
      std::string e = FState->OpenFailures.front();
      FState->OpenFailures.pop_front();
      throw EwpkAudioError(e);
    }
    FState->OpenedFormat = aFormat;
    FNotice = FState->Notice;
    FOpen = true;
  }

  int64_t ReadBlock(void* aBuffer, int64_t aSize, int32_t aMilliseconds) override {
    FState->InRead = true;
    struct TDone {
      TFakeInput* S;
      ~TDone() { S->InRead = false; }
    } done{FState.get()};
    if (FState->ReadDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(FState->ReadDelayMs));
    std::lock_guard<std::mutex> lock(FState->Mutex);
    if (!FState->ReadFailures.empty()) {
      std::string e = FState->ReadFailures.front();
      FState->ReadFailures.pop_front();
      throw EwpkAudioError(e);
    }
    const int64_t asked = std::min(FState->OpenedFormat.BytesForMs(aMilliseconds), aSize);
    auto* out = static_cast<uint8_t*>(aBuffer);
    // Whatever lies beyond the captured part is loud garbage.
    std::fill(out, out + aSize, uint8_t(0x7F));
    TBytes block;
    if (!FState->Blocks.empty()) {
      block = std::move(FState->Blocks.front());
      FState->Blocks.pop_front();
    } else if (FState->EndlessIsSilence) {
      block.assign(size_t(asked), 0);
    } else {
      block = FState->Endless;
    }
    const int64_t n = std::min<int64_t>(int64_t(block.size()), asked);
    std::copy(block.begin(), block.begin() + n, out);
    ++FState->Reads;
    FState->Log.push_back("read");
    return n;
  }

  void Pause() override {
    std::lock_guard<std::mutex> lock(FState->Mutex);
    ++FState->Pauses;
    FState->Log.push_back("pause");
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(FState->Mutex);
    if (!FOpen) return;
    FOpen = false;
    ++FState->Closes;
    FState->Log.push_back("close");
  }

  bool IsOpen() const override { return FOpen; }
  std::string Name() const override { return "fake input"; }
  std::string OpenNotice() const override { return FNotice; }

private:
  std::shared_ptr<TFakeInput> FState;
  std::string FNotice;
  bool FOpen = false;
};

}  // namespace

TwpkWaveInFactory FakeFactory(std::shared_ptr<TFakeInput> aState) {
  return [aState] { return std::unique_ptr<TwpkWaveIn>(new TFakeWaveIn(aState)); };
}

std::vector<std::string> TFakeInput::LogCopy() {
  std::lock_guard<std::mutex> lock(Mutex);
  return Log;
}

// -------------------------------------------------------- event collector

void TRecorderEvents::Attach(TwpkAudioRecorderStreaming& R) {
  R.OnStart = [this](TwpkAudioRecorder_Base*) {
    std::lock_guard<std::mutex> lock(Mutex);
    ++Starts;
    StartThread = std::this_thread::get_id();
  };
  R.OnStop = [this](TwpkAudioRecorder_Base*) {
    std::lock_guard<std::mutex> lock(Mutex);
    ++Stops;
    StopThread = std::this_thread::get_id();
  };
  R.OnAudio = [this](TwpkAudioRecorder_Base*, TwpkStream& aStream) {
    aStream.SetPosition(0);
    TBytes b = aStream.ReadBytes(aStream.Size());
    std::lock_guard<std::mutex> lock(Mutex);
    Audio.push_back(std::move(b));
    AudioThreads.push_back(std::this_thread::get_id());
    Changed.notify_all();
  };
  R.OnAudioChunk = [this](TwpkAudioRecorder_Base*, const TBytes& aPCM) {
    std::lock_guard<std::mutex> lock(Mutex);
    Chunks.push_back(aPCM);
    StreamThreads.push_back(std::this_thread::get_id());
    Changed.notify_all();
  };
  R.OnUtteranceEnd = [this](TwpkAudioRecorder_Base*) {
    std::lock_guard<std::mutex> lock(Mutex);
    Ends.push_back(Chunks.size());
    StreamThreads.push_back(std::this_thread::get_id());
    Changed.notify_all();
  };
  R.OnError = [this](TwpkAudioRecorder_Base*, const std::string& aError) {
    std::lock_guard<std::mutex> lock(Mutex);
    Errors.push_back(aError);
    ErrorThreads.push_back(std::this_thread::get_id());
    Changed.notify_all();
  };
}

bool TRecorderEvents::WaitAudio(size_t aCount, int aTimeoutMs) {
  std::unique_lock<std::mutex> lock(Mutex);
  return Changed.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), [&] { return Audio.size() >= aCount; });
}

bool TRecorderEvents::WaitErrors(size_t aCount, int aTimeoutMs) {
  std::unique_lock<std::mutex> lock(Mutex);
  return Changed.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), [&] { return Errors.size() >= aCount; });
}

bool TRecorderEvents::WaitEnds(size_t aCount, int aTimeoutMs) {
  std::unique_lock<std::mutex> lock(Mutex);
  return Changed.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), [&] { return Ends.size() >= aCount; });
}

bool TRecorderEvents::WaitChunks(size_t aCount, int aTimeoutMs) {
  std::unique_lock<std::mutex> lock(Mutex);
  return Changed.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), [&] { return Chunks.size() >= aCount; });
}

size_t TRecorderEvents::ChunkCount() {
  std::lock_guard<std::mutex> lock(Mutex);
  return Chunks.size();
}

size_t TRecorderEvents::AudioCount() {
  std::lock_guard<std::mutex> lock(Mutex);
  return Audio.size();
}

std::vector<std::string> TRecorderEvents::ErrorsCopy() {
  std::lock_guard<std::mutex> lock(Mutex);
  return Errors;
}

TWavImage ParseDelivered(const TBytes& aBytes) {
  TWavImage w;
  EXPECT_GE(aBytes.size(), size_t(kWaveHeaderSize));
  if (aBytes.size() < size_t(kWaveHeaderSize)) return w;
  w.RiffSize = uint32_t(aBytes[4]) | (uint32_t(aBytes[5]) << 8) | (uint32_t(aBytes[6]) << 16) |
               (uint32_t(aBytes[7]) << 24);
  try {
    w.Info = wpkParseWave(aBytes.data(), int64_t(aBytes.size()), "delivered audio");
  } catch (const std::exception& E) {
    ADD_FAILURE() << E.what();
    return w;
  }
  EXPECT_EQ(w.Info.DataOffset, kWaveHeaderSize);
  w.Data.assign(aBytes.begin() + w.Info.DataOffset, aBytes.begin() + w.Info.DataOffset + w.Info.DataSize);
  return w;
}

}  // namespace wpk::test
