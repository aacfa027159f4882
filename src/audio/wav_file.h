// RIFF/WAVE PCM files: the 44-byte header the recorder writes in front of
// every utterance, and a reader for PCM files used as a capture source.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "base/exceptions.h"
#include "base/streams.h"

namespace wpk {

// Audio input or WAV file failures; the message names the device or file.
WPK_DECLARE_EXCEPTION(EwpkAudioError, EwpkIOError);

// A PCM format: interleaved channels of BitsPerSample-bit samples.
struct TwpkWaveFormat {
  uint16_t Channels = 1;
  uint32_t SampleRate = 24000;
  uint16_t BitsPerSample = 16;

  // Bytes per frame (one sample of every channel).
  uint32_t BlockAlign() const { return Channels * (BitsPerSample / 8u); }
  uint32_t AvgBytesPerSec() const { return SampleRate * BlockAlign(); }
  // Bytes of aMilliseconds of audio, in whole frames.
  int64_t BytesForMs(int64_t aMilliseconds) const {
    return int64_t(SampleRate) * aMilliseconds / 1000 * BlockAlign();
  }
  // "24000 Hz, 1 channel, 16 bits"
  std::string Text() const;
  bool operator==(const TwpkWaveFormat&) const = default;
};

constexpr int kWaveHeaderSize = 44;

// The canonical 44-byte header: "RIFF", data size + 36, "WAVE", a 16-byte
// "fmt " chunk (PCM) and the "data" chunk header; numbers little-endian.
TBytes wpkWaveHeader(const TwpkWaveFormat& aFormat, uint32_t aDataSize);
void wpkWriteWaveHeader(TwpkStream& aStream, const TwpkWaveFormat& aFormat, uint32_t aDataSize);

// Where the PCM data of a WAV image lies.
struct TwpkWaveInfo {
  TwpkWaveFormat Format;
  int64_t DataOffset = 0;
  int64_t DataSize = 0;
};

// Parses a RIFF/WAVE PCM image held in memory (chunks in any order, odd
// chunks padded).  A data size beyond the image is cut to what is there.
// Raises EwpkAudioError naming aName when it is not RIFF/WAVE PCM.
TwpkWaveInfo wpkParseWave(const uint8_t* aData, int64_t aSize, const std::string& aName);

// Reads the PCM data of a WAV file from its start, block by block.
class TwpkWaveFileReader {
public:
  // Raises EwpkAudioError naming the file when it is missing, unreadable or
  // not RIFF/WAVE PCM.
  explicit TwpkWaveFileReader(const std::string& aFileName);

  const std::string& FileName() const { return FFileName; }
  const TwpkWaveFormat& Format() const { return FInfo.Format; }
  int64_t DataSize() const { return FInfo.DataSize; }
  // Bytes of data not yet read.
  int64_t Remaining() const { return FInfo.DataSize - FRead; }
  // Up to aCount bytes of data; 0 at the end.
  int64_t Read(void* aBuffer, int64_t aCount);

private:
  std::string FFileName;
  std::ifstream FFile;
  TwpkWaveInfo FInfo;
  int64_t FRead = 0;
};

}  // namespace wpk
