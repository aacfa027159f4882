// The component drives the recorder on connect and disconnect and sends
// every audio chunk as one "input_audio_buffer.append" message.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_recorder_wave.h"
#include "audio/wav_file.h"
#include "base/helpers.h"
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

// ---- Streaming recorder: one append per chunk, a commit per utterance ----

// A 4800-byte chunk (100 ms at 24 kHz mono 16-bit) whose bytes differ from
// those of every other chunk number.
TBytes Chunk(int aNumber, size_t aSize = 4800) {
  TBytes pcm(aSize);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(aNumber * 31 + i);
  return pcm;
}

std::string AppendOf(const TBytes& aPCM) { return Append(wpkEncodeBase64Bytes(aPCM)); }

// The PCM an append carries; empty (and a test failure) for any other text.
TBytes AudioOf(const std::string& aText) {
  const std::string head = R"({"type":"input_audio_buffer.append","audio":")";
  const std::string tail = R"("})";
  if (aText.compare(0, head.size(), head) != 0 || aText.size() < head.size() + tail.size() ||
      aText.compare(aText.size() - tail.size(), tail.size(), tail) != 0) {
    ADD_FAILURE() << "not an append: " << aText.substr(0, 80);
    return TBytes();
  }
  return wpkDecodeBase64Bytes(aText.substr(head.size(), aText.size() - head.size() - tail.size()));
}

class StreamingTest : public AudioTest,
                      public ::testing::WithParamInterface<TwpkWSAPIOpenAIProtocol> {
protected:
  void SetUp() override {
    AudioTest::SetUp();
    FAPI.OpenAIOptions().SetProtocol(GetParam());
    FAPI.OnAudioCommit = [this](TwpkWS_API_OpenAI* Sender) {
      EXPECT_EQ(Sender, &FAPI);
      // Raised after the commit has been written.
      ASSERT_FALSE(FClient.Writes().empty());
      EXPECT_EQ(FClient.Writes().back().Text, kCommit);
      ++FCommits;
    };
  }
  int FCommits = 0;
};

TEST_P(StreamingTest, EachChunkIsOneAppendAndTheUtteranceEndOneCommit) {
  const std::vector<TBytes> chunks = {Chunk(1), Chunk(2), Chunk(3)};
  for (const auto& c : chunks) FRecorder.DeliverChunk(c);
  FRecorder.EndUtterance();
  const auto writes = FClient.Writes();
  ASSERT_EQ(writes.size(), 4u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(AudioOf(writes[i].Text), chunks[i]) << "append " << i;
    EXPECT_EQ(writes[i].Text, AppendOf(chunks[i]));
  }
  EXPECT_EQ(writes[3].Text, kCommit);
  for (const auto& w : writes) {
    EXPECT_EQ(w.Size, 0);
    EXPECT_EQ(w.Streaming, stmNone);
  }
  EXPECT_EQ(FCommits, 1);
}

TEST_P(StreamingTest, NoCommitWithoutAudioSinceTheLastOne) {
  FRecorder.EndUtterance();  // an utterance with no audio
  FRecorder.DeliverChunk(TBytes());  // an empty chunk is no audio either
  FRecorder.EndUtterance();
  EXPECT_TRUE(FClient.Writes().empty());
  FRecorder.DeliverChunk(Chunk(1));
  FRecorder.EndUtterance();
  FRecorder.EndUtterance();  // nothing new since that commit
  EXPECT_EQ(FClient.Texts(), (std::vector<std::string>{AppendOf(Chunk(1)), kCommit}));
  EXPECT_EQ(FCommits, 1);
}

TEST_P(StreamingTest, ChunksFromTheRecorderThread) {
  std::thread worker([this] {
    for (int i = 0; i < 5; ++i) FRecorder.DeliverChunk(Chunk(i));
    FRecorder.EndUtterance();
  });
  worker.join();
  const auto texts = FClient.Texts();
  ASSERT_EQ(texts.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(AudioOf(texts[i]), Chunk(i));
  EXPECT_EQ(texts[5], kCommit);
}

TEST_P(StreamingTest, ReplacedRecorderIsUnhookedFromTheStreamingEventsToo) {
  EXPECT_TRUE(FRecorder.OnAudioChunk);
  EXPECT_TRUE(FRecorder.OnUtteranceEnd);
  test::TFakeRecorder second;
  FAPI.SetAudioRecorder(&second);
  EXPECT_FALSE(FRecorder.OnAudioChunk);
  EXPECT_FALSE(FRecorder.OnUtteranceEnd);
  FRecorder.DeliverChunk(Chunk(1));
  FRecorder.EndUtterance();
  EXPECT_TRUE(FClient.Writes().empty());
  FAPI.SetAudioRecorder(nullptr);
  EXPECT_FALSE(second.OnAudioChunk);
  EXPECT_FALSE(second.OnUtteranceEnd);
}

INSTANTIATE_TEST_SUITE_P(Shapes, StreamingTest, ::testing::Values(wpkoapGA, wpkoapBeta),
                         [](const auto& info) {
                           return std::string(info.param == wpkoapGA ? "Current" : "Preview");
                         });

TEST_F(AudioCurrentShapeTest, WholeChunkCommitRaisesOnAudioCommit) {
  int commits = 0;
  FAPI.OnAudioCommit = [&](TwpkWS_API_OpenAI*) { ++commits; };
  TwpkBytesStream wav(kWav);
  FRecorder.Deliver(wav);
  EXPECT_EQ(commits, 1);
  FAPI.OpenAIOptions().SetProtocol(wpkoapBeta);  // one append, no commit
  FRecorder.Deliver(wav);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(FClient.Writes().size(), 3u);
}

// ---- Audio backlog ----

const char* const kSessionCreated = R"({"type":"session.created","session":{}})";

class BacklogTest : public AudioCurrentShapeTest {
protected:
  void SetUp() override {
    AudioCurrentShapeTest::SetUp();
    auto& o = FAPI.OpenAIOptions();
    o.SetMethod(wpkoaimTranscription);
    o.InputAudio().SetModel("whisper-1");
    FAPI.OnAudioCommit = [this](TwpkWS_API_OpenAI*) { ++FCommits; };
    FAPI.SetAudioBacklogMs(1000);
  }
  // The session update the announcement is answered with.
  std::string Update() {
    const auto texts = FClient.Texts();
    for (const auto& t : texts)
      if (t.find(R"("type":"session.update")") != std::string::npos) return t;
    ADD_FAILURE() << "no session update";
    return std::string();
  }
  int FCommits = 0;
};

TEST_F(BacklogTest, DefaultIsZeroAndThenAudioGoesOutAtOnce) {
  TwpkWSAPI_OpenAI api;
  EXPECT_EQ(api.AudioBacklogMs(), 0);
  EXPECT_FALSE(api.SessionReady());
  FAPI.SetAudioBacklogMs(0);
  FClient.Connect();
  FRecorder.DeliverChunk(Chunk(1));  // before the session update
  EXPECT_EQ(FClient.Texts(), std::vector<std::string>{AppendOf(Chunk(1))});
  FClient.Disconnect();
  EXPECT_FALSE(FRecorder.Recording) << "without a backlog the disconnect stops the recorder";
}

TEST_F(BacklogTest, AudioBeforeTheSessionUpdateIsKeptAndSentAfterItInOrder) {
  FRecorder.DeliverChunk(Chunk(1));  // before the connect
  FRecorder.DeliverChunk(Chunk(2));
  FRecorder.EndUtterance();
  FRecorder.DeliverChunk(Chunk(3));
  FClient.Connect();
  FRecorder.DeliverChunk(Chunk(4));  // connected, no session yet
  TwpkBytesStream wav(kWav);
  FRecorder.Deliver(wav);  // whole chunks are kept the same way
  EXPECT_TRUE(FClient.Writes().empty());
  EXPECT_FALSE(FAPI.SessionReady());
  EXPECT_EQ(FAPI.AudioBacklogHeldMs(), 400);  // 4 x 100 ms and 5 samples
  EXPECT_EQ(FCommits, 0);

  FClient.Receive(kSessionCreated);
  EXPECT_TRUE(FAPI.SessionReady());
  EXPECT_EQ(FAPI.AudioBacklogHeldMs(), 0);
  const auto texts = FClient.Texts();
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_NE(texts[0].find(R"("type":"session.update")"), std::string::npos);
  EXPECT_EQ(AudioOf(texts[1]), Chunk(1));
  EXPECT_EQ(AudioOf(texts[2]), Chunk(2));
  EXPECT_EQ(texts[3], kCommit);
  EXPECT_EQ(AudioOf(texts[4]), Chunk(3));
  EXPECT_EQ(AudioOf(texts[5]), Chunk(4));
  // The whole chunk: its samples and a commit (which also closes chunks 3-4).
  EXPECT_EQ(texts[6], Append("AAD/fwCANBIBAA=="));
  EXPECT_EQ(texts[7], kCommit);
  EXPECT_EQ(FCommits, 2);

  // Set up: audio goes out as it comes.
  FRecorder.DeliverChunk(Chunk(5));
  FRecorder.EndUtterance();
  EXPECT_EQ(FClient.Texts().size(), 10u);
  EXPECT_EQ(AudioOf(FClient.Texts()[8]), Chunk(5));
  EXPECT_EQ(FClient.Texts()[9], kCommit);
  EXPECT_EQ(FCommits, 3);
}

TEST_F(BacklogTest, DisconnectKeepsTheRecorderAndAudioWaitsForTheNextSession) {
  FClient.Connect();
  FClient.Receive(kSessionCreated);
  FRecorder.DeliverChunk(Chunk(1));  // sent to the first session
  FClient.Disconnect(1006);
  EXPECT_TRUE(FRecorder.Recording) << "with a backlog the disconnect leaves the recorder on";
  EXPECT_EQ(FRecorder.StopCount, 0);
  EXPECT_FALSE(FAPI.SessionReady());
  // The rest of the utterance is kept; its commit follows it.
  FRecorder.DeliverChunk(Chunk(2));
  FRecorder.EndUtterance();
  const size_t sent = FClient.Writes().size();
  ASSERT_EQ(sent, 2u);  // update, chunk 1

  FClient.Connect();  // the recorder is running: not started again
  EXPECT_EQ(FRecorder.StartCount, 1);
  EXPECT_EQ(FClient.Writes().size(), sent);
  FClient.Receive(kSessionCreated);
  const auto texts = FClient.Texts();
  ASSERT_EQ(texts.size(), sent + 3);
  EXPECT_EQ(texts[sent], texts[0]);  // the update again
  EXPECT_EQ(AudioOf(texts[sent + 1]), Chunk(2));
  EXPECT_EQ(texts[sent + 2], kCommit);
  EXPECT_EQ(FLog, (std::vector<std::string>{"connect", "audio start", "disconnect 1006",
                                            "connect"}));
}

TEST_F(BacklogTest, AnUtteranceWhoseAudioWentToTheLostSessionIsNotCommittedToTheNext) {
  FClient.Connect();
  FClient.Receive(kSessionCreated);
  FRecorder.DeliverChunk(Chunk(1));
  FClient.Disconnect();
  FRecorder.EndUtterance();  // its audio went to the lost session
  FClient.Connect();
  FClient.Receive(kSessionCreated);
  FRecorder.EndUtterance();
  const auto texts = FClient.Texts();
  ASSERT_EQ(texts.size(), 3u);  // update, chunk 1, update
  EXPECT_EQ(texts[2], texts[0]);
  EXPECT_EQ(FCommits, 0);
}

TEST_F(BacklogTest, TheOldestAudioIsDroppedBeyondTheLimit) {
  FAPI.SetAudioBacklogMs(250);
  FRecorder.DeliverChunk(Chunk(1));
  FRecorder.DeliverChunk(Chunk(2));
  FRecorder.EndUtterance();  // its commit goes with its audio
  FRecorder.DeliverChunk(Chunk(3));
  FRecorder.DeliverChunk(Chunk(4));
  FRecorder.DeliverChunk(Chunk(5));
  EXPECT_EQ(FAPI.AudioBacklogHeldMs(), 200);
  FClient.Connect();
  FClient.Receive(kSessionCreated);
  const auto texts = FClient.Texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(AudioOf(texts[1]), Chunk(4));
  EXPECT_EQ(AudioOf(texts[2]), Chunk(5));
  FRecorder.EndUtterance();
  EXPECT_EQ(FClient.Texts().back(), kCommit);
}

TEST_F(BacklogTest, LoweringTheLimitTrimsAndZeroDropsEverything) {
  for (int i = 1; i <= 5; ++i) FRecorder.DeliverChunk(Chunk(i));
  EXPECT_EQ(FAPI.AudioBacklogHeldMs(), 500);
  FAPI.SetAudioBacklogMs(300);
  EXPECT_EQ(FAPI.AudioBacklogHeldMs(), 300);
  FAPI.SetAudioBacklogMs(0);
  EXPECT_EQ(FAPI.AudioBacklogHeldMs(), 0);
  FAPI.SetAudioBacklogMs(-5);
  EXPECT_EQ(FAPI.AudioBacklogMs(), 0);
}

// The duration of kept audio follows the recorder's format when it has one.
TEST_F(BacklogTest, TheLimitIsMeasuredAtTheRecordersRate) {
  const struct {
    const char* Name;
    int32_t SampleRate;  // 0: a recorder without WAV options
    int32_t HeldMs;      // after five 4800-byte chunks, limit 300 ms
  } cases[] = {
      {"no format: 24 kHz mono 16-bit", 0, 300},
      {"16 kHz: 150 ms per chunk", 16000, 300},
      {"48 kHz: 50 ms per chunk", 48000, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TwpkWSAPI_OpenAI api;
    api.SetAudioBacklogMs(300);
    TwpkAudioRecorderWave wave;
    wave.WaveOptions().SetSampleRate(c.SampleRate ? c.SampleRate : 24000);
    test::TFakeRecorder plain;
    TwpkAudioRecorderStreaming* recorder = c.SampleRate ? static_cast<TwpkAudioRecorderStreaming*>(&wave) : &plain;
    api.SetAudioRecorder(recorder);
    for (int i = 1; i <= 5; ++i) recorder->OnAudioChunk(recorder, Chunk(i));
    EXPECT_EQ(api.AudioBacklogHeldMs(), c.HeldMs);
    api.SetAudioRecorder(nullptr);
  }
}

TEST_F(BacklogTest, DiscardDropsTheKeptAudio) {
  FRecorder.DeliverChunk(Chunk(1));
  FRecorder.EndUtterance();
  FAPI.DiscardAudioBacklog();
  EXPECT_EQ(FAPI.AudioBacklogHeldMs(), 0);
  FClient.Connect();
  FClient.Receive(kSessionCreated);
  EXPECT_EQ(FClient.Writes().size(), 1u);  // the update only
  EXPECT_EQ(FCommits, 0);
}

TEST_F(BacklogTest, AnnouncementClaimedByTheHandlerReleasesTheKeptAudio) {
  FAPI.OnOpenAIEvent = [](TwpkWS_API_OpenAI*, const std::string&, bool& Handled) {
    Handled = true;
  };
  FClient.Connect();
  FRecorder.DeliverChunk(Chunk(1));
  FClient.Receive(R"({"type":"session.updated"})");  // not the announcement
  EXPECT_TRUE(FClient.Writes().empty());
  FClient.Receive(kSessionCreated);
  EXPECT_TRUE(FAPI.SessionReady());
  EXPECT_EQ(FClient.Texts(), std::vector<std::string>{AppendOf(Chunk(1))});
}

}  // namespace
}  // namespace wpk
