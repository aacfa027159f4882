// libFuzzer target for the RIFF/WAVE parser of the file capture source.
//
// Any image either raises EwpkAudioError or gives a PCM format whose data
// lies inside the image; anything else (another exception, a memory error)
// is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/wav_file.h"

namespace {

[[noreturn]] void Fail(const char* aWhat, const wpk::TwpkWaveInfo& aInfo) {
  std::fprintf(stderr, "wav_fuzz: %s (offset %lld, size %lld, %s)\n", aWhat,
               static_cast<long long>(aInfo.DataOffset), static_cast<long long>(aInfo.DataSize),
               aInfo.Format.Text().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  wpk::TwpkWaveInfo info;
  try {
    info = wpk::wpkParseWave(aData, static_cast<int64_t>(aSize), "fuzz.wav");
  } catch (const wpk::EwpkAudioError&) {
    return 0;
  }
  const int64_t size = static_cast<int64_t>(aSize);
  if (info.DataOffset < 0 || info.DataOffset > size) Fail("data offset outside the image", info);
  if (info.DataSize < 0 || info.DataSize > size - info.DataOffset)
    Fail("data size beyond the image", info);
  if (info.Format.BlockAlign() == 0) Fail("accepted a format without whole bytes", info);
  if (info.DataSize % info.Format.BlockAlign() != 0) Fail("data size not in whole frames", info);
  // What a reader does with the format must not fault either.
  (void)info.Format.Text();
  (void)info.Format.BytesForMs(1000);
  return 0;
}
