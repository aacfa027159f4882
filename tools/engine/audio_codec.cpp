#include "audio_codec.h"

#include <array>
#include <cstring>

namespace wpk::engine {

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

std::optional<TBytes> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  TBytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and
        // nothing but padding after it.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        group <<= 6;
        continue;
      }
      if (pad) return std::nullopt;
      int8_t v = kDecode[static_cast<uint8_t>(c)];
      if (v < 0) return std::nullopt;
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(group));
  }
  return out;
}

std::string Base64Encode(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    uint32_t group = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < size) group |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < size) group |= data[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[group & 63] : '=';
  }
  return out;
}

TSamples PcmToSamples(const uint8_t* data, size_t size) {
  TSamples s(size / 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(Le16(data + 2 * i));
  return s;
}

bool LooksLikeWav(const TBytes& bytes) {
  return bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
         std::memcmp(bytes.data() + 8, "WAVE", 4) == 0;
}

std::optional<TWavInfo> ParseWav(const TBytes& file, std::string& error) {
  if (!LooksLikeWav(file)) {
    error = "not a WAV file (no RIFF/WAVE header)";
    return std::nullopt;
  }
  TWavInfo info;
  bool haveFormat = false;
  size_t pos = 12;
  while (pos + 8 <= file.size()) {
    const uint8_t* chunk = file.data() + pos;
    size_t size = Le32(chunk + 4);
    size_t body = pos + 8;
    size_t available = file.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > available) {
        error = "the WAV format chunk is truncated";
        return std::nullopt;
      }
      const uint8_t* f = file.data() + body;
      info.FormatTag = Le16(f);
      info.Channels = Le16(f + 2);
      info.SampleRate = Le32(f + 4);
      info.BitsPerSample = Le16(f + 14);
      // WAVE_FORMAT_EXTENSIBLE: the sub-format GUID starts with the tag.
      if (info.FormatTag == 0xFFFE && size >= 40) info.FormatTag = Le16(f + 24);
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) {
        error = "the WAV data chunk comes before its format chunk";
        return std::nullopt;
      }
      info.DataOffset = body;
      info.DataSize = size > available ? available : size;
      return info;
    }
    if (size > available) break;
    pos = body + size + (size & 1);
  }
  error = haveFormat ? "the WAV file has no data chunk" : "the WAV file has no format chunk";
  return std::nullopt;
}

}  // namespace wpk::engine
