// Capture from a WAV file: block sizes, silence after the end, pacing, format
// checks and the choice of input through the environment.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "audio/wave_in.h"
#include "support/audio_test_support.h"

using namespace wpk;
using namespace wpk::test;
using Clock = std::chrono::steady_clock;

namespace {

long long MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Restores an environment variable at the end of a test.
class TEnvVar {
public:
  TEnvVar(const char* aName, const char* aValue) : FName(aName) {
    if (const char* old = std::getenv(aName)) FOld = old, FHadOld = true;
    if (aValue) setenv(aName, aValue, 1); else unsetenv(aName);
  }
  ~TEnvVar() {
    if (FHadOld) setenv(FName.c_str(), FOld.c_str(), 1); else unsetenv(FName.c_str());
  }

private:
  std::string FName, FOld;
  bool FHadOld = false;
};

}  // namespace

TEST(WaveInFile, BlocksThenSilenceAfterTheEnd) {
  TTempDir dir;
  TSamples s;
  AppendTone(s, 150, 8000);  // 3600 samples
  WriteWav(dir.File("t.wav"), s);
  auto in = wpkCreateWaveInFile(dir.File("t.wav"), wipFast);
  in->Open(TwpkWaveFormat{});
  EXPECT_TRUE(in->IsOpen());
  EXPECT_EQ(in->Name(), dir.File("t.wav"));
  TBytes buf(48000, 0xAA);
  TBytes all;
  for (int i = 0; i < 3; ++i) {
    // 100 ms = 2400 samples = 4800 bytes, whatever the buffer holds beyond.
    ASSERT_EQ(in->ReadBlock(buf.data(), int64_t(buf.size()), 100), 4800);
    all.insert(all.end(), buf.begin(), buf.begin() + 4800);
  }
  TBytes expected = ToBytes(s);
  expected.resize(3 * 4800, 0);  // the file ends after 150 ms: then zeros
  EXPECT_EQ(all, expected);
  EXPECT_EQ(buf[4800], 0xAA) << "nothing written beyond the block";
  // The block is limited by the buffer, in whole frames.
  EXPECT_EQ(in->ReadBlock(buf.data(), 1001, 1000), 1000);
  EXPECT_EQ(in->ReadBlock(buf.data(), int64_t(buf.size()), 0), 0);
  in->Close();
  EXPECT_FALSE(in->IsOpen());
  EXPECT_THROW(in->ReadBlock(buf.data(), int64_t(buf.size()), 100), EwpkAudioError);
}

TEST(WaveInFile, RealtimePaceFollowsTheWallClock) {
  TTempDir dir;
  TSamples s;
  AppendSilence(s, 1000);
  WriteWav(dir.File("s.wav"), s);
  auto in = wpkCreateWaveInFile(dir.File("s.wav"), wipRealtime);
  in->Open(TwpkWaveFormat{});
  TBytes buf(48000);
  auto t0 = Clock::now();
  for (int i = 0; i < 5; ++i) in->ReadBlock(buf.data(), int64_t(buf.size()), 60);
  EXPECT_GE(MsSince(t0), 295) << "five blocks of 60 ms take at least 300 ms";
  // After a pause the clock starts again: the next block is not handed out
  // at once to catch up, it takes its own time.
  in->Pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // time passing while paused
  t0 = Clock::now();
  in->ReadBlock(buf.data(), int64_t(buf.size()), 100);
  EXPECT_GE(MsSince(t0), 95);
}

TEST(WaveInFile, FastPaceDoesNotWait) {
  TTempDir dir;
  TSamples s;
  AppendSilence(s, 100);
  WriteWav(dir.File("s.wav"), s);
  auto in = wpkCreateWaveInFile(dir.File("s.wav"), wipFast);
  in->Open(TwpkWaveFormat{});
  TBytes buf(48000);
  auto t0 = Clock::now();
  for (int i = 0; i < 30; ++i) ASSERT_EQ(in->ReadBlock(buf.data(), int64_t(buf.size()), 1000), 48000);
  EXPECT_LT(MsSince(t0), 10000) << "30 s of audio must not be paced in fast mode";
}

TEST(WaveInFile, OpenErrorsNameTheFile) {
  TTempDir dir;
  TSamples s;
  AppendSilence(s, 100, 16000);
  TwpkWaveFormat f16;
  f16.SampleRate = 16000;
  WriteWav(dir.File("16k.wav"), s, f16);
  struct {
    std::string File, What;
  } cases[] = {
      {dir.File("missing.wav"), "cannot open"},
      {dir.File("16k.wav"), "the file holds 16000 Hz, 1 channel, 16 bits, the recorder asks for 24000 Hz"},
  };
  for (const auto& c : cases) {
    auto in = wpkCreateWaveInFile(c.File, wipFast);
    try {
      in->Open(TwpkWaveFormat{});
      ADD_FAILURE() << "opened " << c.File;
    } catch (const EwpkAudioError& E) {
      EXPECT_NE(std::string(E.what()).find(c.File), std::string::npos) << E.what();
      EXPECT_NE(std::string(E.what()).find(c.What), std::string::npos) << E.what();
    }
    EXPECT_FALSE(in->IsOpen());
  }
}

TEST(WaveInFactory, EnvironmentChoosesTheFileAndPace) {
  TTempDir dir;
  TSamples s;
  AppendSilence(s, 100);
  WriteWav(dir.File("env.wav"), s);
  {
    TEnvVar input("WPK_AUDIO_INPUT", dir.File("env.wav").c_str());
    TEnvVar pace("WPK_AUDIO_INPUT_PACE", "FAST");
    EXPECT_EQ(wpkWaveInFileFromEnvironment(), dir.File("env.wav"));
    EXPECT_EQ(wpkWaveInPaceFromEnvironment(), wipFast);
    auto in = wpkCreateWaveIn();
    EXPECT_EQ(in->Name(), dir.File("env.wav"));
    in->Open(TwpkWaveFormat{});
    TBytes buf(48000);
    auto t0 = Clock::now();
    for (int i = 0; i < 20; ++i) in->ReadBlock(buf.data(), int64_t(buf.size()), 1000);
    EXPECT_LT(MsSince(t0), 10000) << "WPK_AUDIO_INPUT_PACE=fast is not applied";
    // A file named in code wins over the environment.
    EXPECT_EQ(wpkCreateWaveIn(dir.File("other.wav"))->Name(), dir.File("other.wav"));
  }
  {
    TEnvVar input("WPK_AUDIO_INPUT", nullptr);
    TEnvVar pace("WPK_AUDIO_INPUT_PACE", nullptr);
    EXPECT_EQ(wpkWaveInPaceFromEnvironment(), wipRealtime);
    EXPECT_EQ(wpkWaveInFileFromEnvironment(), "");
    // Without a file the default device is chosen (not opened here).
    EXPECT_NE(wpkCreateWaveIn()->Name().find("default audio input"), std::string::npos);
  }
}
