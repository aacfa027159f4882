// Block level, loud/quiet classification and utterance cutting, fed with
// synthetic blocks: no threads, no devices.
#include <gtest/gtest.h>

#include "audio/utterance_cutter.h"
#include "support/audio_test_support.h"

using namespace wpk;
using namespace wpk::test;

namespace {

int LevelOf(const TSamples& S) {
  TBytes b = ToBytes(S);
  return TwpkUtteranceCutter::Level(b.data(), int64_t(b.size()));
}

// n samples, the first aFull of them at full scale, the rest 0.
TSamples FullScaleShare(int aFull, int n) {
  TSamples s(size_t(n), 0);
  for (int i = 0; i < aFull; ++i) s[size_t(i)] = 32767;
  return s;
}

TSamples Constant(int16_t v, int n = 240) { return TSamples(size_t(n), v); }

}  // namespace

TEST(AudioLevel, Table) {
  TSamples square;
  for (int i = 0; i < 2400; ++i) square.push_back(i % 2 ? 32767 : -32767);
  TSamples squareMin;  // -32768 is a little above full scale: still 100
  for (int i = 0; i < 2400; ++i) squareMin.push_back(-32768);
  TSamples sine;
  AppendTone(sine, 1000, 16384);  // RMS 16384 / sqrt 2 = 11585: 35.36 %

  struct {
    const char* Name;
    TSamples Samples;
    int Level;
  } cases[] = {
      {"silence", Constant(0), 0},
      {"full-scale square", square, 100},
      {"beyond full scale is capped", squareMin, 100},
      {"constant 10 %", Constant(3277), 10},
      {"constant -10 % (sign does not matter)", Constant(-3277), 10},
      {"one percent", Constant(328), 1},
      {"below half a percent", Constant(163), 0},
      {"sine amplitude 0.5", sine, 35},
      {"exact quarter: 4 of 64 full", FullScaleShare(4, 64), 25},
      // RMS exactly at .5: halves go to the even neighbour.
      {"12.5 rounds down to 12", FullScaleShare(1, 64), 12},
      {"37.5 rounds up to 38", FullScaleShare(9, 64), 38},
      {"62.5 rounds down to 62", FullScaleShare(25, 64), 62},
      {"87.5 rounds up to 88", FullScaleShare(49, 64), 88},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelOf(c.Samples), c.Level) << c.Name;
}

TEST(AudioLevel, EmptyAndOddBlocks) {
  EXPECT_EQ(TwpkUtteranceCutter::Level(nullptr, 0), 0);
  const uint8_t one[1] = {0xFF};
  EXPECT_EQ(TwpkUtteranceCutter::Level(one, 1), 0) << "a lone byte is no sample";
  // The trailing odd byte is not part of a sample: 0x7FFF then a stray 0x7F.
  const uint8_t odd[3] = {0xFF, 0x7F, 0x7F};
  EXPECT_EQ(TwpkUtteranceCutter::Level(odd, 3), 100);
}

TEST(AudioLevel, OnlyTheGivenBytesCount) {
  // Loud bytes after the captured part must not raise the level.
  TSamples s = Constant(0, 100);
  TSamples loud = Constant(32767, 100);
  s.insert(s.end(), loud.begin(), loud.end());
  TBytes b = ToBytes(s);
  EXPECT_EQ(TwpkUtteranceCutter::Level(b.data(), 200), 0);
  EXPECT_EQ(TwpkUtteranceCutter::Level(b.data(), 400), 71);  // sqrt(1/2)
}

TEST(AudioLevel, Classification) {
  // level > LevelMin is loud, everything else quiet (level 0 included).
  EXPECT_FALSE(TwpkUtteranceCutter::IsLoud(0, 1));
  EXPECT_FALSE(TwpkUtteranceCutter::IsLoud(1, 1));
  EXPECT_TRUE(TwpkUtteranceCutter::IsLoud(2, 1));
  EXPECT_FALSE(TwpkUtteranceCutter::IsLoud(0, 0));
  EXPECT_TRUE(TwpkUtteranceCutter::IsLoud(1, 0));
  EXPECT_FALSE(TwpkUtteranceCutter::IsLoud(100, 100));
}

namespace {

constexpr int kBlockBytes = 480;  // 10 ms at 24 kHz mono 16 bits

TBytes BlockOfLevel(int aLevel, int aBytes = kBlockBytes) {
  return ToBytes(Constant(SampleForLevel(aLevel), aBytes / 2));
}

struct TDelivery {
  int AtBlock;     // index of the block after which the audio is complete
  int FirstBlock;  // first kept block
  int Blocks;      // number of kept blocks
  bool operator==(const TDelivery&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TDelivery& d) {
  return os << "{at " << d.AtBlock << ", from " << d.FirstBlock << ", " << d.Blocks << " blocks}";
}

}  // namespace

TEST(UtteranceCutter, CuttingTable) {
  std::vector<int> twenty(20, 5);
  struct {
    const char* Name;
    int LevelMin, StopAfter, BlockMs, MaxBlocks;
    std::vector<int> Levels;
    std::vector<TDelivery> Expected;
  } cases[] = {
      {"defaults: one quiet block ends it; leading blocks dropped", 1, 1000, 1000, 15,
       {0, 1, 5, 7, 0, 0, 0}, {{4, 2, 3}}},
      {"LevelMin 1: level 0 never starts an utterance", 1, 1000, 1000, 15,
       std::vector<int>(50, 0), {}},
      {"LevelMin 1: level 1 is quiet, level 2 loud", 1, 1000, 1000, 15,
       {1, 2, 1, 1}, {{2, 1, 2}}},
      {"LevelMin 1: level 0 inside an utterance counts as quiet", 1, 2000, 1000, 15,
       {3, 0, 0, 0}, {{2, 0, 3}}},
      {"LevelMin 0: level 0 quiet, 1 loud", 0, 1000, 1000, 15,
       {0, 1, 0, 0}, {{2, 1, 2}}},
      {"StopAfter 2500 needs three quiet blocks", 1, 2500, 1000, 15,
       {5, 0, 0, 0, 0}, {{3, 0, 4}}},
      {"a loud block resets the quiet count", 1, 2500, 1000, 15,
       {5, 0, 0, 5, 0, 0, 0}, {{6, 0, 7}}},
      {"short blocks: StopAfter 1000 with 500 ms blocks", 1, 1000, 500, 15,
       {9, 0, 9, 0, 0, 0}, {{4, 0, 5}}},
      {"two utterances", 1, 1000, 1000, 15,
       {0, 5, 0, 0, 6, 6, 0}, {{2, 1, 2}, {6, 4, 3}}},
      {"continuous sound is cut at the cap, then a fresh utterance", 1, 1000, 1000, 15,
       twenty, {{14, 0, 15}}},
      {"cap then quiet", 1, 1000, 1000, 3,
       {5, 5, 5, 5, 0, 0}, {{2, 0, 3}, {4, 3, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TwpkUtteranceCutter cutter;
    std::vector<TDelivery> got;
    for (size_t i = 0; i < c.Levels.size(); ++i) {
      TBytes b = BlockOfLevel(c.Levels[i]);
      // Tag each block with its index (low byte of its first sample, too
      // small to change its level) so the kept audio tells where it starts.
      b[0] = uint8_t(i);
      if (cutter.AddBlock(b.data(), int64_t(b.size()), c.LevelMin, c.BlockMs, c.StopAfter,
                          int64_t(c.MaxBlocks) * kBlockBytes)) {
        TBytes audio = cutter.TakeAudio();
        ASSERT_EQ(audio.size() % kBlockBytes, 0u);
        got.push_back({int(i), int(audio[0]), int(audio.size() / kBlockBytes)});
        EXPECT_FALSE(cutter.HasAudio());
        EXPECT_EQ(cutter.AudioSize(), 0);
      }
    }
    EXPECT_EQ(got, c.Expected);
    if (c.Expected.empty()) {
      EXPECT_EQ(cutter.AudioSize(), 0) << "nothing may be kept";
    }
  }
}

TEST(UtteranceCutter, PartialBlocksAreKeptExactly) {
  TwpkUtteranceCutter cutter;
  TBytes loud = BlockOfLevel(50, 1000);
  TBytes quiet = BlockOfLevel(0, 1000);
  EXPECT_FALSE(cutter.AddBlock(loud.data(), 300, 1, 1000, 2000, 1 << 20));
  EXPECT_FALSE(cutter.AddBlock(loud.data(), 37, 1, 1000, 2000, 1 << 20));  // odd byte count
  EXPECT_FALSE(cutter.AddBlock(loud.data(), 0, 1, 1000, 2000, 1 << 20));   // nothing captured: quiet
  EXPECT_EQ(cutter.AudioSize(), 337);
  EXPECT_TRUE(cutter.AddBlock(quiet.data(), 250, 1, 1000, 2000, 1 << 20));
  TBytes audio = cutter.TakeAudio();
  ASSERT_EQ(audio.size(), 300u + 37u + 250u);
  EXPECT_TRUE(std::equal(loud.begin(), loud.begin() + 337, audio.begin()));
  EXPECT_TRUE(std::equal(quiet.begin(), quiet.begin() + 250, audio.begin() + 337));
}

TEST(UtteranceCutter, LevelOfPartialBlockUsesCapturedBytesOnly) {
  TwpkUtteranceCutter cutter;
  TBytes b = ToBytes(Constant(0, 100));
  TBytes garbage = ToBytes(Constant(32767, 400));
  b.insert(b.end(), garbage.begin(), garbage.end());
  EXPECT_FALSE(cutter.AddBlock(b.data(), 200, 1, 1000, 1000, 1 << 20));
  EXPECT_EQ(cutter.LastLevel(), 0);
  EXPECT_FALSE(cutter.HasAudio());
}

TEST(UtteranceCutter, ResetDropsTheKeptAudio) {
  TwpkUtteranceCutter cutter;
  TBytes loud = BlockOfLevel(50);
  cutter.AddBlock(loud.data(), int64_t(loud.size()), 1, 1000, 5000, 1 << 20);
  ASSERT_TRUE(cutter.HasAudio());
  cutter.Reset();
  EXPECT_FALSE(cutter.HasAudio());
  EXPECT_EQ(cutter.AudioSize(), 0);
  EXPECT_EQ(cutter.SilenceCounter(), 0);
}
