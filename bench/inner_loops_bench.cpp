// Memory speed of the per-byte loops of the frame path: payload masking (in
// place and while copying) and the UTF-8 tests of received text.  Google
// Benchmark; not part of ctest.  Run, for instance:
//   build/bench/inner_loops_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/helpers.h"
#include "base/utf8_internal.h"
#include "base/utf8_validator.h"
#include "websocket/ws_frame.h"

namespace {

using namespace wpk;

constexpr uint8_t kKey[4] = {0x37, 0xFA, 0x21, 0x3D};

// Text of one- to four-byte characters (about half the bytes outside ASCII),
// cut back to a whole character.
std::string MixedText(size_t aSize) {
  static const std::string kSample =
      "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xE2\x80\x94 "                     // Latin, dash
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, "                          // Cyrillic
      "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82 "  // CJK
      "\xF0\x9F\x98\x80 ok, the quick brown fox. ";                                 // emoji, ASCII
  std::string text;
  text.reserve(aSize + kSample.size());
  while (text.size() < aSize) text += kSample;
  text.resize(aSize);
  while (!text.empty() && !wpkIsValidUTF8(text)) text.pop_back();
  return text;
}

std::string AsciiText(size_t aSize) {
  static const std::string kSample = "The quick brown fox jumps over the lazy dog 0123456789.\n";
  std::string text;
  while (text.size() < aSize) text += kSample;
  text.resize(aSize);
  return text;
}

// Args: size, offset of the start from a 64-byte boundary, key offset.
void BM_MaskBytes(benchmark::State& aState) {
  const size_t size = static_cast<size_t>(aState.range(0));
  const size_t start = static_cast<size_t>(aState.range(1));
  const size_t keyOffset = static_cast<size_t>(aState.range(2));
  std::vector<uint8_t> buffer(size + 64, 0x5A);
  uint8_t* data = buffer.data() + start;
  for (auto _ : aState) {
    wpkMaskBytes(data, size, kKey, keyOffset);
    benchmark::ClobberMemory();
  }
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_MaskBytes)->Args({1 << 16, 0, 0})->Args({1 << 16, 3, 1})->Args({1 << 20, 0, 0})
    ->Args({1 << 20, 5, 3});

void BM_MaskCopy(benchmark::State& aState) {
  const size_t size = static_cast<size_t>(aState.range(0));
  const size_t start = static_cast<size_t>(aState.range(1));
  std::vector<uint8_t> source(size + 64, 0x5A), dest(size + 64);
  for (auto _ : aState) {
    wpkMaskCopy(dest.data() + start, source.data(), size, kKey);
    benchmark::ClobberMemory();
  }
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_MaskCopy)->Args({1 << 16, 0})->Args({1 << 16, 7})->Args({1 << 20, 0});

// The frame reader's test (wpkIsValidUTF8Bytes); arg 1: 0 ASCII, 1 mixed.
void BM_FrameUTF8(benchmark::State& aState) {
  const size_t size = static_cast<size_t>(aState.range(0));
  const std::string text = aState.range(1) ? MixedText(size) : AsciiText(size);
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  for (auto _ : aState) {
    bool ok = wpkIsValidUTF8Bytes(data, text.size(), true);
    benchmark::DoNotOptimize(ok);
  }
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) *
                           static_cast<int64_t>(text.size()));
  aState.SetLabel(aState.range(1) ? "mixed" : "ascii");
}
BENCHMARK(BM_FrameUTF8)->Args({1 << 16, 0})->Args({1 << 16, 1})->Args({1 << 20, 0})
    ->Args({1 << 20, 1});

// The reader's test of text as it arrives (TwpkUTF8Validator), fed in
// pieces of arg 2 bytes (cut anywhere, also inside characters).
void BM_IncrementalUTF8(benchmark::State& aState) {
  const size_t size = static_cast<size_t>(aState.range(0));
  const size_t piece = static_cast<size_t>(aState.range(2));
  const std::string text = aState.range(1) ? MixedText(size) : AsciiText(size);
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  for (auto _ : aState) {
    TwpkUTF8Validator validator;
    bool ok = true;
    for (size_t at = 0; at < text.size() && ok; at += piece)
      ok = validator.Feed(data + at, std::min(piece, text.size() - at));
    ok = ok && validator.Finish(true);
    benchmark::DoNotOptimize(ok);
  }
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) *
                           static_cast<int64_t>(text.size()));
  aState.SetLabel(aState.range(1) ? "mixed" : "ascii");
}
BENCHMARK(BM_IncrementalUTF8)->Args({1 << 20, 0, 16381})->Args({1 << 20, 1, 16381})
    ->Args({1 << 20, 1, 1000});

// The string helper (wpkIsValidUTF8).
void BM_StringUTF8(benchmark::State& aState) {
  const size_t size = static_cast<size_t>(aState.range(0));
  const std::string text = aState.range(1) ? MixedText(size) : AsciiText(size);
  for (auto _ : aState) {
    bool ok = wpkIsValidUTF8(text);
    benchmark::DoNotOptimize(ok);
  }
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) *
                           static_cast<int64_t>(text.size()));
  aState.SetLabel(aState.range(1) ? "mixed" : "ascii");
}
BENCHMARK(BM_StringUTF8)->Args({1 << 16, 0})->Args({1 << 16, 1});

// The portable byte path alone (what processors without SSSE3 run).
void BM_ScalarUTF8(benchmark::State& aState) {
  const size_t size = static_cast<size_t>(aState.range(0));
  const std::string text = aState.range(1) ? MixedText(size) : AsciiText(size);
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  for (auto _ : aState) {
    bool ok = detail::IsValidUTF8Scalar(data, text.size());
    benchmark::DoNotOptimize(ok);
  }
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) *
                           static_cast<int64_t>(text.size()));
  aState.SetLabel(aState.range(1) ? "mixed" : "ascii");
}
BENCHMARK(BM_ScalarUTF8)->Args({1 << 16, 0})->Args({1 << 16, 1});

}  // namespace

BENCHMARK_MAIN();
