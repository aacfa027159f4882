#include "audio/utterance_cutter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace wpk {

int32_t TwpkUtteranceCutter::Level(const uint8_t* aData, int64_t aCount) {
  const int64_t n = aCount / 2;
  if (n <= 0) return 0;
  double sum = 0;
  for (int64_t i = 0; i < n; ++i) {
    const double v = int16_t(uint16_t(aData[2 * i] | (aData[2 * i + 1] << 8)));
    sum += v * v;
  }
  // std::nearbyint rounds halves to even in the default rounding mode.
  const double level = std::nearbyint(100.0 * std::sqrt(sum / double(n)) / 32767.0);
  return int32_t(std::min(level, 100.0));
}

bool TwpkUtteranceCutter::AddBlock(const uint8_t* aData, int64_t aCount, int32_t aLevelMin,
                                   int32_t aBlockMs, int32_t aStopAfter, int64_t aMaxBytes) {
  FLastLevel = Level(aData, aCount);
  if (IsLoud(FLastLevel, aLevelMin)) {
    FHasAudio = true;
    FSilenceCounter = 0;
  } else if (FSilenceCounter < std::numeric_limits<int32_t>::max()) {
    ++FSilenceCounter;
  }
  if (!FHasAudio) return false;  // still waiting for sound: the block is dropped
  if (aCount > 0) FBuffer.insert(FBuffer.end(), aData, aData + aCount);
  if (FBuffer.empty()) return false;
  return int64_t(FSilenceCounter) * aBlockMs >= aStopAfter || AudioSize() >= aMaxBytes;
}

void TwpkUtteranceCutter::Reset() {
  FHasAudio = false;
  FSilenceCounter = 0;
  TBytes().swap(FBuffer);
}

TBytes TwpkUtteranceCutter::TakeAudio() {
  TBytes result;
  result.swap(FBuffer);
  Reset();
  return result;
}

}  // namespace wpk
