// The recorder's pure logic: block loudness, loud/quiet classification and
// cutting the kept audio into utterances.  No threads, no devices: fed with
// captured blocks, it says when the kept audio is ready to deliver.
#pragma once

#include <cstdint>

#include "base/streams.h"

namespace wpk {

class TwpkUtteranceCutter {
public:
  // RMS of the block in percent of full scale (0..100): the block read as
  // signed 16-bit little-endian values (whatever the format; channels are not
  // separated), 100 * sqrt(sum of squares / n) / 32767 rounded to the nearest
  // integer with halves to the even neighbour, at most 100; 0 for n = 0.
  static int32_t Level(const uint8_t* aData, int64_t aCount);
  // A block is loud when its level exceeds aLevelMin; otherwise it is quiet.
  static bool IsLoud(int32_t aLevel, int32_t aLevelMin) { return aLevel > aLevelMin; }

  // Classifies one captured block and keeps it when an utterance is running
  // (a loud block starts one).  Returns true when the kept audio is complete:
  // aStopAfter ms of quiet blocks (counted as aBlockMs each) followed the
  // last loud one, or the kept audio reached aMaxBytes.
  bool AddBlock(const uint8_t* aData, int64_t aCount, int32_t aLevelMin, int32_t aBlockMs,
                int32_t aStopAfter, int64_t aMaxBytes);

  // Drops the kept audio and waits for the next loud block.
  void Reset();
  // The kept audio handed over (the cutter is Reset afterwards).
  TBytes TakeAudio();

  bool HasAudio() const { return FHasAudio; }
  int32_t SilenceCounter() const { return FSilenceCounter; }
  int32_t LastLevel() const { return FLastLevel; }
  const TBytes& Audio() const { return FBuffer; }
  int64_t AudioSize() const { return int64_t(FBuffer.size()); }

private:
  bool FHasAudio = false;
  int32_t FSilenceCounter = 0;
  int32_t FLastLevel = 0;
  TBytes FBuffer;
};

}  // namespace wpk
