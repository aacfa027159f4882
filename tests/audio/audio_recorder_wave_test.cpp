// The wave recorder end to end: WAV file input in fast pace (speech and tone
// bursts), and a scripted input for the lifecycle, error and cutting rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "audio/audio_recorder_wave.h"
#include "support/audio_test_support.h"

using namespace wpk;
using namespace wpk::test;

namespace {

constexpr int kWait = 10000;  // ms: generous bound for anything the worker does

struct TFileRun {
  std::vector<TBytes> Audio;
};

// Plays aInput through a recorder reading a WAV file in fast pace until
// aExtraBlocks blocks past the end of the file were read.
TFileRun RecordFile(const TSamples& aInput, int aWaitForAudio, int aStopAfter, int aExtraBlocks = 3) {
  TTempDir dir;
  WriteWav(dir.File("in.wav"), aInput);
  std::atomic<int> reads{0};
  TRecorderEvents ev;
  TFileRun run;
  {
    TwpkAudioRecorderWave rec;
    ev.Attach(rec);
    rec.WaveOptions().SetWaitForAudio(aWaitForAudio);
    rec.WaveOptions().SetStopAfter(aStopAfter);
    const std::string file = dir.File("in.wav");
    rec.SetWaveInFactory([&reads, file] {
      return std::unique_ptr<TwpkWaveIn>(new TCountingWaveIn(wpkCreateWaveInFile(file, wipFast), reads));
    });
    rec.Start();
    // The recorder reads a block in pieces of at most kCaptureReadMs.
    const int piecesPerBlock =
        (aWaitForAudio + TwpkAudioRecorder_Wave::kCaptureReadMs - 1) / TwpkAudioRecorder_Wave::kCaptureReadMs;
    const int blocks = int(aInput.size() / (24 * aWaitForAudio)) + 1 + aExtraBlocks;
    EXPECT_TRUE(WaitUntil([&] { return reads >= blocks * piecesPerBlock; }, kWait))
        << "only " << reads << " reads of " << blocks << " blocks";
    rec.Stop();
  }
  std::lock_guard<std::mutex> lock(ev.Mutex);
  EXPECT_TRUE(ev.Errors.empty()) << ev.Errors.front();
  for (auto id : ev.AudioThreads) EXPECT_NE(id, std::this_thread::get_id()) << "OnAudio on the caller's thread";
  run.Audio = ev.Audio;
  return run;
}

void ExpectDefaultHeader(const TBytes& aWav, uint32_t aDataSize) {
  ASSERT_EQ(aWav.size(), size_t(44 + aDataSize));
  auto u32 = [&](size_t at) {
    return uint32_t(aWav[at]) | (uint32_t(aWav[at + 1]) << 8) | (uint32_t(aWav[at + 2]) << 16) |
           (uint32_t(aWav[at + 3]) << 24);
  };
  auto u16 = [&](size_t at) { return uint32_t(aWav[at] | (aWav[at + 1] << 8)); };
  auto tag = [&](size_t at) { return std::string(reinterpret_cast<const char*>(&aWav[at]), 4); };
  EXPECT_EQ(tag(0), "RIFF");
  EXPECT_EQ(u32(4), aDataSize + 36);
  EXPECT_EQ(tag(8), "WAVE");
  EXPECT_EQ(tag(12), "fmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);
  EXPECT_EQ(u16(22), 1u);
  EXPECT_EQ(u32(24), 24000u);
  EXPECT_EQ(u32(28), 48000u);
  EXPECT_EQ(u16(32), 2u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(tag(36), "data");
  EXPECT_EQ(u32(40), aDataSize);
}

// First and last sample index whose magnitude exceeds aThreshold (-1 if none).
std::pair<long, long> LoudRange(const TSamples& S, int aThreshold) {
  long first = -1, last = -1;
  for (size_t i = 0; i < S.size(); ++i)
    if (std::abs(int(S[i])) > aThreshold) {
      if (first < 0) first = long(i);
      last = long(i);
    }
  return {first, last};
}

TBytes Block(int aLevel, int aBytes) { return ToBytes(TSamples(size_t(aBytes / 2), SampleForLevel(aLevel))); }

}  // namespace

// ---------------------------------------------------------- file input

TEST(AudioRecorderWaveFile, SpeechBetweenSilencesIsOneUtterance) {
  if (!HasTool("flite") || !HasTool("sox")) GTEST_SKIP() << "flite or sox is not installed";
  TTempDir dir;
  ASSERT_EQ(RunShell("flite -voice rms -t 'hello world this is a test' -o " + dir.File("s16.wav") +
                " >/dev/null 2>&1"), 0);
  ASSERT_EQ(RunShell("sox " + dir.File("s16.wav") + " -r 24000 -c 1 -b 16 " + dir.File("s24.wav") +
                " >/dev/null 2>&1"), 0);
  TwpkWaveFileReader speechFile(dir.File("s24.wav"));
  ASSERT_EQ(speechFile.Format(), TwpkWaveFormat{});
  TBytes speechBytes(size_t(speechFile.DataSize()));
  ASSERT_EQ(speechFile.Read(speechBytes.data(), int64_t(speechBytes.size())), int64_t(speechBytes.size()));

  TSamples input;
  AppendSilence(input, 2000);
  TSamples speech = ToSamples(speechBytes.data(), int64_t(speechBytes.size()));
  input.insert(input.end(), speech.begin(), speech.end());
  AppendSilence(input, 2000);

  TFileRun run = RecordFile(input, 1000, 1000);  // default block and silence
  ASSERT_EQ(run.Audio.size(), 1u) << "exactly one utterance";
  TWavImage wav = ParseDelivered(run.Audio[0]);
  ExpectDefaultHeader(run.Audio[0], uint32_t(wav.Data.size()));
  ASSERT_EQ(wav.Data.size() % 48000, 0u) << "whole one-second blocks";
  ASSERT_GE(wav.Data.size(), 3u * 48000u) << "the speech and one quiet block";

  // The utterance is the input from the first loud block on, without gaps:
  // the two seconds of leading silence are not in it.
  TBytes inputBytes = ToBytes(input);
  ASSERT_LE(96000 + wav.Data.size(), inputBytes.size());
  EXPECT_TRUE(std::equal(wav.Data.begin(), wav.Data.end(), inputBytes.begin() + 96000))
      << "delivered audio is not the input from 2 s on";
  // All the speech lies inside the delivered part.
  auto [first, last] = LoudRange(input, 300);
  ASSERT_GE(first, 48000L);
  EXPECT_GE(first, 48000L) << "speech starts before the third block";
  EXPECT_LT(last, 48000L + long(wav.Data.size() / 2)) << "speech cut off";
  // The delivered file ends with a quiet block.
  TSamples tail = ToSamples(wav.Data.data() + wav.Data.size() - 48000, 48000);
  EXPECT_LE(TwpkUtteranceCutter::Level(wav.Data.data() + wav.Data.size() - 48000, 48000), 1);
  EXPECT_EQ(LoudRange(tail, 300).first, -1);
}

TEST(AudioRecorderWaveFile, ToneBurstIsCutOnBlockBoundaries) {
  TSamples input;
  AppendSilence(input, 2000);
  AppendTone(input, 1500, 10000);
  AppendSilence(input, 2000);
  // 500 ms blocks, StopAfter 1000: three loud blocks, two quiet ones.
  TFileRun run = RecordFile(input, 500, 1000);
  ASSERT_EQ(run.Audio.size(), 1u);
  ExpectDefaultHeader(run.Audio[0], 5 * 24000);
  TBytes inputBytes = ToBytes(input);
  EXPECT_TRUE(std::equal(run.Audio[0].begin() + 44, run.Audio[0].end(), inputBytes.begin() + 96000));
}

TEST(AudioRecorderWaveFile, ContinuousSoundIsCutAtTheCap) {
  TSamples input;
  AppendTone(input, 17000, 10000);
  AppendSilence(input, 2000);
  TFileRun run = RecordFile(input, 1000, 1000, 2);
  ASSERT_EQ(run.Audio.size(), 2u);
  const uint32_t cap = uint32_t(TwpkAudioRecorder_Wave::kMaxUtteranceMs) * 48;
  ExpectDefaultHeader(run.Audio[0], cap);
  // The rest of the sound (2 s) and one quiet block.
  ExpectDefaultHeader(run.Audio[1], 3 * 48000);
  TBytes inputBytes = ToBytes(input);
  EXPECT_TRUE(std::equal(run.Audio[1].begin() + 44, run.Audio[1].end(), inputBytes.begin() + cap));
}

TEST(AudioRecorderWaveFile, FileNamedInCodeAndFromTheEnvironment) {
  TTempDir dir;
  TSamples input;
  AppendTone(input, 1000, 10000);
  WriteWav(dir.File("in.wav"), input);
  for (bool byEnvironment : {false, true}) {
    SCOPED_TRACE(byEnvironment ? "environment" : "SetInputFile");
    TRecorderEvents ev;
    if (byEnvironment) {
      setenv("WPK_AUDIO_INPUT", dir.File("in.wav").c_str(), 1);
      setenv("WPK_AUDIO_INPUT_PACE", "fast", 1);
    }
    {
      TwpkAudioRecorderWave rec;
      ev.Attach(rec);
      if (!byEnvironment) {
        rec.SetInputFile(dir.File("in.wav"));
        rec.SetInputPace(wipFast);
      }
      EXPECT_EQ(rec.InputFile(), byEnvironment ? "" : dir.File("in.wav"));
      rec.Start();
      EXPECT_TRUE(ev.WaitAudio(1, kWait)) << "nothing delivered";
      rec.Stop();
    }
    unsetenv("WPK_AUDIO_INPUT");
    unsetenv("WPK_AUDIO_INPUT_PACE");
    ASSERT_EQ(ev.AudioCount(), 1u);
    ExpectDefaultHeader(ev.Audio[0], 2 * 48000);
    EXPECT_TRUE(ev.ErrorsCopy().empty());
  }
}

TEST(AudioRecorderWaveFile, BadFilesAreReportedNamingTheFile) {
  TTempDir dir;
  TSamples s;
  AppendTone(s, 1000, 10000, 440, 16000);
  TwpkWaveFormat f16;
  f16.SampleRate = 16000;
  WriteWav(dir.File("16k.wav"), s, f16);
  WriteFile(dir.File("text.wav"), TBytes(100, 'x'));
  struct {
    std::string File, What;
  } cases[] = {
      {dir.File("missing.wav"), "cannot open"},
      {dir.File("text.wav"), "not a RIFF/WAVE PCM file"},
      {dir.File("16k.wav"), "the file holds 16000 Hz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    TRecorderEvents ev;
    TwpkAudioRecorderWave rec;
    ev.Attach(rec);
    rec.SetInputFile(c.File);
    rec.SetInputPace(wipFast);
    rec.Start();
    ASSERT_TRUE(ev.WaitErrors(1, kWait)) << "no error reported";
    rec.Stop();
    auto errors = ev.ErrorsCopy();
    ASSERT_EQ(errors.size(), 1u) << "one report per failure streak";
    EXPECT_NE(errors[0].find(c.File), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.What), std::string::npos) << errors[0];
    EXPECT_EQ(rec.State(), arwsInitialize);
  }
}

TEST(AudioRecorderWaveFile, MissingFileIsRetriedUntilItAppears) {
  TTempDir dir;
  TRecorderEvents ev;
  TwpkAudioRecorderWave rec;
  ev.Attach(rec);
  rec.SetInputFile(dir.File("late.wav"));
  rec.SetInputPace(wipFast);
  rec.Start();
  ASSERT_TRUE(ev.WaitErrors(1, kWait));
  TSamples input;
  AppendTone(input, 1000, 10000);
  WriteWav(dir.File("late.wav"), input);
  EXPECT_TRUE(ev.WaitAudio(1, kWait)) << "the file was not opened after it appeared";
  rec.Stop();
  EXPECT_EQ(ev.ErrorsCopy().size(), 1u);
}

// ----------------------------------------------------- scripted input

class AudioRecorderWave : public ::testing::Test {
protected:
  void SetUp() override {
    Input = std::make_shared<TFakeInput>();
    Recorder = std::make_unique<TwpkAudioRecorderWave>();
    Events.Attach(*Recorder);
    Recorder->SetWaveInFactory(FakeFactory(Input));
    Recorder->WaveOptions().SetWaitForAudio(100);  // 4800-byte blocks
    Recorder->WaveOptions().SetStopAfter(100);
  }
  void Script(std::initializer_list<TBytes> aBlocks) {
    std::lock_guard<std::mutex> lock(Input->Mutex);
    for (auto& b : aBlocks) Input->Blocks.push_back(b);
  }

  std::shared_ptr<TFakeInput> Input;
  TRecorderEvents Events;
  std::unique_ptr<TwpkAudioRecorderWave> Recorder;
};

TEST_F(AudioRecorderWave, DefaultsAndOptions) {
  TwpkAudioRecorderWave rec;
  const auto& o = rec.WaveOptions();
  EXPECT_EQ(o.BitsPerSample(), 16);
  EXPECT_EQ(o.Channels(), 1);
  EXPECT_EQ(o.SampleRate(), 24000);
  EXPECT_EQ(o.LevelMin(), 1);
  EXPECT_EQ(o.StopAfter(), 1000);
  EXPECT_EQ(o.WaitForAudio(), 1000);
  EXPECT_EQ(rec.State(), arwsInitialize);
  EXPECT_FALSE(rec.Started());
  EXPECT_EQ(rec.Version(), "2025.5.0");
  TwpkAudioRecorderWave_Options other;
  other.SetBitsPerSample(8);
  other.SetChannels(2);
  other.SetSampleRate(8000);
  other.SetLevelMin(5);
  other.SetStopAfter(2500);
  other.SetWaitForAudio(250);
  rec.SetWaveOptions(other);
  EXPECT_EQ(rec.WaveOptions().BitsPerSample(), 8);
  EXPECT_EQ(rec.WaveOptions().Channels(), 2);
  EXPECT_EQ(rec.WaveOptions().SampleRate(), 8000);
  EXPECT_EQ(rec.WaveOptions().LevelMin(), 5);
  EXPECT_EQ(rec.WaveOptions().StopAfter(), 2500);
  EXPECT_EQ(rec.WaveOptions().WaitForAudio(), 250);
  other.SetLevelMin(9);
  EXPECT_EQ(rec.WaveOptions().LevelMin(), 5) << "the recorder keeps its own copy";
}

TEST_F(AudioRecorderWave, StartTwiceIsIgnoredAndEventsRunOnTheCallersThread) {
  Recorder->Start();
  Recorder->Start();
  EXPECT_TRUE(Recorder->Started());
  ASSERT_TRUE(WaitUntil([&] { return Input->Reads >= 3; }, kWait));
  Recorder->Stop();
  EXPECT_FALSE(Recorder->Started());
  std::lock_guard<std::mutex> lock(Events.Mutex);
  EXPECT_EQ(Events.Starts, 1);
  EXPECT_EQ(Events.Stops, 1);
  EXPECT_EQ(Events.StartThread, std::this_thread::get_id());
  EXPECT_EQ(Events.StopThread, std::this_thread::get_id());
  EXPECT_EQ(Input->Opens, 1) << "one input, kept open between blocks";
  EXPECT_EQ(Input->Closes, 0);
  EXPECT_EQ(Recorder->State(), arwsRunning);
}

TEST_F(AudioRecorderWave, StopPausesTheInputAndTheUtteranceContinuesAfterStart) {
  Recorder->WaveOptions().SetStopAfter(300);
  {
    std::lock_guard<std::mutex> lock(Input->Mutex);
    Input->EndlessIsSilence = false;
    Input->Endless = Block(50, 4800);
  }
  Recorder->Start();
  ASSERT_TRUE(WaitUntil([&] { return Input->Reads >= 2; }, kWait));
  Recorder->Stop();
  const int loudReads = Input->Reads;
  EXPECT_EQ(Events.AudioCount(), 0u);
  auto log = Input->LogCopy();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "pause") << "Stop must stop capturing";
  {
    std::lock_guard<std::mutex> lock(Input->Mutex);
    Input->EndlessIsSilence = true;
  }
  Recorder->Start();
  ASSERT_TRUE(Events.WaitAudio(1, kWait));
  Recorder->Stop();
  EXPECT_EQ(Input->Opens, 1) << "the input stays open across Stop and Start";
  TWavImage wav = ParseDelivered(Events.Audio[0]);
  // The loud blocks from before the stop, then three quiet ones.
  ASSERT_EQ(wav.Data.size(), size_t(loudReads + 3) * 4800);
  TBytes loud = Block(50, 4800);
  EXPECT_TRUE(std::equal(loud.begin(), loud.end(), wav.Data.begin()));
  EXPECT_EQ(Events.AudioThreads[0] == std::this_thread::get_id(), false);
}

TEST_F(AudioRecorderWave, PartialBlocksAppendOnlyTheCapturedBytes) {
  // Beyond the captured part the fake fills the buffer with loud garbage.
  Script({Block(0, 1000), Block(40, 1000), Block(40, 2222), Block(0, 600)});
  Recorder->Start();
  ASSERT_TRUE(Events.WaitAudio(1, kWait));
  Recorder->Stop();
  TWavImage wav = ParseDelivered(Events.Audio[0]);
  EXPECT_EQ(wav.RiffSize, 36u + 1000u + 2222u + 600u);
  ASSERT_EQ(wav.Data.size(), 1000u + 2222u + 600u);
  TBytes expected = Block(40, 1000);
  TBytes more = Block(40, 2222);
  expected.insert(expected.end(), more.begin(), more.end());
  expected.resize(expected.size() + 600, 0);
  EXPECT_EQ(wav.Data, expected);
}

TEST_F(AudioRecorderWave, QuietRoomKeepsNothing) {
  // Level-0 blocks with the default LevelMin 1 are quiet: they neither start
  // an utterance nor end up in the next one.
  for (int i = 0; i < 8; ++i) Script({Block(0, 4800)});
  Script({Block(50, 4800), Block(0, 4800)});
  Recorder->Start();
  ASSERT_TRUE(Events.WaitAudio(1, kWait));
  Recorder->Stop();
  ASSERT_EQ(Events.AudioCount(), 1u);
  TWavImage wav = ParseDelivered(Events.Audio[0]);
  EXPECT_EQ(wav.Data.size(), 2u * 4800u) << "only the loud block and the quiet one after it";
}

TEST_F(AudioRecorderWave, StopWaitsForARunningDelivery) {
  Script({Block(50, 4800), Block(0, 4800)});
  std::atomic<bool> entered{false}, left{false};
  Recorder->OnAudio = [&](TwpkAudioRecorder_Base*, TwpkStream&) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    left = true;
  };
  Recorder->Start();
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }, kWait));
  Recorder->Stop();
  EXPECT_TRUE(left) << "Stop returned while OnAudio was still running";
}

TEST_F(AudioRecorderWave, DestroyingARunningRecorderStopsAndClosesTheInput) {
  Input->ReadDelayMs = 80;
  Recorder->Start();
  ASSERT_TRUE(WaitUntil([&] { return Input->InRead.load(); }, kWait));
  Recorder.reset();  // in the middle of a block
  EXPECT_EQ(Input->Alive, 0) << "input not released";
  EXPECT_FALSE(Input->DestroyedDuringRead) << "input destroyed while a block was read";
  EXPECT_EQ(Input->Closes, 1);
  EXPECT_EQ(Events.Stops, 0);
}

TEST_F(AudioRecorderWave, OpenFailuresAreReportedOncePerStreakAndRetried) {
  {
    std::lock_guard<std::mutex> lock(Input->Mutex);
    Input->OpenFailures = {"device busy", "device busy", "device busy"};
  }
  Recorder->Start();
  ASSERT_TRUE(WaitUntil([&] { return Input->Reads >= 1; }, kWait)) << "never retried";
  EXPECT_EQ(Input->Opens, 4);
  EXPECT_EQ(Events.ErrorsCopy(), std::vector<std::string>{"device busy"});

  // A failing read after a success starts a new streak; the reopen attempts
  // that fail in it are not reported again.
  {
    std::lock_guard<std::mutex> lock(Input->Mutex);
    Input->ReadFailures = {"device unplugged"};
    Input->OpenFailures = {"no device", "no device"};
  }
  ASSERT_TRUE(WaitUntil([&] { return Input->Opens >= 7 && Input->Reads >= 3; }, kWait));
  EXPECT_EQ(Events.ErrorsCopy(), (std::vector<std::string>{"device busy", "device unplugged"}));

  // After Stop and Start a failure is reported again.
  Recorder->Stop();
  {
    std::lock_guard<std::mutex> lock(Input->Mutex);
    Input->ReadFailures = {"gone again"};
  }
  Recorder->Start();
  ASSERT_TRUE(Events.WaitErrors(3, kWait));
  Recorder->Stop();
  EXPECT_EQ(Events.ErrorsCopy().back(), "gone again");
  std::lock_guard<std::mutex> lock(Events.Mutex);
  for (auto id : Events.ErrorThreads) EXPECT_NE(id, std::this_thread::get_id()) << "OnError on the caller's thread";
}

TEST_F(AudioRecorderWave, InvalidFormatIsReportedAndFixedOptionsRecover) {
  Recorder->WaveOptions().SetChannels(0);
  Recorder->Start();
  ASSERT_TRUE(Events.WaitErrors(1, kWait));
  EXPECT_NE(Events.ErrorsCopy()[0].find("Channels"), std::string::npos);
  EXPECT_EQ(Input->Opens, 0);
  Recorder->WaveOptions().SetChannels(1);
  Script({Block(50, 4800)});
  ASSERT_TRUE(Events.WaitAudio(1, kWait));
  Recorder->Stop();
  EXPECT_EQ(Events.ErrorsCopy().size(), 1u);
}

TEST_F(AudioRecorderWave, ExceptionInOnAudioLeavesTheRecorderWorking) {
  Script({Block(50, 4800), Block(0, 4800), Block(60, 4800), Block(0, 4800)});
  std::atomic<int> calls{0};
  std::vector<size_t> sizes;
  Recorder->OnAudio = [&](TwpkAudioRecorder_Base*, TwpkStream& aStream) {
    sizes.push_back(size_t(aStream.Size()));
    if (++calls == 1) throw std::runtime_error("handler failed");
  };
  Recorder->Start();
  ASSERT_TRUE(WaitUntil([&] { return calls >= 2; }, kWait));
  Recorder->Stop();
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 44u + 9600u);
  EXPECT_EQ(sizes[1], 44u + 9600u) << "the second utterance must not contain the first";
  EXPECT_EQ(Input->Opens, 1);
}

TEST_F(AudioRecorderWave, FormatChangeTakesEffectBetweenUtterances) {
  Recorder->Start();
  ASSERT_TRUE(WaitUntil([&] { return Input->Reads >= 1; }, kWait));
  Recorder->WaveOptions().SetSampleRate(16000);
  ASSERT_TRUE(WaitUntil([&] { return Input->Opens >= 2; }, kWait));
  Script({Block(50, 3200)});
  ASSERT_TRUE(Events.WaitAudio(1, kWait));
  Recorder->Stop();
  TWavImage wav = ParseDelivered(Events.Audio[0]);
  EXPECT_EQ(wav.Info.Format.SampleRate, 16000u);
  EXPECT_EQ(wav.Data.size(), 6400u) << "a loud and a quiet 100 ms block at 16 kHz";
}
