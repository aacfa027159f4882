// Reading the service's events, dispatching them to the component's events,
// and the session update sent in answer to the session announcement.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/helpers.h"
#include "json/json.h"
#include "realtime/openai_events.h"
#include "realtime/ws_apis.h"
#include "support/fakes.h"

namespace wpk {
namespace {

// Messages as the service sends them.
const std::string kSessionCreated =
    R"({"type":"transcription_session.created","event_id":"event_BPEt1bm8nQgWjIdLuRo7A",)"
    R"("session":{"id":"sess_BPEt1Ajm9jRHCBV0XgLzS","object":"realtime.transcription_session",)"
    R"("expires_at":0,"input_audio_noise_reduction":null,"turn_detection":{"type":"server_vad",)"
    R"("threshold":0.5,"prefix_padding_ms":300,"silence_duration_ms":500},)"
    R"("input_audio_format":"pcm16","input_audio_transcription":null,)"
    R"("client_secret":null,"include":null}})";
const std::string kDelta =
    R"({"type":"conversation.item.input_audio_transcription.delta",)"
    R"("event_id":"event_BPEt5Xw9hA2kZ1Yq0PbCd","item_id":"item_BPEt3lVYd6GqB5rGQ2r1x",)"
    R"("content_index":0,"delta":" said \"hi\"\nthen left"})";
const std::string kCompleted =
    R"({"type":"conversation.item.input_audio_transcription.completed",)"
    R"("event_id":"event_BPEt7Cq2Lm0aRbT9sXyZw","item_id":"item_BPEt3lVYd6GqB5rGQ2r1x",)"
    R"("content_index":2,"transcript":"Hello, world. Caf\u00e9 \"ok\"."})";
const std::string kError =
    R"({"type":"error","event_id":"event_BPEu0XyZ7AbCdEfGhIjKl","error":{)"
    R"("type":"invalid_request_error","code":"invalid_value","message":"Invalid value: )"
    R"('whisper-2'. Supported values are: 'whisper-1' and 'gpt-4o-transcribe'.",)"
    R"("param":"session.input_audio_transcription.model","event_id":null}})";
const std::string kSpeechStarted =
    R"({"type":"input_audio_buffer.speech_started","event_id":"event_1","audio_start_ms":64,)"
    R"("item_id":"item_2"})";

// ---- Message classes ----

TEST(OpenAIItemsTest, DeltaIsDecodedButIdentifiersKeepTheirEscapes) {
  TwpkWSOpenAIConversation_Item_Delta item;
  item.Read(R"({"type":"conversation.item.input_audio_transcription.delta","event_id":"ev\/1",)"
            R"("item_id":"it\"2","content_index":3,"delta":"a \"quoted\" word\nnext \\ end"})");
  EXPECT_EQ(item._Type(), "conversation.item.input_audio_transcription.delta");
  EXPECT_EQ(item.EventId(), R"(ev\/1)");
  EXPECT_EQ(item.ItemId(), R"(it\"2)");
  EXPECT_EQ(item.ContentIndex(), 3);
  EXPECT_EQ(item.Delta(), "a \"quoted\" word\nnext \\ end");
}

TEST(OpenAIItemsTest, CompletedDecodesTranscriptAndAbsentMembersStayEmpty) {
  TwpkWSOpenAIConversation_Item_Completed item;
  item.Read(kCompleted);
  EXPECT_EQ(item.Transcript(), "Hello, world. Caf\xC3\xA9 \"ok\".");
  EXPECT_EQ(item.ContentIndex(), 2);

  TwpkWSOpenAIConversation_Item_Completed bare;
  bare.Read(R"({"type":"conversation.item.input_audio_transcription.completed"})");
  EXPECT_EQ(bare.Transcript(), "");
  EXPECT_EQ(bare.EventId(), "");
  EXPECT_EQ(bare.ItemId(), "");
  EXPECT_EQ(bare.ContentIndex(), 0);
}

TEST(OpenAIItemsTest, ContentIndexMustBeAnInteger) {
  for (const char* index : {R"("x")", "1.5", R"("")"}) {
    TwpkWSOpenAIConversation_Item_Delta item;
    EXPECT_THROW(item.Read(std::string(R"({"type":"t","content_index":)") + index + "}"),
                 EwpkConvertError)
        << index;
  }
  TwpkWSOpenAIConversation_Item_Delta item;
  item.Read(R"({"content_index":-7})");
  EXPECT_EQ(item.ContentIndex(), -7);
}

TEST(OpenAIEnvelopeTest, ReadsTypeAndSessionValuesAsStored) {
  TwpkWSOpenAIEvent ev;
  ev.Read(R"({"type":"transcription_session.updated","session":{"input_audio_transcription":)"
          R"({"model":"whisper-1","language":"en","prompt":"a\nb"}}})");
  EXPECT_EQ(ev._Type(), "transcription_session.updated");
  EXPECT_EQ(ev.Session().InputAudioTranscription().Model(), "whisper-1");
  EXPECT_EQ(ev.Session().InputAudioTranscription().Language(), "en");
  EXPECT_EQ(ev.Session().InputAudioTranscription().Prompt(), R"(a\nb)");

  TwpkWSOpenAIEvent created;
  created.Read(kSessionCreated);  // "input_audio_transcription": null
  EXPECT_EQ(created._Type(), "transcription_session.created");
  EXPECT_EQ(created.Session().InputAudioTranscription().Model(), "");

  for (const char* text : {"", "not json", "[1,2]", R"({"event_id":"e"})"}) {
    TwpkWSOpenAIEvent other;
    other.Read(text);
    EXPECT_EQ(other._Type(), "") << text;
  }
}

// ---- Dispatch ----

struct TRecorded {
  std::vector<std::string> Events, Errors, Deltas, Completed, Messages;
};

class DispatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    FAPI.SetClient(&FClient);
    FAPI.OnOpenAIEvent = [this](TwpkWS_API_OpenAI* Sender, const std::string& e, bool& Handled) {
      EXPECT_EQ(Sender, &FAPI);
      FSeen.Events.push_back(e);
      Handled = FHandleAll;
    };
    FAPI.OnOpenAIError = [this](TwpkWS_API_OpenAI*, const std::string& e) {
      FSeen.Errors.push_back(e);
    };
    FAPI.OnOpenAIAudioTranscriptionDelta =
        [this](TwpkWS_API_OpenAI*, const TwpkWSOpenAIConversation_Item_Delta& item) {
          FSeen.Deltas.push_back(item.Delta());
        };
    FAPI.OnOpenAIAudioTranscriptionCompleted =
        [this](TwpkWS_API_OpenAI*, const TwpkWSOpenAIConversation_Item_Completed& item) {
          FSeen.Completed.push_back(item.Transcript());
        };
    FAPI.OnMessage = [this](TwpkWSConnectionPtr, const std::string& t) {
      FSeen.Messages.push_back(t);
    };
    auto& o = FAPI.OpenAIOptions();
    o.SetProtocol(wpkoapBeta);
    o.SetMethod(wpkoaimTranscription);
    o.InputAudio().SetModel("whisper-1");
    o.InputAudio().SetLanguage("en");
  }

  test::TFakeClient FClient;
  TwpkWSAPI_OpenAI FAPI;
  TRecorded FSeen;
  bool FHandleAll = false;
};

const char* const kPlainUpdate =
    R"({"type":"transcription_session.update","session":{"input_audio_transcription":)"
    R"({"model":"whisper-1","language":"en","prompt":""}}})";

TEST_F(DispatchTest, EachEventTypeReachesItsHandler) {
  for (const auto& m : {kSessionCreated, kDelta, kCompleted, kError, kSpeechStarted})
    FClient.Receive(m);
  EXPECT_EQ(FSeen.Events,
            (std::vector<std::string>{kSessionCreated, kDelta, kCompleted, kSpeechStarted}));
  EXPECT_EQ(FSeen.Errors, std::vector<std::string>{kError});  // the whole message
  EXPECT_EQ(FSeen.Deltas, std::vector<std::string>{" said \"hi\"\nthen left"});
  EXPECT_EQ(FSeen.Completed, std::vector<std::string>{"Hello, world. Caf\xC3\xA9 \"ok\"."});
  EXPECT_TRUE(FSeen.Messages.empty());
  ASSERT_EQ(FClient.Writes().size(), 1u);
  EXPECT_EQ(FClient.Writes()[0].Text, kPlainUpdate);
  EXPECT_EQ(FClient.Writes()[0].Size, 0);
  EXPECT_EQ(FClient.Writes()[0].Streaming, stmNone);
}

TEST_F(DispatchTest, HandledSuppressesEverythingButErrors) {
  FHandleAll = true;
  for (const auto& m : {kSessionCreated, kDelta, kCompleted, kError}) FClient.Receive(m);
  EXPECT_EQ(FSeen.Events.size(), 3u);
  EXPECT_EQ(FSeen.Errors.size(), 1u);
  EXPECT_TRUE(FSeen.Deltas.empty());
  EXPECT_TRUE(FSeen.Completed.empty());
  EXPECT_TRUE(FClient.Writes().empty());
}

TEST_F(DispatchTest, TypeComparisonIsExact) {
  for (const char* m : {R"({"type":"Error","event_id":"e1"})", R"({"type":"error ","event_id":"e2"})",
                        R"({"type":"Conversation.item.input_audio_transcription.delta","delta":"x"})",
                        R"({"type":"transcription_session.created "})", "garbage"})
    FClient.Receive(m);
  EXPECT_EQ(FSeen.Events.size(), 5u);  // each only through the generic hook
  EXPECT_TRUE(FSeen.Errors.empty());
  EXPECT_TRUE(FSeen.Deltas.empty());
  EXPECT_TRUE(FClient.Writes().empty());
}

TEST_F(DispatchTest, ItemIsOnlyBuiltWhenItsHandlerIsAssigned) {
  // "\q" is not a JSON escape: building the item raises.
  const std::string broken = R"({"type":"conversation.item.input_audio_transcription.delta",)"
                             R"("content_index":0,"delta":"x\qy"})";
  EXPECT_THROW(FClient.Receive(broken), EwpkException);
  EXPECT_TRUE(FSeen.Deltas.empty());

  FAPI.OnOpenAIAudioTranscriptionDelta = nullptr;
  EXPECT_NO_THROW(FClient.Receive(broken));
  FAPI.OnOpenAIAudioTranscriptionCompleted = nullptr;
  EXPECT_NO_THROW(FClient.Receive(R"({"type":"conversation.item.input_audio_transcription.completed",)"
                                  R"("content_index":"not a number"})"));
}

TEST_F(DispatchTest, HandlerExceptionsPropagateToTheDelivery) {
  FAPI.OnOpenAIAudioTranscriptionCompleted =
      [](TwpkWS_API_OpenAI*, const TwpkWSOpenAIConversation_Item_Completed&) {
        throw std::runtime_error("handler failed");
      };
  EXPECT_THROW(FClient.Receive(kCompleted), std::runtime_error);
  FClient.Receive(kDelta);  // the component goes on with the next message
  EXPECT_EQ(FSeen.Deltas.size(), 1u);
}

TEST_F(DispatchTest, RawMessagesBypassesTheParsing) {
  FAPI.SetRawMessages(true);
  std::vector<std::string> clientMessages;
  FClient.OnMessage = [&](TwpkWSConnectionPtr, const std::string& t) {
    clientMessages.push_back(t);
  };
  for (const auto& m : {kSessionCreated, kDelta, kError}) FClient.Receive(m);
  // The client raises its own event; the component parses nothing.
  EXPECT_EQ(clientMessages, (std::vector<std::string>{kSessionCreated, kDelta, kError}));
  EXPECT_TRUE(FSeen.Messages.empty());
  EXPECT_TRUE(FSeen.Events.empty());
  EXPECT_TRUE(FSeen.Errors.empty());
  EXPECT_TRUE(FClient.Writes().empty());
}

TEST_F(DispatchTest, SessionUpdateDependsOnTheMethodWhenTheAnnouncementArrives) {
  FAPI.OpenAIOptions().SetMethod(wpkoaimConverstation);
  FClient.Connect();
  FClient.Receive(kSessionCreated);
  EXPECT_TRUE(FClient.Writes().empty());

  FAPI.OpenAIOptions().SetMethod(wpkoaimTranscription);  // after connect
  FClient.Receive(kSessionCreated);
  FClient.Receive(kSessionCreated);  // every announcement is answered
  EXPECT_EQ(FClient.Texts(), (std::vector<std::string>{kPlainUpdate, kPlainUpdate}));
}

TEST_F(DispatchTest, NoClientNoSend) {
  FAPI.SetClient(nullptr);
  FAPI.DoNotifyMessage(test::MessageConnection(kSessionCreated));
  EXPECT_EQ(FSeen.Events.size(), 1u);  // still dispatched
  EXPECT_TRUE(FClient.Writes().empty());
}

// ---- Session update text ----

// Values a user may type: they must travel as JSON strings, whatever they hold.
TEST_F(DispatchTest, SessionUpdateEscapesOptionValues) {
  const std::string prompt = "Say \"hi\" C:\\temp\nline 2 / caf\xC3\xA9";
  const std::string language = "[en]";
  const std::string model = "{whisper-1}";
  auto& in = FAPI.OpenAIOptions().InputAudio();
  in.SetPrompt(prompt);
  in.SetLanguage(language);
  in.SetModel(model);
  FClient.Receive(kSessionCreated);
  ASSERT_EQ(FClient.Writes().size(), 1u);
  const std::string text = FClient.Writes()[0].Text;

  TwpkJSON doc;
  doc.Read(text);
  ASSERT_EQ(doc.Count(), 2) << text;
  EXPECT_EQ(doc.GetNode("type")->Value(), "transcription_session.update");
  auto session = doc.GetNode("session");
  ASSERT_TRUE(session && session->JSONType() == wpkJSONObject) << text;
  auto audio = session->GetNode("input_audio_transcription");
  ASSERT_TRUE(audio && audio->JSONType() == wpkJSONObject) << text;
  ASSERT_EQ(audio->Count(), 3) << text;
  for (const auto& [name, value] : {std::pair<const char*, std::string>{"model", model},
                                    {"language", language},
                                    {"prompt", prompt}}) {
    auto node = audio->GetNode(name);
    ASSERT_TRUE(node) << name;
    EXPECT_EQ(node->JSONType(), wpkJSONString) << name;
    EXPECT_EQ(wpkJSONUnescape(node->Value()), value) << name;
  }
  // No raw control characters inside the message.
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

// ---- Current shape ----

const std::string kGASessionCreated =
    R"({"type":"session.created","event_id":"event_C9G5RJeJ2gF77mV7f2B1j","session":{)"
    R"("type":"transcription","object":"realtime.transcription_session",)"
    R"("id":"sess_C9G5QPteg4UIbotdKLoYQ","expires_at":1756310470,"audio":{"input":{"format":)"
    R"({"type":"audio/pcm","rate":24000},"noise_reduction":null,"transcription":null,)"
    R"("turn_detection":{"type":"server_vad","threshold":0.5,"prefix_padding_ms":300,)"
    R"("silence_duration_ms":200,"idle_timeout_ms":null}}},"include":null}})";
const std::string kGASessionUpdated =
    R"({"type":"session.updated","event_id":"event_C9G5RKz8yWZ1aBtw3y0Jp","session":{)"
    R"("type":"transcription","object":"realtime.transcription_session"}})";
const std::string kGACommitted =
    R"({"type":"input_audio_buffer.committed","event_id":"event_C9G8Lq1Bm4rWk7t2h5Zx0",)"
    R"("previous_item_id":null,"item_id":"item_C9G8Lq3xJm2Pz8Qe1Rk4N"})";
const std::string kGADelta =
    R"({"type":"conversation.item.input_audio_transcription.delta",)"
    R"("event_id":"event_C9G8MnX2cD5sV1tY7Qw3E","item_id":"item_C9G8Lq3xJm2Pz8Qe1Rk4N",)"
    R"("content_index":0,"delta":"Hel"})";
const std::string kGACompleted =
    R"({"type":"conversation.item.input_audio_transcription.completed",)"
    R"("event_id":"event_C9G8NpT4aF6uB2wE8Rz5K","item_id":"item_C9G8Lq3xJm2Pz8Qe1Rk4N",)"
    R"("content_index":0,"transcript":"Hello world.","usage":{"type":"tokens",)"
    R"("total_tokens":24,"input_tokens":16,"input_token_details":{"text_tokens":0,)"
    R"("audio_tokens":16},"output_tokens":8}})";
const std::string kGAFailed =
    R"({"type":"conversation.item.input_audio_transcription.failed",)"
    R"("event_id":"event_C9G8PqU5bG7vC3xF9Sa6L","item_id":"item_C9G8Lq3xJm2Pz8Qe1Rk4N",)"
    R"("content_index":0,"error":{"type":"transcription_error","code":"audio_unintelligible",)"
    R"("message":"Audio could not be transcribed.","param":null}})";
const std::string kGASessionExpired =
    R"({"type":"error","event_id":"event_C9H1aB2cD3eF4gH5iJ6kL","error":{)"
    R"("type":"invalid_request_error","code":"session_expired","message":"Your session hit )"
    R"(the maximum duration of 60 minutes.","param":null,"event_id":null}})";
const std::string kBetaShapeDisabled =
    R"({"type":"error","event_id":"event_C9H2bC3dE4fG5hI6jK7lM","error":{)"
    R"("type":"invalid_request_error","code":"beta_api_shape_disabled","message":"The )"
    R"(Realtime Beta API is no longer supported. Please use /v1/realtime for the GA API.",)"
    R"("param":null,"event_id":null}})";

const char* const kGAUpdate =
    R"({"type":"session.update","session":{"type":"transcription","audio":{"input":{)"
    R"("format":{"type":"audio/pcm","rate":24000},"transcription":{"model":"whisper-1",)"
    R"("language":"en","prompt":""},"turn_detection":null}}}})";

class CurrentShapeTest : public DispatchTest {
protected:
  void SetUp() override {
    DispatchTest::SetUp();
    FAPI.OpenAIOptions().SetProtocol(wpkoapGA);
  }
};

TEST_F(CurrentShapeTest, RecordedSessionIsDispatched) {
  for (const auto& m : {kGASessionCreated, kGASessionUpdated, kGACommitted, kGADelta,
                        kGACompleted, kGAFailed, kGASessionExpired, kBetaShapeDisabled})
    FClient.Receive(m);
  EXPECT_EQ(FSeen.Events, (std::vector<std::string>{kGASessionCreated, kGASessionUpdated,
                                                    kGACommitted, kGADelta, kGACompleted}));
  // A failed transcription is reported like an error, with the whole text.
  EXPECT_EQ(FSeen.Errors,
            (std::vector<std::string>{kGAFailed, kGASessionExpired, kBetaShapeDisabled}));
  EXPECT_EQ(FSeen.Deltas, std::vector<std::string>{"Hel"});
  EXPECT_EQ(FSeen.Completed, std::vector<std::string>{"Hello world."});
  EXPECT_EQ(FClient.Texts(), std::vector<std::string>{kGAUpdate});
}

TEST_F(CurrentShapeTest, EachShapeAnswersOnlyItsOwnAnnouncement) {
  FClient.Receive(kSessionCreated);  // the preview announcement
  EXPECT_TRUE(FClient.Writes().empty());
  FAPI.OpenAIOptions().SetProtocol(wpkoapBeta);
  FClient.Receive(kGASessionCreated);
  EXPECT_TRUE(FClient.Writes().empty());
  // And the preview shape keeps reporting a failed transcription as an event.
  FClient.Receive(kGAFailed);
  EXPECT_TRUE(FSeen.Errors.empty());
  EXPECT_EQ(FSeen.Events.back(), kGAFailed);
}

TEST_F(CurrentShapeTest, HandledSuppressesTheUpdateButNotTheFailure) {
  FHandleAll = true;
  FClient.Receive(kGASessionCreated);
  FClient.Receive(kGAFailed);
  EXPECT_TRUE(FClient.Writes().empty());
  EXPECT_EQ(FSeen.Errors, std::vector<std::string>{kGAFailed});
}

TEST_F(CurrentShapeTest, NoUpdateWithTheConversationMethod) {
  FAPI.OpenAIOptions().SetMethod(wpkoaimConverstation);
  FClient.Receive(kGASessionCreated);
  EXPECT_TRUE(FClient.Writes().empty());
}

TEST_F(CurrentShapeTest, AzureNamesTheModelByItsDeployment) {
  auto& o = FAPI.OpenAIOptions();
  o.SetProvider(wpkoaipAzure);
  FClient.Receive(kGASessionCreated);  // no deployment: the model option
  o.AzureOptions().SetDeploymentId("my-transcribe");
  FClient.Receive(kGASessionCreated);
  o.SetProvider(wpkoaipOpenAI);  // the deployment is Azure's only
  FClient.Receive(kGASessionCreated);
  const std::string azure =
      R"({"type":"session.update","session":{"type":"transcription","audio":{"input":{)"
      R"("format":{"type":"audio/pcm","rate":24000},"transcription":{"model":"my-transcribe",)"
      R"("language":"en","prompt":""},"turn_detection":null}}}})";
  EXPECT_EQ(FClient.Texts(), (std::vector<std::string>{kGAUpdate, azure, kGAUpdate}));
}

TEST_F(CurrentShapeTest, SessionUpdateEscapesOptionValues) {
  const std::string prompt = "Say \"hi\" C:\\temp\nline 2";
  auto& in = FAPI.OpenAIOptions().InputAudio();
  in.SetPrompt(prompt);
  in.SetModel("{m}");
  FClient.Receive(kGASessionCreated);
  ASSERT_EQ(FClient.Writes().size(), 1u);
  const std::string text = FClient.Writes()[0].Text;
  EXPECT_EQ(text,
            R"({"type":"session.update","session":{"type":"transcription","audio":{"input":{)"
            R"("format":{"type":"audio/pcm","rate":24000},"transcription":{"model":"{m}",)"
            R"("language":"en","prompt":"Say \"hi\" C:\\temp\nline 2"},"turn_detection":null}}}})");
}

// The model "gpt-realtime-whisper" takes no prompt: its update has no
// "prompt" member in either shape; other models keep theirs.
TEST_F(DispatchTest, NoPromptForTheModelThatTakesNone) {
  const std::string gaHead =
      R"({"type":"session.update","session":{"type":"transcription","audio":{"input":{)"
      R"("format":{"type":"audio/pcm","rate":24000},"transcription":{)";
  const std::string gaTail = R"(},"turn_detection":null}}}})";
  const std::string betaHead =
      R"({"type":"transcription_session.update","session":{"input_audio_transcription":{)";
  const std::string betaTail = R"(}}})";
  const struct {
    const char* Name;
    TwpkWSAPIOpenAIProtocol Protocol;
    TwpkWSAPIOpenAIProvider Provider;
    const char* Model;
    std::string Expected;
  } cases[] = {
      {"current, whisper", wpkoapGA, wpkoaipOpenAI, "gpt-realtime-whisper",
       gaHead + R"("model":"gpt-realtime-whisper","language":"en")" + gaTail},
      {"current, other model", wpkoapGA, wpkoaipOpenAI, "whisper-1",
       gaHead + R"("model":"whisper-1","language":"en","prompt":"names: Ann")" + gaTail},
      {"current, Azure deployment of whisper", wpkoapGA, wpkoaipAzure, "gpt-realtime-whisper",
       gaHead + R"("model":"my-deployment","language":"en")" + gaTail},
      {"current, local", wpkoapGA, wpkoaipLocal, "gpt-realtime-whisper",
       gaHead + R"("model":"gpt-realtime-whisper","language":"en")" + gaTail},
      {"preview, whisper", wpkoapBeta, wpkoaipOpenAI, "gpt-realtime-whisper",
       betaHead + R"("model":"gpt-realtime-whisper","language":"en")" + betaTail},
      {"preview, other model", wpkoapBeta, wpkoaipOpenAI, "whisper-1",
       betaHead + R"("model":"whisper-1","language":"en","prompt":"names: Ann")" + betaTail},
  };
  auto& o = FAPI.OpenAIOptions();
  o.InputAudio().SetPrompt("names: Ann");
  o.AzureOptions().SetDeploymentId("my-deployment");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    o.SetProtocol(c.Protocol);
    o.SetProvider(c.Provider);
    o.InputAudio().SetModel(c.Model);
    const size_t before = FClient.Writes().size();
    FClient.Receive(c.Protocol == wpkoapGA ? kGASessionCreated : std::string(kSessionCreated));
    ASSERT_EQ(FClient.Writes().size(), before + 1);
    EXPECT_EQ(FClient.Writes().back().Text, c.Expected);
  }
}

}  // namespace
}  // namespace wpk
