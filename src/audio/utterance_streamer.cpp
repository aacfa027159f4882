#include "audio/utterance_streamer.h"

#include <limits>

#include "audio/utterance_cutter.h"

namespace wpk {

void TwpkUtteranceStreamer::SetPreRollBlocks(int32_t aValue) {
  FPreRollBlocks = aValue < 0 ? 0 : aValue;
  while (FPreRoll.size() > size_t(FPreRollBlocks)) FPreRoll.pop_front();
}

TwpkStreamStep TwpkUtteranceStreamer::AddBlock(const uint8_t* aData, int64_t aCount, int32_t aLevelMin,
                                               int32_t aBlockMs, int32_t aStopAfter, int64_t aMaxBytes) {
  TwpkStreamStep step;
  if (aCount < 0) aCount = 0;
  FLastLevel = TwpkUtteranceCutter::Level(aData, aCount);
  const bool loud = TwpkUtteranceCutter::IsLoud(FLastLevel, aLevelMin);

  if (!FInUtterance) {
    if (!loud) {
      // Waiting for sound: remember the block as pre-roll.
      if (FPreRollBlocks > 0 && aCount > 0) {
        FPreRoll.emplace_back(aData, aData + aCount);
        while (FPreRoll.size() > size_t(FPreRollBlocks)) FPreRoll.pop_front();
      }
      return step;
    }
    // Onset: the pre-roll goes first.
    FInUtterance = true;
    FSilenceCounter = 0;
    FUtteranceBytes = 0;
    for (auto& b : FPreRoll) {
      FUtteranceBytes += int64_t(b.size());
      step.Chunks.push_back(std::move(b));
    }
    FPreRoll.clear();
  } else if (loud) {
    FSilenceCounter = 0;
  } else if (FSilenceCounter < std::numeric_limits<int32_t>::max()) {
    ++FSilenceCounter;
  }

  if (aCount > 0) {
    step.Chunks.emplace_back(aData, aData + aCount);
    FUtteranceBytes += aCount;
  }
  // Only an utterance that handed something on can end.
  if (FUtteranceBytes > 0 &&
      (int64_t(FSilenceCounter) * aBlockMs >= aStopAfter || FUtteranceBytes >= aMaxBytes)) {
    step.UtteranceEnd = true;
    EndUtterance();
  }
  return step;
}

void TwpkUtteranceStreamer::EndUtterance() {
  FInUtterance = false;
  FSilenceCounter = 0;
  FUtteranceBytes = 0;
}

bool TwpkUtteranceStreamer::Reset() {
  const bool open = FInUtterance && FUtteranceBytes > 0;
  EndUtterance();
  FPreRoll.clear();
  return open;
}

}  // namespace wpk
