// Attaching an API component to a client and detaching it again, from
// either side, including the destruction of either side.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/streams.h"
#include "realtime/realtime_hosts.h"
#include "realtime/ws_apis.h"
#include "support/fakes.h"

namespace wpk {
namespace {

// An API object that is not meant for clients.
class TPlainAPI : public TwpkWSAPI {};

class AttachTest : public ::testing::Test {
protected:
  void SetUp() override {
    FHost = wpkOpenAIRealtimeHost();
    wpkSetOpenAIRealtimeHost("127.0.0.1:9443");
    FAPI.OpenAIOptions().SetMethod(wpkoaimTranscription);
    FAPI.OpenAIOptions().SetProtocol(wpkoapBeta);
  }
  void TearDown() override { wpkSetOpenAIRealtimeHost(FHost); }

  std::string FHost;
  TwpkWSAPI_OpenAI FAPI;
};

TEST_F(AttachTest, RegisteringGivesTheClientTheEndpointAndTakesItsNotifyMode) {
  test::TFakeClient client;
  client.SetNotifyEvents(neNoSync);
  FAPI.SetClient(&client);
  EXPECT_EQ(client.RegisterCount(), 1);
  EXPECT_EQ(client.API(), &FAPI);
  EXPECT_EQ(FAPI.Client(), &client);
  EXPECT_EQ(FAPI.NotifyEvents(), neNoSync);
  EXPECT_EQ(client.URL(), "wss://127.0.0.1:9443/v1/realtime?intent=transcription");
}

TEST_F(AttachTest, SameClientTwiceRegistersOnce) {
  test::TFakeClient client;
  FAPI.SetClient(&client);
  FAPI.OpenAIOptions().SetMethod(wpkoaimConverstation);
  FAPI.SetClient(&client);
  EXPECT_EQ(client.RegisterCount(), 1);
  EXPECT_EQ(client.URL(), "wss://127.0.0.1:9443/v1/realtime?intent=transcription");
}

TEST_F(AttachTest, EmptyEndpointLeavesTheClientURL) {
  struct TNoURL : TwpkWSAPI_client {};
  test::TFakeClient client;
  client.SetURL("ws://kept/");
  TNoURL api;
  api.SetClient(&client);
  EXPECT_EQ(client.API(), &api);
  EXPECT_EQ(client.URL(), "ws://kept/");
}

TEST_F(AttachTest, DetachingUnregisters) {
  test::TFakeClient client;
  FAPI.SetClient(&client);
  FAPI.SetClient(nullptr);
  EXPECT_EQ(client.UnRegisterCount(), 1);
  EXPECT_EQ(client.API(), nullptr);
  EXPECT_EQ(FAPI.Client(), nullptr);
  std::vector<std::string> seen;
  FAPI.OnConnect = [&](TwpkWSConnectionPtr) { seen.push_back("connect"); };
  // A detached component ignores connects.
  FAPI.DoNotifyConnect(std::make_shared<test::TFakeConnection>());
  EXPECT_TRUE(seen.empty());
}

TEST_F(AttachTest, MovingToAnotherClientLeavesThePreviousOne) {
  test::TFakeClient first, second;
  FAPI.SetClient(&first);
  FAPI.SetClient(&second);
  EXPECT_EQ(first.UnRegisterCount(), 1);
  EXPECT_EQ(first.API(), nullptr);
  EXPECT_EQ(second.API(), &FAPI);
  EXPECT_EQ(FAPI.Client(), &second);
  EXPECT_EQ(second.URL(), "wss://127.0.0.1:9443/v1/realtime?intent=transcription");
  first.Receive(R"({"type":"transcription_session.created"})");
  second.Receive(R"({"type":"transcription_session.created"})");
  EXPECT_TRUE(first.Writes().empty());
  EXPECT_EQ(second.Writes().size(), 1u);
}

TEST_F(AttachTest, ClientRegisteringTheComponentAttachesItAndDetachesAPreviousOne) {
  test::TFakeClient client;
  TwpkWSAPI_OpenAI other;
  other.SetClient(&client);
  client.RegisterAPI(&FAPI);
  EXPECT_EQ(FAPI.Client(), &client);
  EXPECT_EQ(client.API(), &FAPI);
  EXPECT_EQ(other.Client(), nullptr);
}

TEST_F(AttachTest, DestroyingTheClientClearsTheComponentsClient) {
  auto client = std::make_unique<test::TFakeClient>();
  FAPI.SetClient(client.get());
  client.reset();
  EXPECT_EQ(FAPI.Client(), nullptr);
  TwpkBytesStream chunk(TBytes{1, 2, 3});
  test::TFakeRecorder recorder;
  FAPI.SetAudioRecorder(&recorder);
  EXPECT_NO_THROW(recorder.Deliver(chunk));  // nowhere to send: dropped
  test::TFakeClient next;
  FAPI.SetClient(&next);  // attaches as a fresh component
  EXPECT_EQ(next.RegisterCount(), 1);
}

TEST_F(AttachTest, DestroyingTheComponentUnregistersIt) {
  test::TFakeClient client;
  {
    TwpkWSAPI_OpenAI api;
    api.SetClient(&client);
    EXPECT_EQ(client.API(), &api);
  }
  EXPECT_EQ(client.API(), nullptr);
  EXPECT_EQ(client.UnRegisterCount(), 1);
  client.Connect();  // nothing attached: nothing delivered
}

TEST_F(AttachTest, LoadingRegistersOnlyAfterLoaded) {
  test::TFakeClient client;
  FAPI.BeginLoading();
  FAPI.SetClient(&client);
  EXPECT_EQ(client.RegisterCount(), 0);
  EXPECT_EQ(client.API(), nullptr);
  FAPI.Loaded();
  EXPECT_EQ(client.RegisterCount(), 1);
  EXPECT_EQ(client.API(), &FAPI);
  EXPECT_EQ(client.URL(), "wss://127.0.0.1:9443/v1/realtime?intent=transcription");
}

TEST_F(AttachTest, APIObjectsNotForClientsAreRefused) {
  test::TFakeClient client;
  TPlainAPI plain;
  for (auto call : {&test::TFakeClient::RegisterAPI, &test::TFakeClient::UnRegisterAPI}) {
    try {
      (client.*call)(&plain);
      ADD_FAILURE() << "no error raised";
    } catch (const EwpkException& e) {
      EXPECT_STREQ(e.what(), "Error API: TPlainAPI not supported.");
    }
  }
  EXPECT_EQ(client.API(), nullptr);
}

TEST_F(AttachTest, RawMessagesLeavesConnectAndDisconnectToTheClient) {
  test::TFakeClient client;
  test::TFakeRecorder recorder;
  FAPI.SetClient(&client);
  FAPI.SetAudioRecorder(&recorder);
  FAPI.SetRawMessages(true);
  int events = 0;
  FAPI.OnConnect = [&](TwpkWSConnectionPtr) { ++events; };
  FAPI.OnDisconnect = [&](TwpkWSConnectionPtr, int) { ++events; };
  client.Connect();
  client.Disconnect();
  EXPECT_EQ(events, 0);
  EXPECT_EQ(recorder.StartCount, 0);
}

TEST_F(AttachTest, ErrorAndExceptionNotificationsRaiseTheComponentsEvents) {
  test::TFakeClient client;
  FAPI.SetClient(&client);
  std::vector<std::string> seen;
  FAPI.OnError = [&](TwpkWSConnectionPtr, const std::string& e) { seen.push_back("error " + e); };
  FAPI.OnException = [&](TwpkWSConnectionPtr, const std::exception& e) {
    seen.push_back(std::string("exception ") + e.what());
  };
  auto connection = std::make_shared<test::TFakeConnection>();
  connection->SetMsgError("Connection Closed Gracefully.");
  FAPI.DoNotifyError(connection);
  const EwpkIOError io("socket failed");
  connection->SetMsgException("ignored");
  FAPI.DoNotifyException(connection, &io);
  FAPI.DoNotifyException("no object", nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"error Connection Closed Gracefully.",
                                            "exception socket failed", "exception no object"}));
}

}  // namespace
}  // namespace wpk
