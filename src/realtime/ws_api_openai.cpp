#include "realtime/ws_api_openai.h"

#include "audio/audio_recorder.h"
#include "audio/wav_file.h"
#include "base/helpers.h"
#include "base/streams.h"
#include "base/string_list.h"
#include "client/ws_component.h"
#include "json/json.h"
#include "realtime/realtime_hosts.h"

namespace wpk {

namespace {

// The PCM samples of a recorder chunk: the data of a RIFF/WAVE image, or the
// whole chunk when it carries no such header.
TBytes ChunkSamples(TwpkStream& aStream) {
  TBytes chunk(static_cast<size_t>(aStream.Size()));
  aStream.Seek(0, soBeginning);
  if (!chunk.empty()) aStream.ReadBuffer(chunk.data(), static_cast<int64_t>(chunk.size()));
  try {
    const TwpkWaveInfo info =
        wpkParseWave(chunk.data(), static_cast<int64_t>(chunk.size()), "audio chunk");
    const auto first = chunk.begin() + info.DataOffset;
    return TBytes(first, first + info.DataSize);
  } catch (const EwpkAudioError&) {
    return chunk;  // raw PCM already
  }
}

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
  const bool current = options.Protocol() == wpkoapGA;
  if (options.Provider() == wpkoaipLocal) {
    if (options.Method() == wpkoaimTranscription)
      return "ws://" + wpkLocalRealtimeAddress() + "/v1/realtime?intent=transcription";
    return "ws://" + wpkLocalRealtimeAddress() +
           "/v1/realtime?model=" + options.InputAudio().Model();
  }
  if (options.Provider() == wpkoaipAzure && options.Method() == wpkoaimTranscription) {
    const auto& azure = options.AzureOptions();
    if (current)
      return "wss://" + azure.ResourceName() + "." + wpkAzureHostSuffix() +
             "/openai/v1/realtime?intent=transcription";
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
  const auto& options = OpenAIOptions();
  const std::string key = options.ApiKey();
  if (options.Protocol() == wpkoapBeta) {
    Headers.Add("OpenAI-Beta: realtime=v1");
    if (!key.empty()) Headers.Add("Authorization: Bearer " + key);
    return;
  }
  if (key.empty()) return;
  if (options.Provider() == wpkoaipAzure)
    Headers.Add("api-key: " + key);
  else
    Headers.Add("Authorization: Bearer " + key);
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
  if (OpenAIOptions().Protocol() == wpkoapBeta) {
    aStream.Seek(0, soBeginning);
    TwpkJSON doc;
    doc.AddPair("type", kwpkOpenAIAudioAppend);
    doc.AddPair("audio", wpkStreamToBase64(aStream));
    DoSendText(doc.Text());
    return;
  }
  // The samples alone, then a commit: the client cuts the utterances itself.
  const TBytes samples = ChunkSamples(aStream);
  if (samples.empty()) return;
  {
    TwpkJSON doc;
    doc.AddPair("type", kwpkOpenAIAudioAppend);
    doc.AddPair("audio", wpkEncodeBase64Bytes(samples));
    DoSendText(doc.Text());
  }
  TwpkJSON commit;
  commit.AddPair("type", kwpkOpenAIAudioCommit);
  DoSendText(commit.Text());
}

void TwpkWS_API_OpenAI::DoSessionUpdate() {
  const auto& options = OpenAIOptions();
  if (options.Method() != wpkoaimTranscription) return;
  TwpkWSOpenAIEvent envelope;
  const auto& input = options.InputAudio();
  auto& target = envelope.Session().InputAudioTranscription();
  target.SetModel(input.Model());
  target.SetLanguage(input.Language());
  target.SetPrompt(input.Prompt());
  if (options.Protocol() == wpkoapBeta) {
    envelope.Set_Type(kwpkOpenAITranscriptionSessionUpdate);
  } else {
    envelope.Set_Type(kwpkOpenAISessionUpdate);
    // Azure names the transcription model by its deployment.
    const std::string& deployment = options.AzureOptions().DeploymentId();
    if (options.Provider() == wpkoaipAzure && !deployment.empty()) target.SetModel(deployment);
  }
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
  const bool current = OpenAIOptions().Protocol() == wpkoapGA;
  // A transcription that failed is an error of the current shape.
  if (type == kwpkOpenAIError || (current && type == kwpkOpenAITranscriptionFailed)) {
    DoOpenAIErrorEvent(aText);
    return;
  }
  if (DoOpenAIEvent(aText)) return;
  if (type == kwpkOpenAITranscriptionDelta)
    DoTranscriptionDeltaEvent(aText);
  else if (type == kwpkOpenAITranscriptionCompleted)
    DoTranscriptionCompletedEvent(aText);
  else if (type == (current ? kwpkOpenAISessionCreated : kwpkOpenAITranscriptionSessionCreated))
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
