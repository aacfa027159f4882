// Sample-rate conversion of 16-bit mono audio with speexdsp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct SpeexResamplerState_;

namespace wpk::engine {

class TResampler {
public:
  // quality 0..10 (speexdsp's scale); throws std::runtime_error on failure.
  TResampler(uint32_t inRate, uint32_t outRate, int quality = 5);
  ~TResampler();
  TResampler(const TResampler&) = delete;
  TResampler& operator=(const TResampler&) = delete;

  // Converts the next block of a stream; the filter's start-up delay is
  // removed, so the output is aligned with the input.
  std::vector<int16_t> Process(const int16_t* samples, size_t count);
  // Drains the filter's tail at the end of the stream.
  std::vector<int16_t> Flush();

  uint32_t InRate() const { return FInRate; }
  uint32_t OutRate() const { return FOutRate; }

private:
  SpeexResamplerState_* FState = nullptr;
  uint32_t FInRate;
  uint32_t FOutRate;
  uint64_t FConsumed = 0;   // input samples given so far
  uint64_t FProduced = 0;   // output samples returned so far
};

}  // namespace wpk::engine
