#include "audio/wav_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace wpk {

namespace {

void PutU16(TBytes& B, size_t aAt, uint32_t aValue) {
  B[aAt] = uint8_t(aValue);
  B[aAt + 1] = uint8_t(aValue >> 8);
}

void PutU32(TBytes& B, size_t aAt, uint32_t aValue) {
  for (int i = 0; i < 4; ++i) B[aAt + i] = uint8_t(aValue >> (8 * i));
}

void PutTag(TBytes& B, size_t aAt, const char* aTag) { std::memcpy(&B[aAt], aTag, 4); }

uint16_t GetU16(const uint8_t* P) { return uint16_t(P[0] | (P[1] << 8)); }

uint32_t GetU32(const uint8_t* P) {
  return uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
}

[[noreturn]] void NotWave(const std::string& aName, const std::string& aWhy) {
  throw EwpkAudioError(aName + ": not a RIFF/WAVE PCM file (" + aWhy + ")");
}

constexpr uint16_t kFormatPCM = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

std::string TwpkWaveFormat::Text() const {
  return std::to_string(SampleRate) + " Hz, " + std::to_string(Channels) +
         (Channels == 1 ? " channel, " : " channels, ") + std::to_string(BitsPerSample) + " bits";
}

TBytes wpkWaveHeader(const TwpkWaveFormat& aFormat, uint32_t aDataSize) {
  const uint32_t bytesPerSample = aFormat.BitsPerSample / 8u;
  TBytes h(kWaveHeaderSize, 0);
  PutTag(h, 0, "RIFF");
  PutU32(h, 4, aDataSize + 36);
  PutTag(h, 8, "WAVE");
  PutTag(h, 12, "fmt ");
  PutU32(h, 16, 16);
  PutU16(h, 20, kFormatPCM);
  PutU16(h, 22, aFormat.Channels);
  PutU32(h, 24, aFormat.SampleRate);
  PutU32(h, 28, aFormat.Channels * aFormat.SampleRate * bytesPerSample);
  PutU16(h, 32, aFormat.Channels * bytesPerSample);
  PutU16(h, 34, aFormat.BitsPerSample);
  PutTag(h, 36, "data");
  PutU32(h, 40, aDataSize);
  return h;
}

void wpkWriteWaveHeader(TwpkStream& aStream, const TwpkWaveFormat& aFormat, uint32_t aDataSize) {
  aStream.WriteBytes(wpkWaveHeader(aFormat, aDataSize));
}

TwpkWaveInfo wpkParseWave(const uint8_t* aData, int64_t aSize, const std::string& aName) {
  if (aSize < 12 || std::memcmp(aData, "RIFF", 4) != 0) NotWave(aName, "no RIFF header");
  if (std::memcmp(aData + 8, "WAVE", 4) != 0) NotWave(aName, "RIFF form is not WAVE");
  TwpkWaveInfo info;
  bool haveFormat = false, haveData = false;
  int64_t at = 12;
  while (!haveData && at + 8 <= aSize) {
    const uint8_t* chunk = aData + at;
    const int64_t size = GetU32(chunk + 4);
    const int64_t body = at + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || body + 16 > aSize) NotWave(aName, "short fmt chunk");
      uint16_t tag = GetU16(chunk + 8);
      // Extensible format: the sub-format GUID starts with the real tag.
      if (tag == kFormatExtensible && size >= 40 && body + 26 <= aSize) tag = GetU16(chunk + 8 + 24);
      if (tag != kFormatPCM) NotWave(aName, "format tag " + std::to_string(tag) + " is not PCM");
      info.Format.Channels = GetU16(chunk + 10);
      info.Format.SampleRate = GetU32(chunk + 12);
      info.Format.BitsPerSample = GetU16(chunk + 22);
      if (info.Format.BlockAlign() == 0) NotWave(aName, "no channels or samples under 8 bits");
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) NotWave(aName, "data chunk before the fmt chunk");
      info.DataOffset = body;
      info.DataSize = std::min(size, aSize - body);
      info.DataSize -= info.DataSize % info.Format.BlockAlign();
      haveData = true;
    }
    at = body + size + (size & 1);
  }
  if (!haveFormat) NotWave(aName, "no fmt chunk");
  if (!haveData) NotWave(aName, "no data chunk");
  return info;
}

TwpkWaveFileReader::TwpkWaveFileReader(const std::string& aFileName) : FFileName(aFileName) {
  FFile.open(aFileName, std::ios::binary);
  if (!FFile) throw EwpkAudioError(aFileName + ": cannot open the WAV file (missing or unreadable)");
  FFile.seekg(0, std::ios::end);
  const int64_t fileSize = FFile.tellg();
  // Collect the RIFF header and every chunk before "data" (skipping the
  // bodies of chunks other than "fmt "), then parse that image.
  std::vector<uint8_t> image;
  auto readAt = [&](int64_t aAt, int64_t aCount) {
    const size_t old = image.size();
    image.resize(old + size_t(aCount));
    FFile.clear();
    FFile.seekg(aAt);
    FFile.read(reinterpret_cast<char*>(image.data() + old), aCount);
    image.resize(old + size_t(FFile.gcount()));
  };
  readAt(0, 12);
  int64_t at = 12;
  while (image.size() >= 12 && at + 8 <= fileSize) {
    readAt(at, 8);
    const uint8_t* chunk = image.data() + image.size() - 8;
    const bool isData = std::memcmp(chunk, "data", 4) == 0;
    const bool isFormat = std::memcmp(chunk, "fmt ", 4) == 0;
    const int64_t size = GetU32(chunk + 4);
    if (isData) {
      // The image ends at the data chunk's header; its extent is the file's.
      FInfo = wpkParseWave(image.data(), int64_t(image.size()), aFileName);
      FInfo.DataOffset = at + 8;
      FInfo.DataSize = std::min(size, fileSize - FInfo.DataOffset);
      FInfo.DataSize -= FInfo.DataSize % FInfo.Format.BlockAlign();
      FFile.clear();
      FFile.seekg(FInfo.DataOffset);
      return;
    }
    const int64_t padded = size + (size & 1);
    if (isFormat) {
      if (padded > 1024) NotWave(aFileName, "oversized fmt chunk");
      readAt(at + 8, padded);  // a short read shows as a short chunk
    } else {
      // Drop the header of a chunk we skip.
      image.resize(image.size() - 8);
    }
    at += 8 + padded;
  }
  wpkParseWave(image.data(), int64_t(image.size()), aFileName);  // names the fault
  throw EwpkAudioError(aFileName + ": not a RIFF/WAVE PCM file (no data chunk)");
}

int64_t TwpkWaveFileReader::Read(void* aBuffer, int64_t aCount) {
  const int64_t n = std::min(aCount, Remaining());
  if (n <= 0) return 0;
  FFile.read(static_cast<char*>(aBuffer), n);
  const int64_t got = FFile.gcount();
  FRead += got;
  if (got < n) FRead = FInfo.DataSize;  // file shrank under us: treat as the end
  return got;
}

}  // namespace wpk
