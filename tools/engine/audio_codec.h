// Audio payloads of the realtime protocol: Base64 text (RFC 4648, standard
// alphabet, padded) and WAV files holding 16-bit PCM.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wpk::engine {

using TBytes = std::vector<uint8_t>;
using TSamples = std::vector<int16_t>;

// Strict decoding: only the standard alphabet, a length that is a multiple
// of four and "=" padding at the end; anything else gives nullopt.
std::optional<TBytes> Base64Decode(std::string_view text);
std::string Base64Encode(const uint8_t* data, size_t size);

// Little-endian 16-bit samples from raw PCM bytes (a trailing odd byte is
// ignored).
TSamples PcmToSamples(const uint8_t* data, size_t size);

struct TWavInfo {
  uint16_t FormatTag = 0;     // 1 = PCM (0xFFFE with a PCM sub-format counts as 1)
  uint16_t Channels = 0;
  uint32_t SampleRate = 0;
  uint16_t BitsPerSample = 0;
  size_t DataOffset = 0;      // of the PCM bytes in the file
  size_t DataSize = 0;        // clamped to what the file holds
};

// Reads the RIFF/WAVE structure; nullopt with `error` set when the bytes
// are not a WAV file.  A data size larger than the file (a recorder that did
// not patch its header) is clamped to the bytes present.
std::optional<TWavInfo> ParseWav(const TBytes& file, std::string& error);

// True when the bytes start like a RIFF/WAVE file.
bool LooksLikeWav(const TBytes& bytes);

}  // namespace wpk::engine
