#include "resampler.h"

#include <speex/speex_resampler.h>

#include <stdexcept>
#include <string>

namespace wpk::engine {

TResampler::TResampler(uint32_t inRate, uint32_t outRate, int quality)
    : FInRate(inRate), FOutRate(outRate) {
  int err = 0;
  FState = speex_resampler_init(1, inRate, outRate, quality, &err);
  if (!FState || err != RESAMPLER_ERR_SUCCESS)
    throw std::runtime_error(std::string("cannot create the resampler: ") +
                             speex_resampler_strerror(err));
  speex_resampler_skip_zeros(FState);
}

TResampler::~TResampler() {
  if (FState) speex_resampler_destroy(FState);
}

std::vector<int16_t> TResampler::Process(const int16_t* samples, size_t count) {
  std::vector<int16_t> out;
  out.resize(count * FOutRate / FInRate + 64);
  size_t have = 0;
  while (count > 0) {
    spx_uint32_t inLen = static_cast<spx_uint32_t>(count);
    if (out.size() - have < 64) out.resize(out.size() * 2);
    spx_uint32_t outLen = static_cast<spx_uint32_t>(out.size() - have);
    speex_resampler_process_int(FState, 0, samples, &inLen, out.data() + have, &outLen);
    samples += inLen;
    count -= inLen;
    FConsumed += inLen;
    have += outLen;
    if (inLen == 0 && outLen == 0) break;  // cannot happen with room to write; be safe
  }
  out.resize(have);
  FProduced += have;
  return out;
}

std::vector<int16_t> TResampler::Flush() {
  // Feed silence until the output has caught up with the input.
  const uint64_t expected = FConsumed * FOutRate / FInRate;
  std::vector<int16_t> out;
  const std::vector<int16_t> zeros(static_cast<size_t>(speex_resampler_get_input_latency(FState)) + 64, 0);
  for (int round = 0; round < 8 && FProduced < expected; ++round) {
    std::vector<int16_t> outBuf(zeros.size() * FOutRate / FInRate + 64);
    spx_uint32_t inLen = static_cast<spx_uint32_t>(zeros.size());
    spx_uint32_t outLen = static_cast<spx_uint32_t>(outBuf.size());
    speex_resampler_process_int(FState, 0, zeros.data(), &inLen, outBuf.data(), &outLen);
    uint64_t take = std::min<uint64_t>(outLen, expected - FProduced);
    out.insert(out.end(), outBuf.begin(), outBuf.begin() + static_cast<ptrdiff_t>(take));
    FProduced += take;
  }
  return out;
}

}  // namespace wpk::engine
