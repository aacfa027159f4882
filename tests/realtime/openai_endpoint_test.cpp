// Endpoints, handshake lines, options and the host configuration of the
// realtime API component.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "realtime/realtime_hosts.h"
#include "realtime/ws_apis.h"
#include "support/fakes.h"

namespace wpk {
namespace {

// The environment is read once, at first use; set it before anything runs.
const bool kEnvironmentSet = [] {
  setenv(kwpkOpenAIRealtimeHostEnv, "127.0.0.1:18443", 1);
  setenv(kwpkAzureHostSuffixEnv, "azure.example.test", 1);
  setenv(kwpkLocalRealtimeAddressEnv, "127.0.0.1:18765", 1);
  return true;
}();

// Restores the process-wide hosts after each test.
class HostsTest : public ::testing::Test {
protected:
  void SetUp() override {
    FHost = wpkOpenAIRealtimeHost();
    FSuffix = wpkAzureHostSuffix();
  }
  void TearDown() override {
    wpkSetOpenAIRealtimeHost(FHost);
    wpkSetAzureHostSuffix(FSuffix);
  }
  std::string FHost, FSuffix;
};

TEST_F(HostsTest, InitialValuesComeFromTheEnvironmentAndSettersOverrideThem) {
  ASSERT_TRUE(kEnvironmentSet);
  EXPECT_EQ(wpkOpenAIRealtimeHost(), "127.0.0.1:18443");
  EXPECT_EQ(wpkAzureHostSuffix(), "azure.example.test");
  wpkSetOpenAIRealtimeHost("rt.local");
  wpkSetAzureHostSuffix("suffix.local");
  EXPECT_EQ(wpkOpenAIRealtimeHost(), "rt.local");
  EXPECT_EQ(wpkAzureHostSuffix(), "suffix.local");
  EXPECT_STREQ(kwpkDefaultOpenAIRealtimeHost, "api.openai.com");
  EXPECT_STREQ(kwpkDefaultAzureHostSuffix, "openai.azure.com");
  EXPECT_EQ(wpkLocalRealtimeAddress(), "127.0.0.1:18765");
  wpkSetLocalRealtimeAddress("127.0.0.1:1");
  EXPECT_EQ(wpkLocalRealtimeAddress(), "127.0.0.1:1");
  wpkSetLocalRealtimeAddress(kwpkDefaultLocalRealtimeAddress);
}

struct EndpointCase {
  const char* Name;
  TwpkWSAPIOpenAIProtocol Protocol;
  TwpkWSAPIOpenAIProvider Provider;
  TwpkWSAPIOpenAIMethod Method;
  const char* Expected;
};

class EndpointTest : public HostsTest, public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(EndpointTest, URLFollowsProviderMethodAndProtocol) {
  wpkSetOpenAIRealtimeHost("api.openai.com");
  wpkSetAzureHostSuffix("openai.azure.com");
  wpkSetLocalRealtimeAddress("127.0.0.1:8765");
  TwpkWSAPI_OpenAI api;
  auto& o = api.OpenAIOptions();
  o.InputAudio().SetModel("whisper-1");
  o.AzureOptions().SetResourceName("my-res");
  o.AzureOptions().SetDeploymentId("dep-1");
  o.SetProtocol(GetParam().Protocol);
  o.SetProvider(GetParam().Provider);
  o.SetMethod(GetParam().Method);
  EXPECT_EQ(api.URL(), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndpointTest,
    ::testing::Values(
        EndpointCase{"BetaOpenAIConversation", wpkoapBeta, wpkoaipOpenAI, wpkoaimConverstation,
                     "wss://api.openai.com/v1/realtime?model=whisper-1"},
        EndpointCase{"BetaOpenAITranscription", wpkoapBeta, wpkoaipOpenAI, wpkoaimTranscription,
                     "wss://api.openai.com/v1/realtime?intent=transcription"},
        EndpointCase{"BetaAzureConversation", wpkoapBeta, wpkoaipAzure, wpkoaimConverstation,
                     "wss://api.openai.com/v1/realtime?model=whisper-1"},
        EndpointCase{"BetaAzureTranscription", wpkoapBeta, wpkoaipAzure, wpkoaimTranscription,
                     "wss://my-res.openai.azure.com/openai/realtime?api-version=2024-05-15"
                     "&deployment=dep-1"},
        EndpointCase{"OpenAIConversation", wpkoapGA, wpkoaipOpenAI, wpkoaimConverstation,
                     "wss://api.openai.com/v1/realtime?model=whisper-1"},
        EndpointCase{"OpenAITranscription", wpkoapGA, wpkoaipOpenAI, wpkoaimTranscription,
                     "wss://api.openai.com/v1/realtime?intent=transcription"},
        EndpointCase{"AzureConversation", wpkoapGA, wpkoaipAzure, wpkoaimConverstation,
                     "wss://api.openai.com/v1/realtime?model=whisper-1"},
        EndpointCase{"AzureTranscription", wpkoapGA, wpkoaipAzure, wpkoaimTranscription,
                     "wss://my-res.openai.azure.com/openai/v1/realtime?intent=transcription"},
        EndpointCase{"LocalTranscription", wpkoapGA, wpkoaipLocal, wpkoaimTranscription,
                     "ws://127.0.0.1:8765/v1/realtime?intent=transcription"},
        EndpointCase{"BetaLocalTranscription", wpkoapBeta, wpkoaipLocal, wpkoaimTranscription,
                     "ws://127.0.0.1:8765/v1/realtime?intent=transcription"},
        EndpointCase{"LocalConversation", wpkoapGA, wpkoaipLocal, wpkoaimConverstation,
                     "ws://127.0.0.1:8765/v1/realtime?model=whisper-1"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(HostsTest, URLUsesTheConfiguredHostsAndInsertsValuesUnchanged) {
  wpkSetOpenAIRealtimeHost("127.0.0.1:9001");
  wpkSetAzureHostSuffix("127.0.0.1:9002");
  wpkSetLocalRealtimeAddress("127.0.0.1:9003");
  TwpkWSAPI_OpenAI api;
  auto& o = api.OpenAIOptions();
  o.SetProtocol(wpkoapBeta);
  EXPECT_EQ(api.URL(), "wss://127.0.0.1:9001/v1/realtime?model=");  // defaults, empty model
  o.SetMethod(wpkoaimTranscription);
  o.InputAudio().SetModel("ignored for transcription");
  EXPECT_EQ(api.URL(), "wss://127.0.0.1:9001/v1/realtime?intent=transcription");
  o.SetProvider(wpkoaipAzure);
  o.AzureOptions().SetAPIVersion(" v&1 ");
  EXPECT_EQ(api.URL(), "wss://.127.0.0.1:9002/openai/realtime?api-version= v&1 &deployment=");
  o.SetProtocol(wpkoapGA);
  EXPECT_EQ(api.URL(), "wss://.127.0.0.1:9002/openai/v1/realtime?intent=transcription");
  o.SetProvider(wpkoaipLocal);
  EXPECT_EQ(api.URL(), "ws://127.0.0.1:9003/v1/realtime?intent=transcription");
}

TEST(HandshakeTest, BetaAddsBetaLineAndBearerOnlyWithAKey) {
  TwpkWSAPI_OpenAI api;
  api.OpenAIOptions().SetProtocol(wpkoapBeta);
  test::TFakeClient client;
  client.OnHandshake = [](TwpkWSConnectionPtr, TwpkStringList& h) { h.Add("X-User: 1"); };
  api.SetClient(&client);
  client.Activate();  // the component takes over OnHandshake

  TwpkStringList headers = client.Handshake();
  ASSERT_EQ(headers.Count(), 1);
  EXPECT_EQ(headers.Strings(0), "OpenAI-Beta: realtime=v1");

  api.OpenAIOptions().SetApiKey("test-key-not-a-real-key");  // read at each handshake
  for (auto provider : {wpkoaipOpenAI, wpkoaipAzure}) {
    api.OpenAIOptions().SetProvider(provider);
    headers = client.Handshake();
    ASSERT_EQ(headers.Count(), 2);
    EXPECT_EQ(headers.Strings(0), "OpenAI-Beta: realtime=v1");
    EXPECT_EQ(headers.Strings(1), "Authorization: Bearer test-key-not-a-real-key");
  }
  // The local engine is never given the key.
  api.OpenAIOptions().SetProvider(wpkoaipLocal);
  headers = client.Handshake();
  ASSERT_EQ(headers.Count(), 1);
  EXPECT_EQ(headers.Strings(0), "OpenAI-Beta: realtime=v1");
}

TEST(HandshakeTest, CurrentShapeSendsOnlyTheProvidersKeyLine) {
  const struct {
    TwpkWSAPIOpenAIProvider Provider;
    const char* Key;
    std::vector<std::string> Lines;
  } cases[] = {
      {wpkoaipOpenAI, "test-key-123", {"Authorization: Bearer test-key-123"}},
      {wpkoaipAzure, "test-key-123", {"api-key: test-key-123"}},
      {wpkoaipLocal, "test-key-123", {}},  // the local engine is never given the key
      {wpkoaipOpenAI, "", {}},
      {wpkoaipAzure, "", {}},
      {wpkoaipLocal, "", {}},
  };
  TwpkWSAPI_OpenAI api;
  EXPECT_EQ(api.OpenAIOptions().Protocol(), wpkoapGA) << "the current shape is the default";
  test::TFakeClient client;
  api.SetClient(&client);
  client.Activate();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Provider) + " key '" + c.Key + "'");
    api.OpenAIOptions().SetProvider(c.Provider);
    api.OpenAIOptions().SetApiKey(c.Key);
    const TwpkStringList headers = client.Handshake();
    std::vector<std::string> lines;
    for (int i = 0; i < headers.Count(); ++i) lines.push_back(headers.Strings(i));
    EXPECT_EQ(lines, c.Lines);
  }
}

TEST(HandshakeTest, KeepsExistingLinesAndAppendsInOrder) {
  TwpkWSAPI_OpenAI api;
  api.OpenAIOptions().SetProtocol(wpkoapBeta);
  api.OpenAIOptions().SetApiKey("test-key-123");
  TwpkStringList headers;
  headers.Add("Origin: x");
  api.DoClientHandshake(nullptr, headers);
  ASSERT_EQ(headers.Count(), 3);
  EXPECT_EQ(headers.Strings(0), "Origin: x");
  EXPECT_EQ(headers.Strings(1), "OpenAI-Beta: realtime=v1");
  EXPECT_EQ(headers.Strings(2), "Authorization: Bearer test-key-123");
}

TEST(HandshakeTest, HandlerLeftOnAClientIsHarmlessAfterTheComponentIsGone) {
  test::TFakeClient client;
  {
    TwpkWSAPI_OpenAI api;
    api.SetClient(&client);
    client.Activate();
  }
  EXPECT_EQ(client.Handshake().Count(), 0);
}

TEST(OptionsTest, AssignCopiesKeyMethodProtocolAndInputAudioOnly) {
  TwpkWS_API_OpenAI_Options source, target;
  source.SetApiKey("test-key-123");
  source.SetMethod(wpkoaimTranscription);
  source.SetProtocol(wpkoapBeta);
  source.SetProvider(wpkoaipAzure);
  source.InputAudio().SetModel("whisper-1");
  source.InputAudio().SetLanguage("en");
  source.InputAudio().SetPrompt("p");
  source.AzureOptions().SetResourceName("src-res");
  source.AzureOptions().SetDeploymentId("src-dep");
  source.AzureOptions().SetAPIVersion("2099-01-01");
  target.AzureOptions().SetResourceName("dst-res");

  TwpkWSAPI_OpenAI api;
  api.SetOpenAIOptions(source);  // writing the property assigns
  target.Assign(source);
  for (const TwpkWS_API_OpenAI_Options* o : {&api.OpenAIOptions(), &target}) {
    EXPECT_EQ(o->ApiKey(), "test-key-123");
    EXPECT_EQ(o->Method(), wpkoaimTranscription);
    EXPECT_EQ(o->Protocol(), wpkoapBeta);
    EXPECT_EQ(o->InputAudio().Model(), "whisper-1");
    EXPECT_EQ(o->InputAudio().Language(), "en");
    EXPECT_EQ(o->InputAudio().Prompt(), "p");
    EXPECT_EQ(o->Provider(), wpkoaipOpenAI);
    EXPECT_EQ(o->AzureOptions().DeploymentId(), "");
    EXPECT_EQ(o->AzureOptions().APIVersion(), "2024-05-15");
  }
  EXPECT_EQ(api.OpenAIOptions().AzureOptions().ResourceName(), "");
  EXPECT_EQ(target.AzureOptions().ResourceName(), "dst-res");
}

TEST(OptionsTest, CopyTakesEveryValue) {
  TwpkWS_API_OpenAI_Options source;
  source.SetApiKey("test-key-not-a-real-key");
  source.SetMethod(wpkoaimTranscription);
  source.SetProtocol(wpkoapBeta);
  source.SetProvider(wpkoaipLocal);
  source.InputAudio().SetModel("whisper-1");
  source.AzureOptions().SetResourceName("res");
  source.AzureOptions().SetDeploymentId("dep");
  TwpkWS_API_OpenAI_Options copy = source;
  TwpkWS_API_OpenAI_Options assigned;
  assigned = source;
  for (const TwpkWS_API_OpenAI_Options* o : {&copy, &assigned}) {
    EXPECT_EQ(o->ApiKey(), "test-key-not-a-real-key");
    EXPECT_EQ(o->Method(), wpkoaimTranscription);
    EXPECT_EQ(o->Protocol(), wpkoapBeta);
    EXPECT_EQ(o->Provider(), wpkoaipLocal);
    EXPECT_EQ(o->InputAudio().Model(), "whisper-1");
    EXPECT_EQ(o->AzureOptions().ResourceName(), "res");
    EXPECT_EQ(o->AzureOptions().DeploymentId(), "dep");
  }
}

TEST(ComponentTest, DefaultsAndVersion) {
  TwpkWSAPI_OpenAI api;
  EXPECT_EQ(api.Version(), "2025.5.0");
  EXPECT_FALSE(api.RawMessages());
  EXPECT_EQ(api.Client(), nullptr);
  EXPECT_EQ(api.AudioRecorder(), nullptr);
  EXPECT_EQ(api.AudioBacklogMs(), 0);
  EXPECT_FALSE(api.SessionReady());
  EXPECT_EQ(api.OpenAIOptions().Method(), wpkoaimConverstation);
  EXPECT_EQ(api.OpenAIOptions().Provider(), wpkoaipOpenAI);
  EXPECT_EQ(api.OpenAIOptions().Protocol(), wpkoapGA);
  EXPECT_EQ(api.ClassName(), "TwpkWSAPI_OpenAI");
}

}  // namespace
}  // namespace wpk
