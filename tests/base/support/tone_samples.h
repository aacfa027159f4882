// Test recordings: 16-bit little-endian samples of a 24 kHz mono input.
#pragma once

#include <cmath>
#include <cstdint>

#include "base/streams.h"

namespace wpk::test {

// aSilenceMs of zero samples, aToneMs of a 440 Hz tone (amplitude 12000,
// loud for the recorder), aTailMs of zero samples.
inline TBytes ToneSamples(int aSilenceMs, int aToneMs, int aTailMs) {
  TBytes pcm;
  auto put = [&pcm](int16_t v) {
    pcm.push_back(uint8_t(v & 0xff));
    pcm.push_back(uint8_t((uint16_t(v) >> 8) & 0xff));
  };
  for (int i = 0; i < aSilenceMs * 24; ++i) put(0);
  for (int i = 0; i < aToneMs * 24; ++i)
    put(int16_t(12000 * std::sin(2 * M_PI * 440.0 * i / 24000.0)));
  for (int i = 0; i < aTailMs * 24; ++i) put(0);
  return pcm;
}

}  // namespace wpk::test
