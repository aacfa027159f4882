// The 44-byte WAV header and the WAV file reader with its errors.
#include <gtest/gtest.h>

#include <cstring>

#include "audio/wav_file.h"
#include "support/audio_test_support.h"

using namespace wpk;
using namespace wpk::test;

namespace {

uint32_t U32(const TBytes& b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
uint16_t U16(const TBytes& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
std::string Tag(const TBytes& b, size_t at) { return std::string(reinterpret_cast<const char*>(&b[at]), 4); }

// Expects aCall to raise EwpkAudioError whose message names aFile and holds aWhat.
template <class F>
void ExpectAudioError(F aCall, const std::string& aFile, const std::string& aWhat) {
  try {
    aCall();
    ADD_FAILURE() << "no error for " << aFile;
  } catch (const EwpkAudioError& E) {
    EXPECT_NE(std::string(E.what()).find(aFile), std::string::npos) << E.what();
    EXPECT_NE(std::string(E.what()).find(aWhat), std::string::npos) << E.what();
  }
}

}  // namespace

TEST(WavHeader, DefaultFormatEveryField) {
  TBytes h = wpkWaveHeader(TwpkWaveFormat{}, 96000);
  ASSERT_EQ(h.size(), 44u);
  EXPECT_EQ(Tag(h, 0), "RIFF");
  EXPECT_EQ(U32(h, 4), 96000u + 36u);
  EXPECT_EQ(Tag(h, 8), "WAVE");
  EXPECT_EQ(Tag(h, 12), "fmt ");
  EXPECT_EQ(U32(h, 16), 16u);
  EXPECT_EQ(U16(h, 20), 1u);       // PCM
  EXPECT_EQ(U16(h, 22), 1u);       // channels
  EXPECT_EQ(U32(h, 24), 24000u);   // samples per second
  EXPECT_EQ(U32(h, 28), 48000u);   // bytes per second
  EXPECT_EQ(U16(h, 32), 2u);       // block alignment
  EXPECT_EQ(U16(h, 34), 16u);      // bits per sample
  EXPECT_EQ(Tag(h, 36), "data");
  EXPECT_EQ(U32(h, 40), 96000u);
}

TEST(WavHeader, OtherFormatsAndStreamForm) {
  TwpkWaveFormat f;
  f.Channels = 2;
  f.SampleRate = 44100;
  f.BitsPerSample = 24;
  TwpkMemoryStream s;
  wpkWriteWaveHeader(s, f, 0);
  TBytes h = s.Bytes();
  ASSERT_EQ(h.size(), 44u);
  EXPECT_EQ(U32(h, 4), 36u);
  EXPECT_EQ(U16(h, 22), 2u);
  EXPECT_EQ(U32(h, 24), 44100u);
  EXPECT_EQ(U32(h, 28), 44100u * 6u);
  EXPECT_EQ(U16(h, 32), 6u);
  EXPECT_EQ(U16(h, 34), 24u);
  EXPECT_EQ(U32(h, 40), 0u);
}

TEST(WavReader, ReadsWhatWasWritten) {
  TTempDir dir;
  TSamples s;
  AppendTone(s, 100, 1000);
  TwpkWaveFormat f;
  f.SampleRate = 16000;
  WriteWav(dir.File("a.wav"), s, f);
  TwpkWaveFileReader r(dir.File("a.wav"));
  EXPECT_EQ(r.Format(), f);
  EXPECT_EQ(r.DataSize(), int64_t(s.size() * 2));
  TBytes got(size_t(r.DataSize()) + 10);
  EXPECT_EQ(r.Read(got.data(), 100), 100);
  EXPECT_EQ(r.Read(got.data() + 100, int64_t(got.size()) - 100), r.DataSize() - 100);
  EXPECT_EQ(r.Read(got.data(), 10), 0);
  got.resize(size_t(r.DataSize()));
  EXPECT_EQ(got, ToBytes(s));
}

TEST(WavReader, SkipsOtherChunksAndCutsDataToTheFile) {
  TTempDir dir;
  TBytes pcm = ToBytes(TSamples{1, 2, 3, 4});
  TBytes h = wpkWaveHeader(TwpkWaveFormat{}, 1000);  // declares more data than follows
  // Insert an odd-sized LIST chunk (padded) between "fmt " and "data".
  TBytes list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  TBytes file(h.begin(), h.begin() + 36);
  file.insert(file.end(), list.begin(), list.end());
  file.insert(file.end(), h.begin() + 36, h.end());
  file.insert(file.end(), pcm.begin(), pcm.end());
  WriteFile(dir.File("b.wav"), file);
  TwpkWaveFileReader r(dir.File("b.wav"));
  EXPECT_EQ(r.DataSize(), 8);
  TBytes got(8);
  EXPECT_EQ(r.Read(got.data(), 8), 8);
  EXPECT_EQ(got, pcm);
}

TEST(WavReader, ErrorsNameTheFile) {
  TTempDir dir;
  const std::string missing = dir.File("missing.wav");
  ExpectAudioError([&] { TwpkWaveFileReader r(missing); }, missing, "cannot open");

  const std::string text = dir.File("text.wav");
  WriteFile(text, TBytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'});
  ExpectAudioError([&] { TwpkWaveFileReader r(text); }, text, "not a RIFF/WAVE PCM file");

  const std::string empty = dir.File("empty.wav");
  WriteFile(empty, TBytes{});
  ExpectAudioError([&] { TwpkWaveFileReader r(empty); }, empty, "not a RIFF/WAVE PCM file");

  TBytes h = wpkWaveHeader(TwpkWaveFormat{}, 0);
  TBytes avi = h;
  std::memcpy(&avi[8], "AVI ", 4);
  const std::string aviFile = dir.File("avi.wav");
  WriteFile(aviFile, avi);
  ExpectAudioError([&] { TwpkWaveFileReader r(aviFile); }, aviFile, "not WAVE");

  TBytes flt = h;
  flt[20] = 3;  // IEEE float
  const std::string floatFile = dir.File("float.wav");
  WriteFile(floatFile, flt);
  ExpectAudioError([&] { TwpkWaveFileReader r(floatFile); }, floatFile, "not PCM");

  TBytes cut(h.begin(), h.begin() + 30);  // fmt chunk cut short
  const std::string cutFile = dir.File("cut.wav");
  WriteFile(cutFile, cut);
  ExpectAudioError([&] { TwpkWaveFileReader r(cutFile); }, cutFile, "short fmt chunk");

  TBytes noData(h.begin(), h.begin() + 36);
  const std::string noDataFile = dir.File("nodata.wav");
  WriteFile(noDataFile, noData);
  ExpectAudioError([&] { TwpkWaveFileReader r(noDataFile); }, noDataFile, "no data chunk");
}

TEST(WavParse, InMemoryImage) {
  TBytes img = wpkWaveHeader(TwpkWaveFormat{}, 4);
  img.insert(img.end(), {1, 0, 2, 0});
  TwpkWaveInfo info = wpkParseWave(img.data(), int64_t(img.size()), "image");
  EXPECT_EQ(info.DataOffset, 44);
  EXPECT_EQ(info.DataSize, 4);
  EXPECT_EQ(info.Format, TwpkWaveFormat{});
  ExpectAudioError([&] { wpkParseWave(img.data(), 10, "short image"); }, "short image", "no RIFF header");
}
