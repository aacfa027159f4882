#include "realtime/ws_api_openai.h"

#include "audio/audio_recorder.h"
#include "base/helpers.h"
#include "base/streams.h"
#include "base/string_list.h"
#include "client/ws_component.h"
#include "json/json.h"
#include "realtime/realtime_hosts.h"

namespace wpk {

namespace {

const char* const kEventError = "error";
const char* const kEventTranscriptionDelta = "conversation.item.input_audio_transcription.delta";
const char* const kEventTranscriptionCompleted =
    "conversation.item.input_audio_transcription.completed";
const char* const kEventSessionCreated = "transcription_session.created";
const char* const kSessionUpdate = "transcription_session.update";

}  // namespace

TwpkWS_API_OpenAI::TwpkWS_API_OpenAI()
    : FOpenAIOptions(std::make_unique<TwpkWS_API_OpenAI_Options>()),
      FSelf(std::make_shared<TwpkWS_API_OpenAI*>(this)) {}

TwpkWS_API_OpenAI::~TwpkWS_API_OpenAI() {
  Destroying();
  *FSelf = nullptr;
  if (FAudioRecorder) {
    HookRecorder(FAudioRecorder, false);
    RemoveFreeNotification(FAudioRecorder);
    FAudioRecorder = nullptr;
    FAudioRecorderComponent = nullptr;
  }
}

// ---- Endpoint and handshake ----

std::string TwpkWS_API_OpenAI::URL() const {
  const auto& options = OpenAIOptions();
  if (options.Provider() == wpkoaipAzure && options.Method() == wpkoaimTranscription) {
    const auto& azure = options.AzureOptions();
    return "wss://" + azure.ResourceName() + "." + wpkAzureHostSuffix() +
           "/openai/realtime?api-version=" + azure.APIVersion() +
           "&deployment=" + azure.DeploymentId();
  }
  if (options.Method() == wpkoaimTranscription)
    return "wss://" + wpkOpenAIRealtimeHost() + "/v1/realtime?intent=transcription";
  return "wss://" + wpkOpenAIRealtimeHost() + "/v1/realtime?model=" + options.InputAudio().Model();
}

void TwpkWS_API_OpenAI::DoClientActivating() {
  TwpkWSAPI_client::DoClientActivating();
  if (!Client()) return;
  std::weak_ptr<TwpkWS_API_OpenAI*> self = FSelf;
  Client()->OnHandshake = [self](TwpkWSConnectionPtr Connection, TwpkStringList& Headers) {
    if (auto owner = self.lock(); owner && *owner)
      (*owner)->DoClientHandshake(std::move(Connection), Headers);
  };
}

void TwpkWS_API_OpenAI::DoClientHandshake(TwpkWSConnectionPtr /*Connection*/,
                                          TwpkStringList& Headers) {
  Headers.Add("OpenAI-Beta: realtime=v1");
  const std::string& key = OpenAIOptions().ApiKey();
  if (!key.empty()) Headers.Add("Authorization: Bearer " + key);
}

// ---- Recorder ----

void TwpkWS_API_OpenAI::HookRecorder(TwpkAudioRecorderStreaming* aRecorder, bool aHook) {
  if (!aHook) {
    aRecorder->OnStart = nullptr;
    aRecorder->OnStop = nullptr;
    aRecorder->OnAudio = nullptr;
    return;
  }
  aRecorder->OnStart = [this](TwpkAudioRecorder_Base* Sender) { DoRecorderStart(Sender); };
  aRecorder->OnStop = [this](TwpkAudioRecorder_Base* Sender) { DoRecorderStop(Sender); };
  aRecorder->OnAudio = [this](TwpkAudioRecorder_Base* Sender, TwpkStream& aStream) {
    DoRecorderAudio(Sender, aStream);
  };
}

void TwpkWS_API_OpenAI::SetAudioRecorder(TwpkAudioRecorderStreaming* aValue) {
  if (FAudioRecorder && FAudioRecorder != aValue) {
    // The previous recorder no longer sends through this component.
    HookRecorder(FAudioRecorder, false);
    RemoveFreeNotification(FAudioRecorder);
  }
  FAudioRecorder = aValue;
  FAudioRecorderComponent = aValue;
  if (FAudioRecorder) {
    HookRecorder(FAudioRecorder, true);
    FreeNotification(FAudioRecorder);
  }
}

void TwpkWS_API_OpenAI::Notification(TwpkComponent_Base* aComponent, TOperation aOperation) {
  TwpkWSAPI_client::Notification(aComponent, aOperation);
  if (aOperation == TOperation::opRemove && FAudioRecorder &&
      aComponent == FAudioRecorderComponent) {
    FAudioRecorder = nullptr;
    FAudioRecorderComponent = nullptr;
  }
}

void TwpkWS_API_OpenAI::DoStartRecorder() {
  if (FAudioRecorder) FAudioRecorder->Start();
}

void TwpkWS_API_OpenAI::DoStopRecorder() {
  if (FAudioRecorder) FAudioRecorder->Stop();
}

void TwpkWS_API_OpenAI::DoRecorderStart(TwpkAudioRecorder_Base* /*Sender*/) { DoAudioStartEvent(); }

void TwpkWS_API_OpenAI::DoRecorderStop(TwpkAudioRecorder_Base* /*Sender*/) { DoAudioStopEvent(); }

void TwpkWS_API_OpenAI::DoAudioStartEvent() {
  if (OnAudioStart) OnAudioStart(this);
}

void TwpkWS_API_OpenAI::DoAudioStopEvent() {
  if (OnAudioStop) OnAudioStop(this);
}

// ---- Sending ----

void TwpkWS_API_OpenAI::DoRecorderAudio(TwpkAudioRecorder_Base* /*Sender*/, TwpkStream& aStream) {
  if (aStream.Size() <= 0) return;
  aStream.Seek(0, soBeginning);
  TwpkJSON doc;
  doc.AddPair("type", "input_audio_buffer.append");
  doc.AddPair("audio", wpkStreamToBase64(aStream));
  DoSendText(doc.Text());
}

void TwpkWS_API_OpenAI::DoSessionUpdate() {
  if (OpenAIOptions().Method() != wpkoaimTranscription) return;
  TwpkWSOpenAIEvent envelope;
  envelope.Set_Type(kSessionUpdate);
  const auto& input = OpenAIOptions().InputAudio();
  auto& target = envelope.Session().InputAudioTranscription();
  target.SetModel(input.Model());
  target.SetLanguage(input.Language());
  target.SetPrompt(input.Prompt());
  DoSendText(envelope.Write());
}

void TwpkWS_API_OpenAI::DoSendText(const std::string& aText) {
  if (TwpkWSComponent_WSClient* client = Client()) client->WriteData(aText, 0, stmNone);
}

// ---- Connection events ----

void TwpkWS_API_OpenAI::DoEventConnect(TwpkWSConnectionPtr aConnection) {
  TwpkWSAPI_client::DoEventConnect(std::move(aConnection));
  DoStartRecorder();
}

void TwpkWS_API_OpenAI::DoEventDisconnect(TwpkWSConnectionPtr aConnection, int aCode) {
  TwpkWSAPI_client::DoEventDisconnect(std::move(aConnection), aCode);
  DoStopRecorder();
}

void TwpkWS_API_OpenAI::DoEventMessage(TwpkWSConnectionPtr aConnection, const std::string& aText) {
  if (RawMessages())
    TwpkWSAPI_client::DoEventMessage(std::move(aConnection), aText);
  else
    DoProcessMessage(aText);
}

// ---- Service events ----

void TwpkWS_API_OpenAI::DoProcessMessage(const std::string& aText) {
  TwpkWSOpenAIEvent envelope;
  envelope.Read(aText);
  const std::string& type = envelope._Type();
  if (type == kEventError) {
    DoOpenAIErrorEvent(aText);
    return;
  }
  if (DoOpenAIEvent(aText)) return;
  if (type == kEventTranscriptionDelta)
    DoTranscriptionDeltaEvent(aText);
  else if (type == kEventTranscriptionCompleted)
    DoTranscriptionCompletedEvent(aText);
  else if (type == kEventSessionCreated)
    DoSessionUpdate();
}

bool TwpkWS_API_OpenAI::DoOpenAIEvent(const std::string& aText) {
  bool handled = false;
  if (OnOpenAIEvent) OnOpenAIEvent(this, aText, handled);
  return handled;
}

void TwpkWS_API_OpenAI::DoOpenAIErrorEvent(const std::string& aText) {
  if (OnOpenAIError) OnOpenAIError(this, aText);
}

void TwpkWS_API_OpenAI::DoTranscriptionDeltaEvent(const std::string& aText) {
  if (!OnOpenAIAudioTranscriptionDelta) return;
  TwpkWSOpenAIConversation_Item_Delta item;
  item.Read(aText);
  OnOpenAIAudioTranscriptionDelta(this, item);
}

void TwpkWS_API_OpenAI::DoTranscriptionCompletedEvent(const std::string& aText) {
  if (!OnOpenAIAudioTranscriptionCompleted) return;
  TwpkWSOpenAIConversation_Item_Completed item;
  item.Read(aText);
  OnOpenAIAudioTranscriptionCompleted(this, item);
}

}  // namespace wpk
