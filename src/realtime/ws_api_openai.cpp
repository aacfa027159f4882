#include "realtime/ws_api_openai.h"

#include <mutex>

#include "audio/audio_recorder.h"
#include "audio/audio_recorder_wave.h"
#include "audio/wav_file.h"
#include "base/critical_section.h"
#include "base/helpers.h"
#include "base/streams.h"
#include "base/string_list.h"
#include "client/ws_component.h"
#include "json/json.h"
#include "realtime/realtime_hosts.h"

namespace wpk {

namespace {

// Audio bytes per second when the recorder does not tell: 24 kHz mono
// 16-bit PCM.
constexpr int64_t kDefaultBytesPerSecond = 48000;

// The PCM samples of a recorder chunk: the data of a RIFF/WAVE image, or the
// whole chunk when it carries no such header.  aBytesPerSecond: the rate of
// the samples, from the header when there is one.
TBytes ChunkSamples(const TBytes& aChunk, int64_t* aBytesPerSecond = nullptr) {
  try {
    const TwpkWaveInfo info =
        wpkParseWave(aChunk.data(), static_cast<int64_t>(aChunk.size()), "audio chunk");
    if (aBytesPerSecond) *aBytesPerSecond = info.Format.AvgBytesPerSec();
    const auto first = aChunk.begin() + info.DataOffset;
    return TBytes(first, first + info.DataSize);
  } catch (const EwpkAudioError&) {
    return aChunk;  // raw PCM already
  }
}

TBytes StreamBytes(TwpkStream& aStream) {
  TBytes bytes(static_cast<size_t>(aStream.Size()));
  aStream.Seek(0, soBeginning);
  if (!bytes.empty()) aStream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

// The byte rate of the recorder's PCM: from its WAV options when it has any.
int64_t RecorderBytesPerSecond(TwpkAudioRecorder_Base* aRecorder) {
  if (auto* wave = dynamic_cast<TwpkAudioRecorder_Wave*>(aRecorder)) {
    auto& options = wave->WaveOptions();
    const int64_t rate = int64_t(options.SampleRate()) * options.Channels() *
                         (options.BitsPerSample() / 8);
    if (rate > 0) return rate;
  }
  return kDefaultBytesPerSecond;
}

int64_t DurationUs(size_t aBytes, int64_t aBytesPerSecond) {
  if (aBytesPerSecond <= 0) aBytesPerSecond = kDefaultBytesPerSecond;
  return static_cast<int64_t>(aBytes) * 1000000 / aBytesPerSecond;
}

}  // namespace

// The lock and the way back to the component, shared with the callbacks it
// hands out.  Owner is cleared (under the lock) before the component goes.
struct TwpkWS_API_OpenAI::TShared {
  explicit TShared(TwpkWS_API_OpenAI* aOwner) : Owner(aOwner) {}
  TwpkCriticalSection Lock;
  TwpkWS_API_OpenAI* Owner;
};

using TLockGuard = std::lock_guard<TwpkCriticalSection>;

TwpkWS_API_OpenAI::TwpkWS_API_OpenAI()
    : FOpenAIOptions(std::make_unique<TwpkWS_API_OpenAI_Options>()),
      FShared(std::make_shared<TShared>(this)) {}

TwpkWS_API_OpenAI::~TwpkWS_API_OpenAI() {
  Destroying();
  DetachCallbacks();
  if (FAudioRecorder) {
    ReleaseRecorder(FAudioRecorder);
    FAudioRecorder = nullptr;
    FAudioRecorderComponent = nullptr;
  }
}

TwpkCriticalSection& TwpkWS_API_OpenAI::Lock() const { return FShared->Lock; }

void TwpkWS_API_OpenAI::DetachCallbacks() {
  TLockGuard guard(FShared->Lock);  // waits for a callback that is running
  FShared->Owner = nullptr;
}

void TwpkWS_API_OpenAI::SetOpenAIOptions(const TwpkWS_API_OpenAI_Options& aValue) {
  TLockGuard guard(Lock());
  FOpenAIOptions->Assign(aValue);
}

void TwpkWS_API_OpenAI::SetClient(TwpkWSComponent_WSClient* aValue) {
  TLockGuard guard(Lock());
  TwpkWSAPI_client::SetClient(aValue);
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
  std::shared_ptr<TShared> shared = FShared;
  Client()->OnHandshake = [shared](TwpkWSConnectionPtr Connection, TwpkStringList& Headers) {
    TLockGuard guard(shared->Lock);
    if (shared->Owner) shared->Owner->DoClientHandshake(std::move(Connection), Headers);
  };
}

void TwpkWS_API_OpenAI::DoClientHandshake(TwpkWSConnectionPtr /*Connection*/,
                                          TwpkStringList& Headers) {
  TLockGuard guard(Lock());
  const auto& options = OpenAIOptions();
  // The local engine needs no key, and is not given one.
  const std::string key = options.Provider() == wpkoaipLocal ? std::string() : options.ApiKey();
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
    aRecorder->OnAudioChunk = nullptr;
    aRecorder->OnUtteranceEnd = nullptr;
    return;
  }
  std::shared_ptr<TShared> shared = FShared;
  aRecorder->OnStart = [shared](TwpkAudioRecorder_Base* Sender) {
    TLockGuard guard(shared->Lock);
    if (shared->Owner) shared->Owner->DoRecorderStart(Sender);
  };
  aRecorder->OnStop = [shared](TwpkAudioRecorder_Base* Sender) {
    TLockGuard guard(shared->Lock);
    if (shared->Owner) shared->Owner->DoRecorderStop(Sender);
  };
  aRecorder->OnAudio = [shared](TwpkAudioRecorder_Base* Sender, TwpkStream& aStream) {
    TLockGuard guard(shared->Lock);
    if (shared->Owner) shared->Owner->DoRecorderAudio(Sender, aStream);
  };
  aRecorder->OnAudioChunk = [shared](TwpkAudioRecorder_Base* Sender, const TBytes& aPCM) {
    TLockGuard guard(shared->Lock);
    if (shared->Owner) shared->Owner->DoRecorderAudioChunk(Sender, aPCM);
  };
  aRecorder->OnUtteranceEnd = [shared](TwpkAudioRecorder_Base* Sender) {
    TLockGuard guard(shared->Lock);
    if (shared->Owner) shared->Owner->DoRecorderUtteranceEnd(Sender);
  };
}

void TwpkWS_API_OpenAI::ReleaseRecorder(TwpkAudioRecorderStreaming* aRecorder) {
  bool started;
  {
    TLockGuard guard(Lock());
    started = FRecorderStarted;
  }
  // Its worker is done with the callbacks once Stop has returned.
  if (started) aRecorder->Stop();
  {
    TLockGuard guard(Lock());
    FRecorderStarted = false;
  }
  HookRecorder(aRecorder, false);
  RemoveFreeNotification(aRecorder);
}

void TwpkWS_API_OpenAI::SetAudioRecorder(TwpkAudioRecorderStreaming* aValue) {
  const bool same = aValue == FAudioRecorder;
  if (FAudioRecorder && !same) ReleaseRecorder(FAudioRecorder);
  bool running;
  {
    TLockGuard guard(Lock());
    FAudioRecorder = aValue;
    FAudioRecorderComponent = aValue;
    running = same && FRecorderStarted;
  }
  // A running recorder keeps the callbacks it has: they cannot be swapped
  // under its worker.
  if (FAudioRecorder && !running) {
    HookRecorder(FAudioRecorder, true);
    FreeNotification(FAudioRecorder);
  }
}

void TwpkWS_API_OpenAI::Notification(TwpkComponent_Base* aComponent, TOperation aOperation) {
  TLockGuard guard(Lock());
  TwpkWSAPI_client::Notification(aComponent, aOperation);
  if (aOperation == TOperation::opRemove && FAudioRecorder &&
      aComponent == FAudioRecorderComponent) {
    FAudioRecorder = nullptr;
    FAudioRecorderComponent = nullptr;
    FRecorderStarted = false;
  }
}

void TwpkWS_API_OpenAI::DoStartRecorder() {
  bool started;
  {
    TLockGuard guard(Lock());
    started = FRecorderStarted;
  }
  if (FAudioRecorder && !started) FAudioRecorder->Start();
}

void TwpkWS_API_OpenAI::DoStopRecorder() {
  if (FAudioRecorder) FAudioRecorder->Stop();
}

void TwpkWS_API_OpenAI::DoRecorderStart(TwpkAudioRecorder_Base* /*Sender*/) {
  {
    TLockGuard guard(Lock());
    FRecorderStarted = true;
  }
  DoAudioStartEvent();
}

void TwpkWS_API_OpenAI::DoRecorderStop(TwpkAudioRecorder_Base* /*Sender*/) {
  {
    TLockGuard guard(Lock());
    FRecorderStarted = false;
  }
  DoAudioStopEvent();
}

void TwpkWS_API_OpenAI::DoAudioStartEvent() {
  if (OnAudioStart) OnAudioStart(this);
}

void TwpkWS_API_OpenAI::DoAudioStopEvent() {
  if (OnAudioStop) OnAudioStop(this);
}

void TwpkWS_API_OpenAI::DoAudioCommitEvent() {
  if (OnAudioCommit) OnAudioCommit(this);
}

// ---- Audio backlog ----

int32_t TwpkWS_API_OpenAI::AudioBacklogMs() const {
  TLockGuard guard(Lock());
  return FAudioBacklogMs;
}

void TwpkWS_API_OpenAI::SetAudioBacklogMs(int32_t aValue) {
  TLockGuard guard(Lock());
  FAudioBacklogMs = aValue > 0 ? aValue : 0;
  TrimBacklog();
}

void TwpkWS_API_OpenAI::DiscardAudioBacklog() {
  TLockGuard guard(Lock());
  FBacklog.clear();
  FBacklogUs = 0;
}

int32_t TwpkWS_API_OpenAI::AudioBacklogHeldMs() const {
  TLockGuard guard(Lock());
  return static_cast<int32_t>(FBacklogUs / 1000);
}

bool TwpkWS_API_OpenAI::SessionReady() const {
  TLockGuard guard(Lock());
  return FSessionReady;
}

bool TwpkWS_API_OpenAI::HoldingAudio() const { return FAudioBacklogMs > 0 && !FSessionReady; }

void TwpkWS_API_OpenAI::Keep(TBacklogItem aItem) {
  FBacklogUs += aItem.DurationUs;
  FBacklog.push_back(std::move(aItem));
  TrimBacklog();
}

void TwpkWS_API_OpenAI::TrimBacklog() {
  const int64_t limit = int64_t(FAudioBacklogMs) * 1000;
  if (limit <= 0) {
    FBacklog.clear();
    FBacklogUs = 0;
    return;
  }
  while (!FBacklog.empty() && FBacklogUs > limit) {
    FBacklogUs -= FBacklog.front().DurationUs;
    FBacklog.pop_front();
  }
  // A commit whose appends were dropped would commit nothing.
  while (!FBacklog.empty() && FBacklog.front().Kind == bkCommit) FBacklog.pop_front();
}

void TwpkWS_API_OpenAI::SessionIsReady() {
  std::deque<TBacklogItem> kept;
  kept.swap(FBacklog);
  FBacklogUs = 0;
  FSessionReady = true;
  for (const TBacklogItem& item : kept) {
    switch (item.Kind) {
      case bkAppend: SendAppend(item.Data); break;
      case bkCommit: SendCommit(); break;
      case bkWholeChunk: SendWholeChunk(item.Data); break;
    }
  }
}

void TwpkWS_API_OpenAI::ResetSession() {
  FSessionReady = false;
  FAppendedSinceCommit = false;  // what went to the previous connection is gone
}

// ---- Sending ----

void TwpkWS_API_OpenAI::SendAppend(const TBytes& aPCM) {
  TwpkJSON doc;
  doc.AddPair("type", kwpkOpenAIAudioAppend);
  doc.AddPair("audio", wpkEncodeBase64Bytes(aPCM));
  DoSendText(doc.Text());
  FAppendedSinceCommit = true;
}

void TwpkWS_API_OpenAI::SendCommit() {
  if (!FAppendedSinceCommit) return;
  TwpkJSON commit;
  commit.AddPair("type", kwpkOpenAIAudioCommit);
  DoSendText(commit.Text());
  FAppendedSinceCommit = false;
  DoAudioCommitEvent();
}

void TwpkWS_API_OpenAI::SendWholeChunk(const TBytes& aChunk) {
  if (OpenAIOptions().Protocol() == wpkoapBeta) {
    // The whole file in one append; the service cuts the turns.
    TwpkJSON doc;
    doc.AddPair("type", kwpkOpenAIAudioAppend);
    doc.AddPair("audio", wpkEncodeBase64Bytes(aChunk));
    DoSendText(doc.Text());
    return;
  }
  // The samples alone, then a commit: the client cuts the utterances itself.
  const TBytes samples = ChunkSamples(aChunk);
  if (samples.empty()) return;
  SendAppend(samples);
  SendCommit();
}

void TwpkWS_API_OpenAI::DoRecorderAudio(TwpkAudioRecorder_Base* Sender, TwpkStream& aStream) {
  if (aStream.Size() <= 0) return;
  TBytes chunk = StreamBytes(aStream);
  TLockGuard guard(Lock());
  if (HoldingAudio()) {
    int64_t rate = RecorderBytesPerSecond(Sender);
    const size_t samples = ChunkSamples(chunk, &rate).size();
    Keep({bkWholeChunk, std::move(chunk), DurationUs(samples, rate)});
    return;
  }
  SendWholeChunk(chunk);
}

void TwpkWS_API_OpenAI::DoRecorderAudioChunk(TwpkAudioRecorder_Base* Sender, const TBytes& aPCM) {
  if (aPCM.empty()) return;
  TLockGuard guard(Lock());
  if (HoldingAudio()) {
    Keep({bkAppend, aPCM, DurationUs(aPCM.size(), RecorderBytesPerSecond(Sender))});
    return;
  }
  SendAppend(aPCM);
}

void TwpkWS_API_OpenAI::DoRecorderUtteranceEnd(TwpkAudioRecorder_Base* /*Sender*/) {
  TLockGuard guard(Lock());
  if (HoldingAudio()) {
    // Only an utterance with kept audio gets its commit mark.
    if (!FBacklog.empty() && FBacklog.back().Kind == bkAppend) Keep({bkCommit, TBytes(), 0});
    return;
  }
  SendCommit();
}

void TwpkWS_API_OpenAI::DoSessionUpdate() {
  TLockGuard guard(Lock());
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
  // This model takes no prompt.
  if (input.Model() == kwpkOpenAIModelWithoutPrompt || target.Model() == kwpkOpenAIModelWithoutPrompt)
    target.SetWritePrompt(false);
  DoSendText(envelope.Write());
}

void TwpkWS_API_OpenAI::DoSendText(const std::string& aText) {
  TLockGuard guard(Lock());
  if (TwpkWSComponent_WSClient* client = Client()) client->WriteData(aText, 0, stmNone);
}

// ---- Connection events ----

void TwpkWS_API_OpenAI::DoEventConnect(TwpkWSConnectionPtr aConnection) {
  {
    TLockGuard guard(Lock());
    ResetSession();
  }
  TwpkWSAPI_client::DoEventConnect(std::move(aConnection));
  DoStartRecorder();
}

void TwpkWS_API_OpenAI::DoEventDisconnect(TwpkWSConnectionPtr aConnection, int aCode) {
  bool keepRecording;
  {
    TLockGuard guard(Lock());
    ResetSession();
    keepRecording = FAudioBacklogMs > 0;
  }
  TwpkWSAPI_client::DoEventDisconnect(std::move(aConnection), aCode);
  // With a backlog the recorder goes on: its audio is kept for the next session.
  if (!keepRecording) DoStopRecorder();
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
  const bool announcement =
      type == (current ? kwpkOpenAISessionCreated : kwpkOpenAITranscriptionSessionCreated);
  if (DoOpenAIEvent(aText)) {
    // The handler set the session up itself: the kept audio may follow.
    if (announcement) {
      TLockGuard guard(Lock());
      SessionIsReady();
    }
    return;
  }
  if (type == kwpkOpenAITranscriptionDelta) {
    DoTranscriptionDeltaEvent(aText);
  } else if (type == kwpkOpenAITranscriptionCompleted) {
    DoTranscriptionCompletedEvent(aText);
  } else if (announcement) {
    // The update and the kept audio go out before any new audio.
    TLockGuard guard(Lock());
    DoSessionUpdate();
    SessionIsReady();
  }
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
