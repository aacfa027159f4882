// The component drives the recorder on connect and disconnect and sends
// every audio chunk as one "input_audio_buffer.append" message.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav_file.h"
#include "base/streams.h"
#include "realtime/ws_apis.h"
#include "support/fakes.h"

namespace wpk {
namespace {

// A 24 kHz mono 16-bit WAV file with five samples.
const TBytes kWav = {
    0x52, 0x49, 0x46, 0x46, 0x2e, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6d,
    0x74, 0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0xc0, 0x5d, 0x00, 0x00,
    0x80, 0xbb, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x0a, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xff, 0x7f, 0x00, 0x80, 0x34, 0x12, 0x01, 0x00};
const char* const kWavBase64 =
    "UklGRi4AAABXQVZFZm10IBAAAAABAAEAwF0AAIC7AAACABAAZGF0YQoAAAAAAP9/AIA0EgEA";

std::string Append(const std::string& aBase64) {
  return R"({"type":"input_audio_buffer.append","audio":")" + aBase64 + R"("})";
}

class AudioTest : public ::testing::Test {
protected:
  void SetUp() override {
    FAPI.OpenAIOptions().SetProtocol(wpkoapBeta);
    FAPI.SetClient(&FClient);
    FAPI.SetAudioRecorder(&FRecorder);
    FAPI.OnConnect = [this](TwpkWSConnectionPtr) { FLog.push_back("connect"); };
    FAPI.OnDisconnect = [this](TwpkWSConnectionPtr, int aCode) {
      FLog.push_back("disconnect " + std::to_string(aCode));
    };
    FAPI.OnAudioStart = [this](TwpkWS_API_OpenAI* Sender) {
      EXPECT_EQ(Sender, &FAPI);
      FLog.push_back("audio start");
    };
    FAPI.OnAudioStop = [this](TwpkWS_API_OpenAI* Sender) {
      EXPECT_EQ(Sender, &FAPI);
      FLog.push_back("audio stop");
    };
  }

  test::TFakeClient FClient;
  test::TFakeRecorder FRecorder;
  TwpkWSAPI_OpenAI FAPI;
  std::vector<std::string> FLog;
};

TEST_F(AudioTest, ConnectStartsAndDisconnectStopsTheRecorder) {
  FClient.Connect();
  EXPECT_TRUE(FRecorder.Recording);
  FClient.Disconnect(1006);
  EXPECT_FALSE(FRecorder.Recording);
  FClient.Connect();  // a reconnect starts it again
  EXPECT_EQ(FRecorder.StartCount, 2);
  EXPECT_EQ(FRecorder.StopCount, 1);
  EXPECT_EQ(FLog, (std::vector<std::string>{"connect", "audio start", "disconnect 1006",
                                            "audio stop", "connect", "audio start"}));
}

TEST_F(AudioTest, WithoutRecorderConnectAndDisconnectOnlyRaiseTheirEvents) {
  FAPI.SetAudioRecorder(nullptr);
  FClient.Connect();
  FClient.Disconnect();
  EXPECT_EQ(FRecorder.StartCount, 0);
  EXPECT_EQ(FLog, (std::vector<std::string>{"connect", "disconnect 1000"}));
}

TEST_F(AudioTest, ChunkIsSentAsBase64OfTheWholeStream) {
  TwpkBytesStream wav(kWav);
  wav.Seek(0, soEnd);  // the recorder leaves the position anywhere
  FRecorder.Deliver(wav);
  TwpkBytesStream one(TBytes{'A'});
  FRecorder.Deliver(one);
  ASSERT_EQ(FClient.Writes().size(), 2u);
  EXPECT_EQ(FClient.Writes()[0].Text, Append(kWavBase64));
  EXPECT_EQ(FClient.Writes()[0].Size, 0);
  EXPECT_EQ(FClient.Writes()[0].Streaming, stmNone);
  EXPECT_EQ(FClient.Writes()[1].Text, Append("QQ=="));
}

TEST_F(AudioTest, EmptyChunkSendsNothing) {
  TwpkMemoryStream empty;
  FRecorder.Deliver(empty);
  EXPECT_TRUE(FClient.Writes().empty());
}

TEST_F(AudioTest, ChunkFromTheRecorderThreadReachesTheClient) {
  std::thread worker([this] {
    TwpkBytesStream wav(kWav);
    FRecorder.Deliver(wav);
  });
  worker.join();
  EXPECT_EQ(FClient.Texts(), std::vector<std::string>{Append(kWavBase64)});
}

TEST_F(AudioTest, ChunkWithoutClientIsDropped) {
  FAPI.SetClient(nullptr);
  TwpkBytesStream wav(kWav);
  EXPECT_NO_THROW(FRecorder.Deliver(wav));
  EXPECT_TRUE(FClient.Writes().empty());
}

TEST_F(AudioTest, ReplacedRecorderNoLongerSendsThroughTheComponent) {
  test::TFakeRecorder second;
  FAPI.SetAudioRecorder(&second);
  EXPECT_FALSE(FRecorder.OnAudio);
  EXPECT_FALSE(FRecorder.OnStart);
  EXPECT_FALSE(FRecorder.OnStop);
  TwpkBytesStream wav(kWav);
  FRecorder.Deliver(wav);
  EXPECT_TRUE(FClient.Writes().empty());
  second.Deliver(wav);
  EXPECT_EQ(FClient.Writes().size(), 1u);

  FClient.Connect();
  EXPECT_EQ(FRecorder.StartCount, 0);
  EXPECT_EQ(second.StartCount, 1);
  EXPECT_EQ(FLog, (std::vector<std::string>{"connect", "audio start"}));
}

TEST_F(AudioTest, RecorderDestroyedFirstIsForgotten) {
  auto recorder = std::make_unique<test::TFakeRecorder>();
  FAPI.SetAudioRecorder(recorder.get());
  recorder.reset();
  EXPECT_EQ(FAPI.AudioRecorder(), nullptr);
  FClient.Connect();
  FClient.Disconnect();
  EXPECT_EQ(FLog, (std::vector<std::string>{"connect", "disconnect 1000"}));
}

// ---- Current shape: the samples alone, then a commit ----

const char* const kCommit = R"({"type":"input_audio_buffer.commit"})";

class AudioCurrentShapeTest : public AudioTest {
protected:
  void SetUp() override {
    AudioTest::SetUp();
    FAPI.OpenAIOptions().SetProtocol(wpkoapGA);
  }
};

// A WAV image whose "data" chunk is not at byte 36: a LIST chunk of odd size
// (with its pad byte) lies between "fmt " and "data".
TBytes WavWithListChunk(const TBytes& aSamples) {
  TwpkWaveFormat format;
  TBytes wav = wpkWaveHeader(format, 0);
  wav.resize(36);  // RIFF header and "fmt " chunk
  for (uint8_t b : TBytes{'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0}) wav.push_back(b);
  for (uint8_t b : TBytes{'d', 'a', 't', 'a', uint8_t(aSamples.size()), 0, 0, 0}) wav.push_back(b);
  wav.insert(wav.end(), aSamples.begin(), aSamples.end());
  const uint32_t riff = uint32_t(wav.size() - 8);
  for (int i = 0; i < 4; ++i) wav[4 + i] = uint8_t(riff >> (8 * i));
  return wav;
}

TEST_F(AudioCurrentShapeTest, ChunkIsSentAsItsSamplesFollowedByACommit) {
  TwpkBytesStream wav(kWav);
  wav.Seek(0, soEnd);  // the recorder leaves the position anywhere
  FRecorder.Deliver(wav);
  ASSERT_EQ(FClient.Writes().size(), 2u);
  EXPECT_EQ(FClient.Writes()[0].Text, Append("AAD/fwCANBIBAA=="));  // the 10 data bytes
  EXPECT_EQ(FClient.Writes()[1].Text, kCommit);
  for (const auto& w : FClient.Writes()) {
    EXPECT_EQ(w.Size, 0);
    EXPECT_EQ(w.Streaming, stmNone);
  }
}

TEST_F(AudioCurrentShapeTest, TheHeaderIsParsedNotSkipped) {
  TwpkBytesStream wav(WavWithListChunk(TBytes{1, 2, 3, 4}));
  FRecorder.Deliver(wav);
  EXPECT_EQ(FClient.Texts(), (std::vector<std::string>{Append("AQIDBA=="), kCommit}));
}

TEST_F(AudioCurrentShapeTest, ChunksWithoutSamplesOrWithoutHeader) {
  TwpkBytesStream headerOnly(wpkWaveHeader(TwpkWaveFormat(), 0));
  FRecorder.Deliver(headerOnly);  // nothing to append, nothing to commit
  TwpkMemoryStream empty;
  FRecorder.Deliver(empty);
  EXPECT_TRUE(FClient.Writes().empty());
  TwpkBytesStream raw(TBytes{'A', 'B', 'C'});  // not a WAV image: taken as samples
  FRecorder.Deliver(raw);
  EXPECT_EQ(FClient.Texts(), (std::vector<std::string>{Append("QUJD"), kCommit}));
}

TEST_F(AudioCurrentShapeTest, AppendAndCommitFromTheRecorderThread) {
  std::thread worker([this] {
    TwpkBytesStream wav(kWav);
    FRecorder.Deliver(wav);
  });
  worker.join();
  EXPECT_EQ(FClient.Texts(), (std::vector<std::string>{Append("AAD/fwCANBIBAA=="), kCommit}));
}

TEST(AudioLifetimeTest, ComponentDestroyedFirstUnhooksTheRecorder) {
  test::TFakeRecorder recorder;
  {
    TwpkWSAPI_OpenAI api;
    api.SetAudioRecorder(&recorder);
    EXPECT_TRUE(recorder.OnAudio);
  }
  EXPECT_FALSE(recorder.OnAudio);
  EXPECT_FALSE(recorder.OnStart);
  recorder.Start();
  recorder.Stop();
  EXPECT_EQ(recorder.StopCount, 1);
}

}  // namespace
}  // namespace wpk
