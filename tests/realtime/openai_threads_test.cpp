// The recorder's thread sends through the component while the main thread
// changes the client, the options and the recorder, or destroys the
// component.  Meant to be run under -fsanitize=thread as well.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/helpers.h"
#include "realtime/ws_apis.h"
#include "support/fakes.h"

namespace wpk {
namespace {

using test::TThreadedRecorder;

const char* const kCommit = R"({"type":"input_audio_buffer.commit"})";
const char* const kSessionCreated = R"({"type":"session.created","session":{}})";

// Every text written is a whole message: the session update, a commit, or
// an append of one whole chunk (all bytes equal).
void ExpectWholeMessages(const test::TFakeClient& aClient, const char* aName) {
  SCOPED_TRACE(aName);
  const std::string head = R"({"type":"input_audio_buffer.append","audio":")";
  int bad = 0;
  for (const auto& text : aClient.Texts()) {
    if (text == kCommit || text.find(R"("type":"session.update")") != std::string::npos) continue;
    bool ok = text.compare(0, head.size(), head) == 0 && text.size() > head.size() + 2;
    if (ok) {
      const TBytes pcm = wpkDecodeBase64Bytes(text.substr(head.size(), text.size() - head.size() - 2));
      ok = pcm.size() == TThreadedRecorder::kChunkBytes;
      for (size_t i = 1; ok && i < pcm.size(); ++i) ok = pcm[i] == pcm[0];
    }
    if (!ok && ++bad <= 3) ADD_FAILURE() << "broken message: " << text.substr(0, 80);
  }
}

TEST(ThreadsTest, ClientOptionsAndBacklogChangeWhileChunksFlow) {
  test::TFakeClient first, second;
  TThreadedRecorder recorder;
  TwpkWSAPI_OpenAI api;
  api.OpenAIOptions().SetMethod(wpkoaimTranscription);
  api.SetAudioRecorder(&recorder);
  api.SetClient(&first);
  first.Connect();  // starts the recorder's thread
  ASSERT_TRUE(recorder.WaitForChunks(3)) << "the recorder's thread delivers nothing";

  TwpkWS_API_OpenAI_Options beta, current;
  beta.SetMethod(wpkoaimTranscription);
  beta.SetProtocol(wpkoapBeta);
  current.SetMethod(wpkoaimTranscription);
  current.SetProtocol(wpkoapGA);

  const int chunksBefore = recorder.Chunks();
  for (int i = 0; i < 2000; ++i) {
    switch (i % 6) {
      case 0: api.SetClient(nullptr); break;
      case 1: api.SetClient(&second); break;
      case 2: api.SetOpenAIOptions(i % 4 ? beta : current); break;
      case 3: api.SetAudioBacklogMs(i % 12 == 3 ? 0 : 300); break;
      case 4: api.SetClient(&first); break;
      case 5:
        if (api.Client()) {
          // A session that becomes ready flushes the backlog from this thread.
          first.Receive(kSessionCreated);
          api.DiscardAudioBacklog();
        }
        break;
    }
    if (i % 500 == 499) {
      // Make sure the worker really ran in between.
      ASSERT_TRUE(recorder.WaitForChunks(recorder.Chunks() + 2));
    }
  }
  EXPECT_GT(recorder.Chunks(), chunksBefore);
  api.SetAudioRecorder(nullptr);  // stops the running recorder before unhooking it
  EXPECT_FALSE(recorder.Running());
  EXPECT_FALSE(recorder.OnAudioChunk);
  EXPECT_FALSE(recorder.OnUtteranceEnd);
  ExpectWholeMessages(first, "first client");
  ExpectWholeMessages(second, "second client");
  EXPECT_FALSE(first.Writes().empty());
  EXPECT_FALSE(second.Writes().empty());
}

TEST(ThreadsTest, ComponentDestroyedWhileChunksFlow) {
  test::TFakeClient client;
  TThreadedRecorder recorder;
  for (int round = 0; round < 200; ++round) {
    auto api = std::make_unique<TwpkWSAPI_OpenAI>();
    api->SetClient(&client);
    api->SetAudioRecorder(&recorder);
    api->SetAudioBacklogMs(round % 2 ? 500 : 0);
    client.Connect();
    ASSERT_TRUE(recorder.WaitForChunks(recorder.Chunks() + 1)) << "round " << round;
    api.reset();  // the recorder is running: stopped, then unhooked
    ASSERT_FALSE(recorder.Running()) << "round " << round;
    ASSERT_FALSE(recorder.OnAudioChunk) << "round " << round;
    ASSERT_FALSE(recorder.OnUtteranceEnd);
    ASSERT_FALSE(recorder.OnAudio);
  }
  ExpectWholeMessages(client, "client");
}

TEST(ThreadsTest, RecorderReplacedWhileChunksFlow) {
  test::TFakeClient client;
  TThreadedRecorder first, second;
  TwpkWSAPI_OpenAI api;
  std::vector<std::string> log;
  api.OnAudioStop = [&](TwpkWS_API_OpenAI*) { log.push_back("audio stop"); };
  api.SetClient(&client);
  for (int round = 0; round < 100; ++round) {
    TThreadedRecorder& from = round % 2 ? second : first;
    TThreadedRecorder& to = round % 2 ? first : second;
    api.SetAudioRecorder(&from);
    client.Connect();
    ASSERT_TRUE(from.WaitForChunks(from.Chunks() + 1)) << "round " << round;
    api.SetAudioRecorder(&to);  // the running recorder is stopped first
    ASSERT_FALSE(from.Running());
    ASSERT_FALSE(from.OnAudioChunk);
    ASSERT_TRUE(to.OnAudioChunk);
    ASSERT_EQ(log.size(), size_t(2 * round + 1)) << "the replaced recorder was not stopped";
    client.Disconnect();  // stops the new recorder as every disconnect does
  }
  EXPECT_EQ(log.size(), 200u);
  ExpectWholeMessages(client, "client");
}

// A callback the recorder's thread already holds when the component goes.
TEST(ThreadsTest, CallbacksOutlivingTheComponentDoNothing) {
  test::TFakeClient client;
  test::TFakeRecorder recorder;
  TwpkOnAudioChunkEvent chunk;
  std::function<void(TwpkAudioRecorder_Base*)> end, start;
  {
    TwpkWSAPI_OpenAI api;
    api.SetClient(&client);
    api.SetAudioRecorder(&recorder);
    int commits = 0;
    api.OnAudioCommit = [&](TwpkWS_API_OpenAI*) { ++commits; };
    chunk = recorder.OnAudioChunk;
    end = recorder.OnUtteranceEnd;
    start = recorder.OnStart;
    chunk(&recorder, TBytes(TThreadedRecorder::kChunkBytes, 1));
    end(&recorder);
    EXPECT_EQ(client.Writes().size(), 2u);
    EXPECT_EQ(commits, 1);
  }
  std::thread worker([&] {
    chunk(&recorder, TBytes(TThreadedRecorder::kChunkBytes, 2));
    end(&recorder);
    start(&recorder);
  });
  worker.join();
  EXPECT_EQ(client.Writes().size(), 2u);
}

}  // namespace
}  // namespace wpk
