// The offline engine's payload codecs: Base64, WAV headers and JSON.
#include "audio_codec.h"
#include "json_value.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace wpk::engine;

namespace {

TBytes Bytes(std::string_view s) { return TBytes(s.begin(), s.end()); }

void Put16(TBytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(TBytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutTag(TBytes& b, const char* tag) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(tag[i]));
}

// A WAV file: RIFF header, optional extra chunk, "fmt ", "data".
TBytes Wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const TBytes& data,
           bool extraChunk = false, uint32_t dataSizeField = UINT32_MAX) {
  TBytes b;
  PutTag(b, "RIFF");
  Put32(b, 0);  // patched below
  PutTag(b, "WAVE");
  if (extraChunk) {
    PutTag(b, "LIST");
    Put32(b, 3);
    b.insert(b.end(), {'a', 'b', 'c', 0});  // odd size, padded
  }
  PutTag(b, "fmt ");
  Put32(b, 16);
  Put16(b, tag);
  Put16(b, channels);
  Put32(b, rate);
  Put32(b, rate * channels * bits / 8);
  Put16(b, static_cast<uint16_t>(channels * bits / 8));
  Put16(b, bits);
  PutTag(b, "data");
  Put32(b, dataSizeField == UINT32_MAX ? static_cast<uint32_t>(data.size()) : dataSizeField);
  b.insert(b.end(), data.begin(), data.end());
  const uint32_t riff = static_cast<uint32_t>(b.size() - 8);
  std::memcpy(b.data() + 4, &riff, 4);
  return b;
}

}  // namespace

TEST(EngineBase64, DecodesCanonicalText) {
  const struct {
    const char* text;
    const char* bytes;
  } cases[] = {{"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"},
               {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"}};
  for (const auto& c : cases) {
    auto out = Base64Decode(c.text);
    ASSERT_TRUE(out) << c.text;
    EXPECT_EQ(std::string(out->begin(), out->end()), c.bytes) << c.text;
    EXPECT_EQ(Base64Encode(out->data(), out->size()), c.text);
  }
}

TEST(EngineBase64, RejectsMalformedText) {
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zg==Zg==", "Zm9v!", "Zm9 v", "Zm9v\n",
                          "Zm-_", "Zm=v", "Zm9vYmFy="})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(EngineWav, ReadsPcmFormatAndData) {
  const TBytes pcm = {1, 0, 0xff, 0xff, 0x00, 0x80};
  for (bool extra : {false, true}) {
    std::string error;
    const TBytes file = Wav(1, 1, 24000, 16, pcm, extra);
    auto info = ParseWav(file, error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(info->FormatTag, 1);
    EXPECT_EQ(info->Channels, 1);
    EXPECT_EQ(info->SampleRate, 24000u);
    EXPECT_EQ(info->BitsPerSample, 16);
    ASSERT_EQ(info->DataSize, pcm.size());
    TSamples s = PcmToSamples(file.data() + info->DataOffset, info->DataSize);
    EXPECT_EQ(s, (TSamples{1, -1, -32768}));
  }
}

TEST(EngineWav, ClampsAnOversizedDataLength) {
  // A recorder that streams leaves 0xFFFFFFFF (or too much) in the header.
  std::string error;
  auto info = ParseWav(Wav(1, 1, 24000, 16, TBytes(10, 0), false, 0xFFFFFFFFu), error);
  ASSERT_TRUE(info) << error;
  EXPECT_EQ(info->DataSize, 10u);
}

TEST(EngineWav, RejectsWhatIsNotAWavFile) {
  TBytes good = Wav(1, 1, 24000, 16, TBytes(4, 0));
  TBytes noData(good.begin(), good.begin() + 36);  // fmt only
  TBytes truncatedFmt(good.begin(), good.begin() + 28);
  const struct {
    const char* name;
    TBytes bytes;
  } cases[] = {{"empty", {}},
               {"raw pcm", TBytes(100, 7)},
               {"RIFF but not WAVE", Bytes(std::string_view("RIFF\x04\0\0\0AVI LIST", 16))},
               {"no data chunk", noData},
               {"truncated fmt", truncatedFmt}};
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseWav(c.bytes, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  EXPECT_TRUE(LooksLikeWav(good));
  EXPECT_FALSE(LooksLikeWav(TBytes(100, 0)));
}

TEST(EngineJson, ParsesValuesAndKeepsMemberOrder) {
  TJson v = TJson::Parse(R"( {"b":1,"a":[true,false,null,-1.5e2,"x\u00e9\ud83d\ude00\n"],"c":{}} )");
  ASSERT_TRUE(v.IsObject());
  ASSERT_EQ(v.Members().size(), 3u);
  EXPECT_EQ(v.Members()[0].first, "b");
  EXPECT_EQ(v.Find("b")->AsNumber(), 1);
  const auto& a = v.Find("a")->Items();
  ASSERT_EQ(a.size(), 5u);
  EXPECT_TRUE(a[0].AsBool());
  EXPECT_TRUE(a[2].IsNull());
  EXPECT_EQ(a[3].AsNumber(), -150);
  EXPECT_EQ(a[4].AsString(), "x\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_TRUE(v.Find("c")->IsObject());
  EXPECT_EQ(v.Find("missing"), nullptr);
}

TEST(EngineJson, RejectsInvalidText) {
  for (const char* bad : {"", "{", "{\"a\"}", "{\"a\":1,}", "[1,]", "01", "1.", "-", "+1", "tru", "'x'",
                          "\"a\nb\"", "\"\\x\"", "\"\\ud800\"", "{} {}", "nul", "[1 2]", "\"abc"})
    EXPECT_THROW(TJson::Parse(bad), EJsonError) << bad;
  std::string deep(100, '[');
  EXPECT_THROW(TJson::Parse(deep + std::string(100, ']')), EJsonError);
}

TEST(EngineJson, WritesCompactTextWithMinimalEscapes) {
  TJson v = TJson::Object({{"s", "a\"b\\c/d\n\t\x01\b\f"}, {"n", 24000}, {"f", 0.5}, {"z", TJson()}});
  // "/" stays as it is and backspace/form feed use \u escapes: the client's
  // decoder takes only \" \\ \n \r \t and \u.
  EXPECT_EQ(v.Dump(), R"({"s":"a\"b\\c/d\n\t\u0001\u0008\u000c","n":24000,"f":0.5,"z":null})");
  EXPECT_EQ(TJson::Parse(v.Dump()).Dump(), v.Dump());
}
