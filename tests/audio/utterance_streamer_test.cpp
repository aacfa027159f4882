// Streaming cut of utterances, fed with synthetic 100 ms blocks: pre-roll,
// chunks, utterance ends and the size limit.  No threads, no devices.
#include <gtest/gtest.h>

#include <sstream>

#include "audio/utterance_streamer.h"
#include "support/audio_test_support.h"

using namespace wpk;
using namespace wpk::test;

namespace {

constexpr int kBlockBytes = 4800;  // 100 ms at 24 kHz mono 16-bit

// Block number aIndex of a script, its content telling it apart from the
// others at the level its kind asks for:
//   q  level 0 (quiet; samples aIndex + 1)
//   o  level 1 (quiet with LevelMin 1, loud with LevelMin 0)
//   L  level 50 (loud)
//   e  empty (nothing captured)
TBytes ScriptBlock(char aKind, int aIndex) {
  int16_t v = 0;
  switch (aKind) {
    case 'q': v = int16_t(1 + aIndex); break;
    case 'o': v = int16_t(SampleForLevel(1) + aIndex); break;
    case 'L': v = int16_t(SampleForLevel(50) + aIndex); break;
    case 'e': return TBytes();
  }
  return ToBytes(TSamples(kBlockBytes / 2, v));
}

struct TCase {
  const char* Name;
  const char* Script;
  const char* Expected;  // block numbers handed on as chunks, "E" for an utterance end
  int LevelMin = 1;
  int StopAfter = 300;
  int MaxBlocks = 150;
  int PreRoll = 3;
};

// Runs the script and writes what came out in the notation of Expected;
// checks every chunk against the block it names.
std::string RunScript(const TCase& c) {
  TwpkUtteranceStreamer s(c.PreRoll);
  std::vector<TBytes> blocks;
  std::ostringstream out;
  for (int i = 0; c.Script[i]; ++i) {
    blocks.push_back(ScriptBlock(c.Script[i], i));
    const TBytes& b = blocks.back();
    TwpkStreamStep step =
        s.AddBlock(b.data(), int64_t(b.size()), c.LevelMin, 100, c.StopAfter, int64_t(c.MaxBlocks) * kBlockBytes);
    for (const TBytes& chunk : step.Chunks) {
      int found = -1;
      for (size_t k = 0; k < blocks.size(); ++k)
        if (!blocks[k].empty() && blocks[k] == chunk) found = int(k);
      EXPECT_NE(found, -1) << "a chunk that is no block of the script";
      out << found << " ";
    }
    if (step.UtteranceEnd) out << "E ";
    EXPECT_EQ(s.InUtterance() || step.UtteranceEnd || step.Chunks.empty(), true);
  }
  std::string r = out.str();
  if (!r.empty()) r.pop_back();
  return r;
}

}  // namespace

TEST(UtteranceStreamer, CuttingTable) {
  const TCase cases[] = {
      {"silence hands nothing on", "qqqqqqqq", ""},
      {"level 1 with LevelMin 1 is quiet", "oooooo", ""},
      {"the last 300 ms before the onset go first", "qqqqqLqqq", "2 3 4 5 6 7 8 E"},
      {"onset on the first block: no pre-roll", "Lqqq", "0 1 2 3 E"},
      {"shorter pre-roll when less was captured", "qLqqq", "0 1 2 3 4 E"},
      {"a loud block restarts the quiet count", "LqqLqqq", "0 1 2 3 4 5 6 E"},
      {"quiet blocks before StopAfter are chunks", "Lqq", "0 1 2"},
      {"StopAfter not a multiple of the block", "Lqqqq", "0 1 2 3 E", 1, 250},
      {"the next pre-roll starts after the end", "qLqqqqqLqqq", "0 1 2 3 4 E 5 6 7 8 9 10 E"},
      {"the end right after the last quiet block", "qLqqqLqqq", "0 1 2 3 4 E 5 6 7 8 E"},
      {"the size limit counts the pre-roll", "qqLLLLLLLq", "0 1 2 3 4 E 5 6 7 8 9 E", 1, 300, 5},
      {"sound on after the limit is a new utterance", "LLLLLLqL", "0 1 2 E 3 4 5 E 6 7", 1, 300, 3},
      {"LevelMin 0: level 1 is loud", "qqoq", "0 1 2 3 E", 0, 100},
      {"LevelMin 1: level 1 is quiet", "qqoq", "", 1, 100},
      {"empty blocks are neither pre-roll nor chunks", "qeLeq", "0 2 4 E", 1, 200},
      {"StopAfter 0 ends with the loud block", "qL", "0 1 E", 1, 0},
      {"no pre-roll when switched off", "qqLq", "2 3 E", 1, 100, 150, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(RunScript(c), c.Expected) << c.Name << " (" << c.Script << ")";
}

TEST(UtteranceStreamer, StateAndReset) {
  TwpkUtteranceStreamer s;
  EXPECT_EQ(s.PreRollBlocks(), 3);
  const TBytes quiet = ScriptBlock('q', 0), loud = ScriptBlock('L', 0);
  for (int i = 0; i < 5; ++i) s.AddBlock(quiet.data(), int64_t(quiet.size()), 1, 100, 300, 1 << 20);
  EXPECT_EQ(s.PreRollCount(), 3u) << "only the latest blocks are kept";
  EXPECT_FALSE(s.InUtterance());
  EXPECT_FALSE(s.Reset()) << "no utterance was in progress";
  EXPECT_EQ(s.PreRollCount(), 0u);

  TwpkStreamStep step = s.AddBlock(loud.data(), int64_t(loud.size()), 1, 100, 300, 1 << 20);
  ASSERT_EQ(step.Chunks.size(), 1u) << "the reset dropped the pre-roll";
  EXPECT_EQ(s.LastLevel(), 50);
  EXPECT_TRUE(s.InUtterance());
  EXPECT_EQ(s.UtteranceBytes(), kBlockBytes);
  s.AddBlock(quiet.data(), int64_t(quiet.size()), 1, 100, 300, 1 << 20);
  EXPECT_EQ(s.SilenceCounter(), 1);
  EXPECT_TRUE(s.Reset()) << "an utterance with chunks was in progress";
  EXPECT_FALSE(s.InUtterance());
  EXPECT_EQ(s.SilenceCounter(), 0);
  EXPECT_EQ(s.UtteranceBytes(), 0);

  s.SetPreRollBlocks(-2);
  EXPECT_EQ(s.PreRollBlocks(), 0);
}

TEST(UtteranceStreamer, PartialBlocksAreHandedOnAsCaptured) {
  TwpkUtteranceStreamer s;
  const TBytes quiet(1000, 0);
  TBytes loud = ScriptBlock('L', 0);
  loud.resize(2222);
  s.AddBlock(quiet.data(), int64_t(quiet.size()), 1, 100, 100, 1 << 20);
  TwpkStreamStep step = s.AddBlock(loud.data(), int64_t(loud.size()), 1, 100, 100, 1 << 20);
  ASSERT_EQ(step.Chunks.size(), 2u);
  EXPECT_EQ(step.Chunks[0], quiet);
  EXPECT_EQ(step.Chunks[1], loud);
  EXPECT_EQ(s.UtteranceBytes(), 3222);
}
