// The wave recorder's streaming mode, its level meter, short capture reads
// (prompt Stop) and input selection: WAV file input in fast and realtime pace
// and a scripted input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "audio/audio_recorder_wave.h"
#include "support/audio_test_support.h"

using namespace wpk;
using namespace wpk::test;

namespace {

constexpr int kWait = 10000;        // ms: generous bound for anything the worker does
constexpr size_t kChunkBytes = 4800;  // 100 ms at 24 kHz mono 16-bit
constexpr size_t kBytesPerMs = 48;

// Quiet but not silent: a ramp of small values (level 1, quiet with the
// default LevelMin 1), so the pre-roll's content can be told from zeros.
void AppendQuietRamp(TSamples& S, int aMs) {
  const size_t n = size_t(24) * size_t(aMs);
  for (size_t i = 0; i < n; ++i) S.push_back(int16_t(i % 300));
}

int LevelOf(const TBytes& aBytes) { return TwpkUtteranceCutter::Level(aBytes.data(), int64_t(aBytes.size())); }

TBytes Concat(const std::vector<TBytes>& aChunks, size_t aFrom = 0, size_t aTo = SIZE_MAX) {
  TBytes all;
  for (size_t i = aFrom; i < std::min(aTo, aChunks.size()); ++i)
    all.insert(all.end(), aChunks[i].begin(), aChunks[i].end());
  return all;
}

TBytes Slice(const TSamples& aInput, size_t aFromMs, size_t aToMs) {
  TBytes all = ToBytes(aInput);
  return TBytes(all.begin() + long(aFromMs * kBytesPerMs), all.begin() + long(aToMs * kBytesPerMs));
}

struct TStreamRun {
  std::vector<TBytes> Chunks;
  std::vector<size_t> Ends;  // chunks before each utterance end
  size_t AudioCount = 0;
  std::vector<std::string> Errors;
};

// Streams aInput through a recorder reading a WAV file in fast pace until
// aEnds utterances ended and the whole file plus a second was read.
TStreamRun StreamFile(const TSamples& aInput, size_t aEnds, int aStopAfter = 1000) {
  TTempDir dir;
  WriteWav(dir.File("in.wav"), aInput);
  std::atomic<int> reads{0};
  TRecorderEvents ev;
  {
    TwpkAudioRecorderWave rec;
    ev.Attach(rec);
    rec.WaveOptions().SetStreaming(true);
    rec.WaveOptions().SetWaitForAudio(1000);  // not the block length in streaming mode
    rec.WaveOptions().SetStopAfter(aStopAfter);
    const std::string file = dir.File("in.wav");
    rec.SetWaveInFactory([&reads, file] {
      return std::unique_ptr<TwpkWaveIn>(new TCountingWaveIn(wpkCreateWaveInFile(file, wipFast), reads));
    });
    rec.Start();
    EXPECT_TRUE(ev.WaitEnds(aEnds, kWait)) << "only " << ev.Ends.size() << " utterance ends";
    const int pieces = int(aInput.size() / 2400) + 10;
    EXPECT_TRUE(WaitUntil([&] { return reads >= pieces; }, kWait)) << "only " << reads << " reads";
    rec.Stop();
  }
  std::lock_guard<std::mutex> lock(ev.Mutex);
  for (auto id : ev.StreamThreads) EXPECT_NE(id, std::this_thread::get_id()) << "streaming event on the caller's thread";
  return {ev.Chunks, ev.Ends, ev.Audio.size(), ev.Errors};
}

TBytes Block(int aLevel, int aBytes) { return ToBytes(TSamples(size_t(aBytes / 2), SampleForLevel(aLevel))); }

}  // namespace

// ---------------------------------------------------- streaming, file input

TEST(AudioRecorderStreamingFile, ToneBurstWithPreRollChunksAndEnd) {
  TSamples input;
  AppendQuietRamp(input, 2000);
  AppendTone(input, 1500, 10000);
  AppendQuietRamp(input, 2000);
  TStreamRun run = StreamFile(input, 1);
  EXPECT_TRUE(run.Errors.empty());
  EXPECT_EQ(run.AudioCount, 0u) << "OnAudio raised in streaming mode";
  // 300 ms pre-roll, 1.5 s of tone, 1 s of quiet up to StopAfter: 100 ms chunks.
  ASSERT_EQ(run.Chunks.size(), 3u + 15u + 10u);
  for (size_t i = 0; i < run.Chunks.size(); ++i) EXPECT_EQ(run.Chunks[i].size(), kChunkBytes) << "chunk " << i;
  EXPECT_EQ(run.Ends, std::vector<size_t>{28}) << "one end, after the last chunk";
  // The pre-roll first: the quiet audio just before the onset, nothing earlier.
  for (size_t i = 0; i < 3; ++i) EXPECT_LE(LevelOf(run.Chunks[i]), 1) << "pre-roll chunk " << i;
  EXPECT_GT(LevelOf(run.Chunks[3]), 1) << "the fourth chunk is the first loud block";
  EXPECT_EQ(Concat(run.Chunks), Slice(input, 1700, 4500)) << "chunks are not the input from 1.7 s to 4.5 s";
}

TEST(AudioRecorderStreamingFile, LongSoundIsCutAtTheCap) {
  TSamples input;
  AppendTone(input, 17000, 10000);
  AppendSilence(input, 2000);
  TStreamRun run = StreamFile(input, 2);
  const size_t cap = size_t(TwpkAudioRecorder_Wave::kMaxUtteranceMs) / 100;
  // The cap, then the rest of the sound (2 s) and 1 s of quiet.
  ASSERT_EQ(run.Ends, (std::vector<size_t>{cap, cap + 20 + 10}));
  EXPECT_EQ(run.AudioCount, 0u);
  for (const TBytes& c : run.Chunks) ASSERT_EQ(c.size(), kChunkBytes);
  EXPECT_EQ(Concat(run.Chunks, 0, cap), Slice(input, 0, 15000));
  EXPECT_EQ(Concat(run.Chunks, cap), Slice(input, 15000, 18000)) << "audio lost or doubled at the cap";
}

TEST(AudioRecorderStreamingFile, QuietInputHandsNothingOn) {
  TSamples input;
  AppendQuietRamp(input, 3000);
  TStreamRun run = StreamFile(input, 0);
  EXPECT_TRUE(run.Chunks.empty()) << "a chunk before the first loud block";
  EXPECT_TRUE(run.Ends.empty());
  EXPECT_EQ(run.AudioCount, 0u);
}

// A fast input held back plays at the recorder's pace, one 100 ms block per
// tick, and catches up as soon as it is let go.
TEST(AudioRecorderStreamingFile, AHeldBackFastInputPlaysInRealTimeUntilLetGo) {
  using Clock = std::chrono::steady_clock;
  TTempDir dir;
  TSamples input;
  AppendQuietRamp(input, 20000);
  WriteWav(dir.File("in.wav"), input);
  std::atomic<int> reads{0};
  std::atomic<bool> hold{true};
  TwpkAudioRecorderWave rec;
  rec.WaveOptions().SetStreaming(true);
  const std::string file = dir.File("in.wav");
  rec.SetWaveInFactory([&reads, &hold, file] {
    auto held = wpkHoldBackWaveIn(wpkCreateWaveInFile(file, wipFast), [&hold] { return hold.load(); });
    return std::unique_ptr<TwpkWaveIn>(new TCountingWaveIn(std::move(held), reads));
  });
  rec.Start();
  ASSERT_TRUE(WaitUntil([&] { return reads >= 1; }, kWait)) << "the recorder never read";
  const int before = reads;
  const Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the span observed, not a wait
  const int held = reads - before;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_LE(held, ms / 100 + 2) << held << " blocks of 100 ms read in " << ms << " ms while held back";
  hold = false;
  EXPECT_TRUE(WaitUntil([&] { return reads >= 200; }, kWait))
      << "only " << reads << " of the file's 200 blocks read once let go";
  rec.Stop();
}

// ----------------------------------------- short reads: Stop is prompt

TEST(AudioRecorderWaveRealtime, StopAndDestructionDoNotWaitForAWholeBlock) {
  TTempDir dir;
  TSamples input;
  AppendTone(input, 5000, 10000);
  WriteWav(dir.File("in.wav"), input);
  struct {
    const char* Name;
    bool Streaming, Destroy;
  } cases[] = {
      {"Stop", false, false},
      {"destruction", false, true},
      {"Stop while streaming", true, false},
      {"destruction while streaming", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::atomic<int> reads{0};
    auto rec = std::make_unique<TwpkAudioRecorderWave>();
    rec->WaveOptions().SetWaitForAudio(1000);
    rec->WaveOptions().SetStreaming(c.Streaming);
    const std::string file = dir.File("in.wav");
    rec->SetWaveInFactory([&reads, file] {
      return std::unique_ptr<TwpkWaveIn>(new TCountingWaveIn(wpkCreateWaveInFile(file, wipRealtime), reads));
    });
    rec->Start();
    // Some 300 ms into the first one-second block.
    ASSERT_TRUE(WaitUntil([&] { return reads >= 3; }, kWait));
    const auto t0 = std::chrono::steady_clock::now();
    if (c.Destroy)
      rec.reset();
    else
      rec->Stop();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 500) << "the worker blocked in a long capture read";
    if (rec) {
      EXPECT_EQ(rec->Level(), 0) << "level after Stop";
    }
  }
}

// ------------------------------------------------------- scripted input

class AudioRecorderStreaming : public ::testing::Test {
protected:
  void SetUp() override {
    Input = std::make_shared<TFakeInput>();
    Recorder = std::make_unique<TwpkAudioRecorderWave>();
    Events.Attach(*Recorder);
    Recorder->SetWaveInFactory(FakeFactory(Input));
    Recorder->WaveOptions().SetWaitForAudio(1000);
    Recorder->WaveOptions().SetStopAfter(100);
    Recorder->WaveOptions().SetStreaming(true);
  }
  void Script(std::initializer_list<TBytes> aBlocks) {
    std::lock_guard<std::mutex> lock(Input->Mutex);
    for (auto& b : aBlocks) Input->Blocks.push_back(b);
  }
  void SetEndless(int aLevel) {
    std::lock_guard<std::mutex> lock(Input->Mutex);
    Input->EndlessIsSilence = aLevel == 0;
    Input->Endless = Block(aLevel, 4800);
  }

  std::shared_ptr<TFakeInput> Input;
  TRecorderEvents Events;
  std::unique_ptr<TwpkAudioRecorderWave> Recorder;
};

TEST_F(AudioRecorderStreaming, OptionsAndProperties) {
  TwpkAudioRecorderWave rec;
  EXPECT_FALSE(rec.WaveOptions().Streaming()) << "whole utterances by default";
  EXPECT_EQ(rec.InputDevice(), "");
  EXPECT_EQ(rec.Level(), 0);
  TwpkAudioRecorderWave_Options o;
  o.SetStreaming(true);
  rec.SetWaveOptions(o);
  EXPECT_TRUE(rec.WaveOptions().Streaming()) << "Assign copies Streaming";
  TwpkAudioRecorderWave_Options copy(o);
  EXPECT_TRUE(copy.Streaming());
  rec.SetInputDevice("USB microphone");
  EXPECT_EQ(rec.InputDevice(), "USB microphone");
  EXPECT_EQ(TwpkAudioRecorder_Wave::kCaptureReadMs, 100);
}

TEST_F(AudioRecorderStreaming, BlocksAreReadIn100MsWhateverWaitForAudioIs) {
  Script({Block(0, 4800), Block(50, 4800), Block(0, 4800)});
  Recorder->Start();
  ASSERT_TRUE(Events.WaitEnds(1, kWait));
  Recorder->Stop();
  std::lock_guard<std::mutex> lock(Events.Mutex);
  ASSERT_EQ(Events.Chunks.size(), 3u);
  EXPECT_EQ(Events.Chunks[0], Block(0, 4800)) << "pre-roll";
  EXPECT_EQ(Events.Chunks[1], Block(50, 4800));
  EXPECT_EQ(Events.Ends, std::vector<size_t>{3});
  EXPECT_TRUE(Events.Audio.empty());
}

TEST_F(AudioRecorderStreaming, LevelFollowsTheInput) {
  EXPECT_EQ(Recorder->Level(), 0);
  Recorder->WaveOptions().SetStreaming(false);  // the meter works in both modes
  Recorder->Start();
  for (int level : {50, 20, 100, 0, 35}) {
    SetEndless(level);
    EXPECT_TRUE(WaitUntil([&] { return Recorder->Level() == level; }, kWait))
        << "level " << Recorder->Level() << " instead of " << level;
  }
  Recorder->Stop();
  EXPECT_EQ(Recorder->Level(), 0) << "not recording";
}

TEST_F(AudioRecorderStreaming, HandlerExceptionsDoNotLoseChunksOrTheEnd) {
  Script({Block(0, 4800), Block(50, 4800), Block(0, 4800), Block(60, 4800), Block(0, 4800)});
  std::atomic<int> chunks{0}, ends{0};
  Recorder->OnAudioChunk = [&](TwpkAudioRecorder_Base*, const TBytes&) {
    if (++chunks == 1) throw std::runtime_error("chunk handler failed");
  };
  Recorder->OnUtteranceEnd = [&](TwpkAudioRecorder_Base*) {
    if (++ends == 1) throw std::runtime_error("end handler failed");
  };
  Recorder->Start();
  ASSERT_TRUE(WaitUntil([&] { return ends >= 2; }, kWait)) << "the recorder stopped working";
  Recorder->Stop();
  EXPECT_EQ(chunks, 5) << "pre-roll and loud block of the first utterance, then one utterance of two";
}

TEST_F(AudioRecorderStreaming, InputFailureEndsTheStreamedUtterance) {
  SetEndless(50);
  Recorder->Start();
  ASSERT_TRUE(Events.WaitChunks(2, kWait));
  {
    std::lock_guard<std::mutex> lock(Input->Mutex);
    Input->ReadFailures = {"device unplugged"};
    Input->EndlessIsSilence = true;
  }
  ASSERT_TRUE(Events.WaitEnds(1, kWait)) << "no end for the utterance cut by the failure";
  ASSERT_TRUE(Events.WaitErrors(1, kWait));
  EXPECT_TRUE(WaitUntil([&] { return Input->Opens >= 2; }, kWait)) << "the input was not opened again";
  Recorder->Stop();
  EXPECT_EQ(Events.ErrorsCopy(), std::vector<std::string>{"device unplugged"});
  std::lock_guard<std::mutex> lock(Events.Mutex);
  EXPECT_EQ(Events.Ends.size(), 1u);
}

TEST_F(AudioRecorderStreaming, ModeChangesBetweenUtterances) {
  Script({Block(50, 4800), Block(0, 4800)});
  Recorder->Start();
  ASSERT_TRUE(Events.WaitEnds(1, kWait));
  Recorder->WaveOptions().SetStreaming(false);
  Recorder->WaveOptions().SetWaitForAudio(100);
  Script({Block(60, 4800), Block(0, 4800)});
  ASSERT_TRUE(Events.WaitAudio(1, kWait));
  // Switched on while an utterance is being kept: it still ends as a WAV file.
  SetEndless(70);
  ASSERT_TRUE(WaitUntil([&] { return Input->Reads >= 20; }, kWait));
  Recorder->WaveOptions().SetStreaming(true);
  SetEndless(0);
  ASSERT_TRUE(Events.WaitAudio(2, kWait));
  Recorder->Stop();
  std::lock_guard<std::mutex> lock(Events.Mutex);
  EXPECT_EQ(Events.Chunks.size(), 2u);
  EXPECT_EQ(Events.Ends.size(), 1u);
  ASSERT_EQ(Events.Audio.size(), 2u);
  EXPECT_EQ(ParseDelivered(Events.Audio[0]).Data.size(), 9600u);
}

TEST_F(AudioRecorderStreaming, OpenNoticeIsReportedOncePerStreak) {
  {
    std::lock_guard<std::mutex> lock(Input->Mutex);
    Input->Notice = "input device 'X' not found; using the default input device";
  }
  Recorder->Start();
  ASSERT_TRUE(Events.WaitErrors(1, kWait));
  // A reopen with the same fallback is not reported again.
  Recorder->WaveOptions().SetSampleRate(16000);
  ASSERT_TRUE(WaitUntil([&] { return Input->Opens >= 2; }, kWait));
  // Found again, then missing again: reported again.
  {
    std::lock_guard<std::mutex> lock(Input->Mutex);
    Input->Notice.clear();
  }
  Recorder->WaveOptions().SetSampleRate(24000);
  ASSERT_TRUE(WaitUntil([&] { return Input->Opens >= 3; }, kWait));
  {
    std::lock_guard<std::mutex> lock(Input->Mutex);
    Input->Notice = "input device 'X' not found; using the default input device";
  }
  Recorder->WaveOptions().SetSampleRate(16000);
  ASSERT_TRUE(Events.WaitErrors(2, kWait));
  Recorder->Stop();
  EXPECT_EQ(Events.ErrorsCopy().size(), 2u);
  EXPECT_EQ(Events.ErrorsCopy()[0], "input device 'X' not found; using the default input device");
  EXPECT_EQ(Recorder->State(), arwsRunning) << "a notice is no failure";
}
