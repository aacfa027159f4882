// Streaming variant of the utterance cutter: instead of keeping a whole
// utterance, it says which audio to hand on now.  Fed with captured blocks
// (100 ms each in the recorder), it keeps the last few quiet blocks as a
// pre-roll; a loud block starts an utterance and releases the pre-roll and
// the block itself as chunks; every following block is a chunk of its own
// until enough quiet followed or the utterance reached its size limit, which
// ends the utterance.  No threads, no devices.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "base/streams.h"

namespace wpk {

// What one block produced: the chunks to hand on, in order, and whether the
// utterance ended after them.
struct TwpkStreamStep {
  std::vector<TBytes> Chunks;
  bool UtteranceEnd = false;
};

class TwpkUtteranceStreamer {
public:
  static constexpr int32_t kDefaultPreRollBlocks = 3;

  explicit TwpkUtteranceStreamer(int32_t aPreRollBlocks = kDefaultPreRollBlocks)
      : FPreRollBlocks(aPreRollBlocks < 0 ? 0 : aPreRollBlocks) {}

  // Quiet blocks kept before an onset (the latest ones).
  int32_t PreRollBlocks() const { return FPreRollBlocks; }
  void SetPreRollBlocks(int32_t aValue);

  // Classifies one captured block (aCount bytes; the level rule of
  // TwpkUtteranceCutter) and returns the chunks it releases.  An utterance
  // ends when aStopAfter ms of quiet blocks (aBlockMs each) followed its last
  // loud block, or when the audio handed on for it (pre-roll included)
  // reached aMaxBytes.  Empty blocks are never handed on.
  TwpkStreamStep AddBlock(const uint8_t* aData, int64_t aCount, int32_t aLevelMin, int32_t aBlockMs,
                          int32_t aStopAfter, int64_t aMaxBytes);

  // Forgets the utterance in progress and the pre-roll.  Returns true when
  // an utterance was in progress (its chunks were handed on, its end not).
  bool Reset();

  bool InUtterance() const { return FInUtterance; }
  int32_t SilenceCounter() const { return FSilenceCounter; }
  int32_t LastLevel() const { return FLastLevel; }
  // Bytes handed on for the utterance in progress.
  int64_t UtteranceBytes() const { return FUtteranceBytes; }
  // Blocks held as pre-roll.
  size_t PreRollCount() const { return FPreRoll.size(); }

private:
  void EndUtterance();

  int32_t FPreRollBlocks;
  bool FInUtterance = false;
  int32_t FSilenceCounter = 0;
  int32_t FLastLevel = 0;
  int64_t FUtteranceBytes = 0;
  std::deque<TBytes> FPreRoll;
};

}  // namespace wpk
