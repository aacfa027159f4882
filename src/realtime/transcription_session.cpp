#include "realtime/transcription_session.h"

#include "client/ws_proxy.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "audio/audio_recorder_wave.h"
#include "base/dispatcher.h"
#include "base/ini_file.h"
#include "base/settings_path.h"
#include "client/ws_client.h"
#include "realtime/engine_launcher.h"
#include "realtime/realtime_hosts.h"
#include "realtime/transcription_client.h"
#include "realtime/ws_apis.h"

namespace wpk {

namespace {

using TClock = std::chrono::steady_clock;

constexpr const char* kKeyApiKey = "API_KEY";
constexpr const char* kKeyOrganization = "ORGANIZATION";
constexpr const char* kKeyProvider = "PROVIDER";
constexpr const char* kKeyResourceName = "RESOURCE_NAME";
constexpr const char* kKeyDeploymentId = "DEPLOYMENT_ID";
constexpr const char* kKeyAPIVersion = "API_VERSION";
constexpr const char* kKeyProtocol = "PROTOCOL";
constexpr const char* kKeyModel = "MODEL";
constexpr const char* kKeyLanguage = "LANGUAGE";
constexpr const char* kKeyRootCertFile = "ROOT_CERT_FILE";
constexpr const char* kKeyProxy = "PROXY";
constexpr const char* kKeyLocalAddress = "LOCAL_ADDRESS";
constexpr const char* kKeyInputDevice = "INPUT_DEVICE";

// Heartbeat of a session: a ping after 15 s without any data from the
// service, the connection counted as dead when no pong came within 10 s.
constexpr int32_t kHeartBeatIntervalS = 15;
constexpr int32_t kHeartBeatTimeoutS = 10;

// One line of text: line breaks (and the blanks around them) become one blank.
std::string OneLine(const std::string& aText) {
  std::string out;
  out.reserve(aText.size());
  bool pendingBlank = false;
  for (char c : aText) {
    if (c == '\r' || c == '\n') {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) {
      if (c == ' ' || c == '\t') continue;
      out += ' ';
      pendingBlank = false;
    }
    out += c;
  }
  return out;
}

}  // namespace

// ---- state names, models ----

const char* wpkTranscriptionStateText(TwpkTranscriptionState aState) {
  switch (aState) {
    case tssConnecting: return "Connecting";
    case tssListening: return "Listening";
    case tssReconnecting: return "Reconnecting";
    case tssStopped: break;
  }
  return "Stopped";
}

const std::vector<std::string>& wpkTranscriptionModels() {
  static const std::vector<std::string> models = {"gpt-live-transcribe", "gpt-realtime-whisper",
                                                  "gpt-4o-transcribe", "gpt-4o-mini-transcribe",
                                                  "whisper-1"};
  return models;
}

std::string wpkDefaultTranscriptionModel(TwpkWSAPIOpenAIProtocol aProtocol) {
  return aProtocol == wpkoapBeta ? "whisper-1" : "gpt-live-transcribe";
}

// ---- settings ----

void TwpkTranscriptionSettings::Load(const TwpkIniFile& aFile) {
  const char* rt = kSectionRealTime;
  ApiKey = aFile.ReadString(rt, kKeyApiKey, "");
  Organization = aFile.ReadString(rt, kKeyOrganization, "");
  if (!aFile.ValueExists(rt, kKeyProvider)) {
    // A first run has neither a key nor a provider: the offline engine
    // transcribes without an account.
    Provider = ApiKey.empty() ? kProviderLocal : kProviderOpenAI;
  } else {
    const int32_t provider = aFile.ReadInteger(rt, kKeyProvider, kProviderOpenAI);
    Provider = (provider >= kProviderOpenAI && provider <= kProviderLocal) ? provider : -1;
  }
  AzureResourceName = aFile.ReadString(kSectionAzure, kKeyResourceName, AzureResourceName);
  AzureDeploymentId = aFile.ReadString(kSectionAzure, kKeyDeploymentId, AzureDeploymentId);
  AzureAPIVersion = aFile.ReadString(kSectionAzure, kKeyAPIVersion, AzureAPIVersion);
  Protocol = aFile.ReadInteger(rt, kKeyProtocol, wpkoapGA) == wpkoapBeta ? wpkoapBeta : wpkoapGA;
  Model = aFile.ReadString(rt, kKeyModel, "");
  Language = aFile.ReadString(rt, kKeyLanguage, Language);
  RootCertFile = aFile.ReadString(rt, kKeyRootCertFile, "");
  LocalAddress = aFile.ReadString(rt, kKeyLocalAddress, "");
  InputDevice = aFile.ReadString(rt, kKeyInputDevice, "");
  Proxy = aFile.ReadString(rt, kKeyProxy, "");
}

void TwpkTranscriptionSettings::Save(TwpkIniFile& aFile) const {
  const char* rt = kSectionRealTime;
  // One replacement of the file for all values (the writes in between only
  // change the copy in memory).
  aFile.BeginUpdate();
  aFile.WriteString(rt, kKeyApiKey, ApiKey);
  aFile.WriteString(rt, kKeyOrganization, Organization);
  aFile.WriteInteger(rt, kKeyProvider, Provider);
  aFile.WriteString(kSectionAzure, kKeyResourceName, AzureResourceName);
  aFile.WriteString(kSectionAzure, kKeyDeploymentId, AzureDeploymentId);
  aFile.WriteString(kSectionAzure, kKeyAPIVersion, AzureAPIVersion);
  aFile.WriteInteger(rt, kKeyProtocol, Protocol);
  aFile.WriteString(rt, kKeyModel, Model);
  aFile.WriteString(rt, kKeyLanguage, Language);
  aFile.WriteString(rt, kKeyRootCertFile, RootCertFile);
  aFile.WriteString(rt, kKeyProxy, Proxy);
  aFile.WriteString(rt, kKeyLocalAddress, LocalAddress);
  aFile.WriteString(rt, kKeyInputDevice, InputDevice);
  aFile.EndUpdate();
}

TwpkWSAPIOpenAIProvider TwpkTranscriptionSettings::ProviderKind() const {
  if (Provider == kProviderAzure) return wpkoaipAzure;
  if (Provider == kProviderLocal) return wpkoaipLocal;
  return wpkoaipOpenAI;
}

TwpkWSAPIOpenAIProtocol TwpkTranscriptionSettings::ProtocolKind() const {
  return Protocol == wpkoapBeta ? wpkoapBeta : wpkoapGA;
}

std::string TwpkTranscriptionSettings::EffectiveModel() const {
  return Model.empty() ? wpkDefaultTranscriptionModel(ProtocolKind()) : Model;
}

// ---- the session ----

// What worker threads and queued calls reach.  Owner is set and cleared on
// the main thread only, and queued calls run there, so a call queued before
// the session went away finds it cleared.
struct TwpkTranscriptionSession::TShared {
  TwpkTranscriptionSession* Owner = nullptr;
  std::atomic<bool> CancelEngine{false};
  std::mutex Lock;
  std::deque<TClock::time_point> UtteranceEnds;  // waiting for their completed event
  std::atomic<int64_t> EndedCount{0};
};

TwpkTranscriptionSession::TwpkTranscriptionSession()
    : FRecorder(std::make_unique<TwpkAudioRecorderWave>()),
      FWSClient(std::make_unique<TwpkWebSocketClient>()),
      FWSOpenAI(std::make_unique<TwpkWSAPI_OpenAI>()),
      FEngine(std::make_unique<TwpkEngineLauncher>()),
      FShared(std::make_shared<TShared>()) {
  FShared->Owner = this;

  TwpkAudioRecorderWave_Options& wave = FRecorder->WaveOptions();
  wave.SetBitsPerSample(16);
  wave.SetChannels(1);
  wave.SetSampleRate(24000);
  wave.SetLevelMin(1);
  wave.SetStopAfter(1000);
  wave.SetWaitForAudio(1000);

  wpkApplyTranscriptionClientSettings(*FWSClient);

  auto& options = FWSOpenAI->OpenAIOptions();
  options.AzureOptions().SetAPIVersion(TwpkWSOpenAIAzure_Options::kDefaultAPIVersion);
  options.InputAudio().SetModel(wpkDefaultTranscriptionModel(options.Protocol()));
  options.InputAudio().SetLanguage("en");
  options.SetMethod(wpkoaimTranscription);
  options.SetProvider(wpkoaipOpenAI);
  FWSOpenAI->SetAudioRecorder(FRecorder.get());
  WireEvents();
}

TwpkTranscriptionSession::~TwpkTranscriptionSession() {
  FShared->Owner = nullptr;
  FShared->CancelEngine = true;
  FState = tssStopped;
  if (FEngineThread.joinable()) FEngineThread.join();
  FWSClient->OnException = nullptr;
  FWSClient->OnBeforeWatchDog = nullptr;
  FWSClient->SetActive(false);
  if (FRecorder->Started()) FRecorder->Stop();
  FWSOpenAI->SetClient(nullptr);
  FWSOpenAI->SetAudioRecorder(nullptr);
  FEngine->Stop();
}

void TwpkTranscriptionSession::WireEvents() {
  std::weak_ptr<TShared> weak = FShared;
  // Recorder events come on its worker thread: the log line is written on
  // the main thread, unless the session is gone by then.
  FRecorder->OnError = [weak](TwpkAudioRecorder_Base*, const std::string& aError) {
    wpkQueueMethod([weak, aError] {
      if (auto shared = weak.lock(); shared && shared->Owner)
        shared->Owner->Log("#audio_error: " + aError);
    });
  };
  // The end of an utterance's audio, for the latency of its transcript.  The
  // API component has hooked the recorder already; the end is noted before
  // its commit goes out, since the transcript may come back (on the main
  // thread) before this worker thread returns from the send.
  auto noteEnd = [weak] {
    if (auto shared = weak.lock()) {
      std::lock_guard<std::mutex> guard(shared->Lock);
      shared->UtteranceEnds.push_back(TClock::now());
      ++shared->EndedCount;
    }
  };
  if (auto sendWhole = FRecorder->OnAudio) {
    FRecorder->OnAudio = [sendWhole, noteEnd](TwpkAudioRecorder_Base* Sender, TwpkStream& aStream) {
      noteEnd();
      sendWhole(Sender, aStream);
    };
  }
  if (auto sendEnd = FRecorder->OnUtteranceEnd) {
    FRecorder->OnUtteranceEnd = [sendEnd, noteEnd](TwpkAudioRecorder_Base* Sender) {
      noteEnd();
      sendEnd(Sender);
    };
  }

  TwpkWS_API_OpenAI& api = *FWSOpenAI;
  api.OnConnect = [this](TwpkWSConnectionPtr aConnection) {
    Log("#connected");
    if (FState == tssStopped) return;  // Stop was pressed while the handshake ran
    if (LeftBehind(aConnection)) return;
    FReconnectIntervalS = 1;
    FWSClient->WatchDog().SetInterval(FReconnectIntervalS);
    SetState(tssListening);
  };
  api.OnDisconnect = [this](TwpkWSConnectionPtr aConnection, int) {
    Log("#disconnected");
    // The end of the connection of a session stopped before this one
    // started, delivered late: nothing of this session.
    if (LeftBehind(aConnection)) return;
    {
      std::lock_guard<std::mutex> guard(FShared->Lock);
      FShared->UtteranceEnds.clear();  // their transcripts will not come
    }
    FPartial.clear();
    switch (FState) {
      case tssConnecting:
        // The handshake was refused (reported already): the user corrects
        // what is wrong and starts again.
        Stop();
        break;
      case tssReconnecting:
        // A reconnect that the service refused: the next try waits longer.
        LengthenReconnectPause();
        break;
      case tssListening:
        // Not asked for: the watchdog connects again; the recorder goes on
        // and the API component keeps its audio for the next session.
        Error("The connection to the service was lost.");
        FReconnectIntervalS = 1;
        FWSClient->WatchDog().SetInterval(FReconnectIntervalS);
        SetState(tssReconnecting);
        break;
      case tssStopped:
        break;
    }
  };
  // Before the session is up an exception is a failed connect (a refused
  // handshake, say): an error the user must see.  Later it is one of the
  // connection's events.
  api.OnException = [this](TwpkWSConnectionPtr aConnection, const std::exception& E) {
    if ((FState == tssConnecting || FState == tssReconnecting) && !LeftBehind(aConnection))
      Error(OneLine(E.what()));
    else
      Log(std::string("#exception: ") + E.what());
  };
  api.OnOpenAIError = [this](TwpkWS_API_OpenAI*, const std::string& aError) {
    Log("#openai_error: " + aError);
  };
  api.OnOpenAIAudioTranscriptionDelta = [this](TwpkWS_API_OpenAI*,
                                               const TwpkWSOpenAIConversation_Item_Delta& aItem) {
    Log("#transcription_delta: " + aItem.Delta());
    std::string& text = FPartial[aItem.ItemId()];
    text += aItem.Delta();
    if (OnPartial) OnPartial(aItem.ItemId(), text);
  };
  api.OnOpenAIAudioTranscriptionCompleted =
      [this](TwpkWS_API_OpenAI*, const TwpkWSOpenAIConversation_Item_Completed& aItem) {
        Log("#transcription_completed: " + aItem.Transcript());
        FPartial.erase(aItem.ItemId());
        ++FCompleted;
        if (OnFinal) OnFinal(aItem.ItemId(), aItem.Transcript());
        TClock::time_point end{};
        bool known = false;
        {
          std::lock_guard<std::mutex> guard(FShared->Lock);
          if (!FShared->UtteranceEnds.empty()) {
            end = FShared->UtteranceEnds.front();
            FShared->UtteranceEnds.pop_front();
            known = true;
          }
        }
        if (known && OnLatency)
          OnLatency(std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - end)
                        .count());
      };

  // Failures without a connection (name, refused, time-out, certificate,
  // refused handshake, traffic log) reach only the client's own event.
  FWSClient->OnException = [this](TwpkWSConnectionPtr, const std::exception& E) {
    if (FState == tssStopped) return;
    Error(OneLine(E.what()));
    if (FState == tssConnecting) {
      // The first connect of a session failed: no retries, the user
      // corrects what is wrong and starts again.
      Stop();
      return;
    }
    // A reconnect failed: the watchdog tries again after a longer pause.
    LengthenReconnectPause();
  };
  FWSClient->OnBeforeWatchDog = [this](TwpkWSClient*, bool& Handled) {
    if (FState != tssReconnecting || FEngineThread.joinable()) {
      Handled = true;  // no reconnect, or an engine is being launched
      return;
    }
    Log("#reconnecting");
    if (LaunchedEngineGone()) {
      // The engine this session launched has ended: a new one, connected
      // once it has announced its port.
      Handled = true;
      LaunchEngine();
    }
  };
}

void TwpkTranscriptionSession::LengthenReconnectPause() {
  FReconnectIntervalS = std::min(FReconnectIntervalS * 2, kMaxReconnectIntervalS);
  FWSClient->WatchDog().SetInterval(FReconnectIntervalS);
}

void TwpkTranscriptionSession::ApplySettings(const TwpkTranscriptionSettings& aSettings) {
  auto& options = FWSOpenAI->OpenAIOptions();
  options.SetApiKey(aSettings.ApiKey);
  options.SetProvider(aSettings.ProviderKind());
  options.SetProtocol(aSettings.ProtocolKind());
  options.AzureOptions().SetResourceName(aSettings.AzureResourceName);
  options.AzureOptions().SetDeploymentId(aSettings.AzureDeploymentId);
  options.AzureOptions().SetAPIVersion(aSettings.AzureAPIVersion);
  options.InputAudio().SetModel(aSettings.EffectiveModel());
  options.InputAudio().SetLanguage(aSettings.Language);
  SetRootCertFile(aSettings.RootCertFile);
  SetProxy(aSettings.Proxy);
  SetLocalAddress(aSettings.LocalAddress);
  SetInputDevice(aSettings.InputDevice);
}

void TwpkTranscriptionSession::SetInputDevice(const std::string& aValue) {
  FInputDevice = aValue;
  FRecorder->SetInputDevice(aValue);
}

int32_t TwpkTranscriptionSession::InputLevel() const { return FRecorder->Level(); }

std::string TwpkTranscriptionSession::EngineAddress() const { return FEngineAddress; }

int64_t TwpkTranscriptionSession::UtterancesEnded() const { return FShared->EndedCount; }

int64_t TwpkTranscriptionSession::UtterancesInFlight() const {
  // A completion without a counted end (none is expected) never makes it
  // negative.
  const int64_t completed = FCompleted;
  return std::max<int64_t>(0, FShared->EndedCount - completed);
}

void TwpkTranscriptionSession::SetState(TwpkTranscriptionState aState) {
  if (FState == aState) return;
  FState = aState;
  if (OnStateChange) OnStateChange(aState);
}

void TwpkTranscriptionSession::Log(const std::string& aLine) {
  if (OnLog) OnLog(aLine);
}

void TwpkTranscriptionSession::Error(const std::string& aText) {
  Log("#error: " + aText);
  if (OnError) OnError(aText);
}

void TwpkTranscriptionSession::PrepareComponents() {
  auto& options = FWSOpenAI->OpenAIOptions();
  options.SetMethod(wpkoaimTranscription);
  if (options.InputAudio().Model().empty())
    options.InputAudio().SetModel(wpkDefaultTranscriptionModel(options.Protocol()));

  // The current shape streams the audio as it is spoken; the beta shape
  // sends whole utterances.
  FRecorder->WaveOptions().SetStreaming(options.Protocol() == wpkoapGA);
  FWSOpenAI->SetAudioBacklogMs(kAudioBacklogMs);
  FWSOpenAI->DiscardAudioBacklog();

  TwpkWebSocketClient& client = *FWSClient;
  client.SetConnectTimeout(kConnectTimeoutMs);
  client.TLSOptions().SetRootCertFile(FRootCertFile);
  client.LogFile().SetEnabled(!FTrafficLog.empty());
  if (!FTrafficLog.empty()) client.LogFile().SetFileName(FTrafficLog);
  client.HeartBeat().SetEnabled(true);
  client.HeartBeat().SetHearBeatType(hbtOnlyIfNoMsgRcvInterval);
  client.HeartBeat().SetInterval(kHeartBeatIntervalS);
  client.HeartBeat().SetTimeout(kHeartBeatTimeoutS);
  FReconnectIntervalS = 1;
  client.WatchDog().SetEnabled(true);
  client.WatchDog().SetAttempts(0);
  client.WatchDog().SetInterval(FReconnectIntervalS);
}

void TwpkTranscriptionSession::Start() {
  if (Running()) return;
  FFirstSerial = TwpkWSConnection::NextSerial();
  FPartial.clear();
  {
    std::lock_guard<std::mutex> guard(FShared->Lock);
    FShared->UtteranceEnds.clear();
  }
  PrepareComponents();
  SetState(tssConnecting);

  if (FWSOpenAI->OpenAIOptions().Provider() != wpkoaipLocal) {
    Connect();
    return;
  }
  // The Local provider: a configured engine, the one launched before (kept
  // until the session object goes), or a new one.
  if (FEngineThread.joinable()) FEngineThread.join();  // a launch cancelled by Stop
  std::string address = FLocalAddress;
  if (address.empty() && FEngine->Alive()) address = FEngineAddress;
  if (!address.empty()) {
    wpkSetLocalRealtimeAddress(address);
    Connect();
    return;
  }
  LaunchEngine();
}

// Called with no launch thread left (Start joins it; the watchdog waits for it).
void TwpkTranscriptionSession::LaunchEngine() {
  FEngine->Stop();
  FEngineAddress.clear();
  std::string program = FEngineProgram;
  if (program.empty()) program = TwpkEngineLauncher::FindProgram(wpkExecutableFileName());
  if (program.empty()) {
    EngineError(std::string("the offline engine (") + TwpkEngineLauncher::kProgramName +
                ") was not found; set " + TwpkEngineLauncher::kProgramEnv);
    return;
  }
  // The child is started here, on the main thread, which lives as long as
  // the engine should; only the wait for its port runs on a thread.
  std::string error;
  if (!FEngine->Launch(program, error)) {
    EngineError(error);
    return;
  }
  FShared->CancelEngine = false;
  const uint64_t generation = ++FGeneration;
  std::weak_ptr<TShared> weak = FShared;
  TwpkEngineLauncher* engine = FEngine.get();
  FEngineThread = std::thread([weak, engine, generation] {
    std::string error;
    std::string address;
    {
      auto shared = weak.lock();
      if (!shared) return;
      address = engine->WaitForPort(kEngineStartTimeoutMs,
                                    [shared] { return shared->CancelEngine.load(); }, error);
    }
    wpkQueueMethod([weak, address, error, generation] {
      auto shared = weak.lock();
      if (!shared || !shared->Owner) return;
      shared->Owner->EngineStarted(generation, address, error);
    });
  });
}

void TwpkTranscriptionSession::EngineStarted(uint64_t aGeneration, const std::string& aAddress,
                                             const std::string& aError) {
  if (aGeneration != FGeneration) return;  // stopped meanwhile
  // The thread that queued this call is ending.
  if (FEngineThread.joinable()) FEngineThread.join();
  if (FState != tssConnecting && FState != tssReconnecting) return;
  if (aAddress.empty()) {
    EngineError(aError);
    return;
  }
  FEngineAddress = aAddress;
  wpkSetLocalRealtimeAddress(aAddress);
  Connect();
}

void TwpkTranscriptionSession::EngineError(const std::string& aText) {
  Log("#engine_error: " + aText);
  if (OnError) OnError(aText);
  Stop();
}

bool TwpkTranscriptionSession::LaunchedEngineGone() {
  return FWSOpenAI->OpenAIOptions().Provider() == wpkoaipLocal && FLocalAddress.empty() &&
         !FEngineThread.joinable() && !FEngine->Alive();
}

void TwpkTranscriptionSession::Connect() {
  // Attached anew, so that the endpoint is computed from the options as
  // they are now.
  FWSOpenAI->SetClient(nullptr);
  FWSOpenAI->SetClient(FWSClient.get());
  if (!ApplyProxy()) return;
  FWSClient->Start();
}

bool TwpkTranscriptionSession::ApplyProxy() {
  TwpkWSProxy_Options proxy;  // not enabled: direct
  proxy.SetPort(8080);
  std::string url = FProxy;
  if (url.empty() && FWSOpenAI->OpenAIOptions().Provider() != wpkoaipLocal)
    url = wpkProxyFromEnvironment(FWSClient->TLS(), FWSClient->Host(), FWSClient->Port());
  if (!url.empty()) {
    try {
      wpkParseProxyURL(url, proxy);
    } catch (const EwpkConvertError& E) {
      // Going direct when a proxy was asked for is not an option.
      Log(std::string("#proxy_error: ") + E.what());
      if (OnError) OnError(E.what());
      Stop();
      return false;
    }
    Log("#proxy: " + wpkProxyDisplayText(proxy));  // the password shown as ****
  }
  FWSClient->SetProxy(proxy);
  return true;
}

bool TwpkTranscriptionSession::LeftBehind(const TwpkWSConnectionPtr& aConnection) const {
  return aConnection && aConnection->Serial() < FFirstSerial;
}

void TwpkTranscriptionSession::Stop() {
  ++FGeneration;
  FShared->CancelEngine = true;
  if (FState == tssStopped) return;
  SetState(tssStopped);
  FWSClient->Stop();
  if (FRecorder->Started()) FRecorder->Stop();
  FWSOpenAI->DiscardAudioBacklog();
  FPartial.clear();
}

}  // namespace wpk
