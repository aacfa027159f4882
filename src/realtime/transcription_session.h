// One live transcription session, free of any GUI toolkit: the window and
// the headless transcriber are views over it.
//
// The session owns the three components of a transcription (the WebSocket
// client, the realtime API component and the wave recorder) and, for the
// Local provider, the offline engine it launches.  It maps the settings
// (TwpkTranscriptionSettings, the INI file's values) onto the components'
// options, runs the state machine
//
//   Stopped --Start--> Connecting --connected--> Listening
//      ^                   |                        |  connection lost /
//      |           connect failed                   |  session ended by
//      +------ Stop (from any state) ---------------+  the service
//                                                   v
//                                             Reconnecting --connected--> Listening
//
// and reports what happens as typed events.  Every event is raised on the
// main thread (the library's dispatcher), so a GUI can touch its widgets
// from the handlers.  Start, Stop and the destructor return at once (the
// connect runs on a worker thread of the client, the offline engine is
// launched on a thread of the session).
//
// Reconnecting: after a loss that the user did not ask for, the client's
// watchdog connects again with growing pauses (1 s, doubling, at most
// kMaxReconnectIntervalS); the recorder keeps capturing and the API
// component keeps up to kAudioBacklogMs of audio, sent once the new session
// is set up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "realtime/openai_options.h"
#include "websocket/ws_types.h"

namespace wpk {

class TwpkAudioRecorderWave;
class TwpkEngineLauncher;
class TwpkIniFile;
class TwpkWSAPI_OpenAI;
class TwpkWebSocketClient;

enum TwpkTranscriptionState : uint8_t {
  tssStopped,      // no session
  tssConnecting,   // Start pressed: engine launch, TCP, TLS, handshake
  tssListening,    // connected: audio goes out, transcripts come in
  tssReconnecting  // the connection was lost; the watchdog connects again
};

// "Stopped", "Connecting", "Listening", "Reconnecting".
const char* wpkTranscriptionStateText(TwpkTranscriptionState aState);

// The transcription models offered by the window, the service's streaming
// model first.
const std::vector<std::string>& wpkTranscriptionModels();
// The model used when none is set: "gpt-live-transcribe" with the current
// protocol shape, "whisper-1" with the beta shape.
std::string wpkDefaultTranscriptionModel(TwpkWSAPIOpenAIProtocol aProtocol);

// What the settings file holds.  Sections "OpenAI_RealTime" and "AZURE".
struct TwpkTranscriptionSettings {
  static constexpr const char* kSectionRealTime = "OpenAI_RealTime";
  static constexpr const char* kSectionAzure = "AZURE";

  static constexpr int32_t kProviderOpenAI = 0;
  static constexpr int32_t kProviderAzure = 1;
  static constexpr int32_t kProviderLocal = 2;

  std::string ApiKey;                 // "API_KEY"
  std::string Organization;           // "ORGANIZATION" (kept, not used)
  int32_t Provider = kProviderOpenAI; // "PROVIDER": 0, 1, 2; -1 none (acts as OpenAI)
  std::string AzureResourceName;      // "RESOURCE_NAME"
  std::string AzureDeploymentId;      // "DEPLOYMENT_ID"
  std::string AzureAPIVersion = TwpkWSOpenAIAzure_Options::kDefaultAPIVersion;  // "API_VERSION"
  int32_t Protocol = wpkoapGA;        // "PROTOCOL": 0 current shape, 1 beta
  std::string Model;                  // "MODEL": empty = wpkDefaultTranscriptionModel
  std::string Language = "en";        // "LANGUAGE"
  std::string RootCertFile;           // "ROOT_CERT_FILE"
  std::string LocalAddress;           // "LOCAL_ADDRESS": empty = launch the engine
  std::string InputDevice;            // "INPUT_DEVICE": empty = the default device
  std::string Proxy;                  // "PROXY": proxy URL; empty = the environment's

  // Reads every value (missing ones keep the defaults above).  A file with
  // neither an API key nor a "PROVIDER" value selects the Local provider, so
  // that a first run transcribes without an account.  A "PROVIDER" value
  // outside 0..2, or not a number, gives -1 (no selection).
  void Load(const TwpkIniFile& aFile);
  // Writes every value.
  void Save(TwpkIniFile& aFile) const;

  TwpkWSAPIOpenAIProvider ProviderKind() const;
  TwpkWSAPIOpenAIProtocol ProtocolKind() const;
  // Model, or the protocol's default when empty.
  std::string EffectiveModel() const;
};

class TwpkTranscriptionSession {
public:
  static constexpr int32_t kConnectTimeoutMs = 10000;
  static constexpr int32_t kMaxReconnectIntervalS = 30;
  static constexpr int32_t kAudioBacklogMs = 30000;
  static constexpr int32_t kEngineStartTimeoutMs = 30000;

  TwpkTranscriptionSession();
  // Ends a running session (without waiting for the service) and the engine
  // the session launched.
  ~TwpkTranscriptionSession();
  TwpkTranscriptionSession(const TwpkTranscriptionSession&) = delete;
  TwpkTranscriptionSession& operator=(const TwpkTranscriptionSession&) = delete;

  // The components (owned).  Their options may be changed between sessions;
  // Start applies the session's own settings on top (see Start).
  TwpkWSAPI_OpenAI& WSOpenAI() { return *FWSOpenAI; }
  TwpkWebSocketClient& WSClient() { return *FWSClient; }
  TwpkAudioRecorderWave& Recorder() { return *FRecorder; }

  // Copies every value of aSettings into the components and the session's
  // own properties below.  The window copies single fields as they change
  // instead; both end in the same options.
  void ApplySettings(const TwpkTranscriptionSettings& aSettings);

  // Proxy URL to reach the service through (wpkParseProxyURL); "" = the
  // environment's (https_proxy, ..., honouring no_proxy), never for the
  // local engine.
  const std::string& Proxy() const { return FProxy; }
  void SetProxy(const std::string& aValue) { FProxy = aValue; }
  // PEM file of trusted roots for the service ("" = the system's).
  const std::string& RootCertFile() const { return FRootCertFile; }
  void SetRootCertFile(const std::string& aValue) { FRootCertFile = aValue; }
  // host:port of a running offline engine ("" = launch one at Start).
  const std::string& LocalAddress() const { return FLocalAddress; }
  void SetLocalAddress(const std::string& aValue) { FLocalAddress = aValue; }
  // The offline engine program ("" = TwpkEngineLauncher::FindProgram).
  const std::string& EngineProgram() const { return FEngineProgram; }
  void SetEngineProgram(const std::string& aValue) { FEngineProgram = aValue; }
  // Capture device by name ("" = the default device).
  const std::string& InputDevice() const { return FInputDevice; }
  void SetInputDevice(const std::string& aValue);
  // The traffic log file ("" = none).
  const std::string& TrafficLog() const { return FTrafficLog; }
  void SetTrafficLog(const std::string& aValue) { FTrafficLog = aValue; }

  // Starts a session unless one runs: state Connecting at once.  The
  // endpoint, handshake lines, session update and recorder mode are computed
  // from the options as they are now.  Returns at once.
  void Start();
  // Ends the session: the connection, the recorder, the kept audio.  State
  // Stopped at once; "#disconnected" follows when a connection was up.
  void Stop();

  TwpkTranscriptionState State() const { return FState; }
  bool Running() const { return FState != tssStopped; }
  // Loudness of the latest captured block, 0..100 (any thread).
  int32_t InputLevel() const;
  // The address of the engine the session launched ("" when none runs).
  std::string EngineAddress() const;
  // Completed transcripts since the session object was made (any thread).
  int64_t CompletedCount() const { return FCompleted; }
  // Utterances whose audio has ended (any thread).
  int64_t UtterancesEnded() const;
  // Utterances ended and still without their completed transcript (any
  // thread): how far the audio sent is ahead of the transcription.
  int64_t UtterancesInFlight() const;

  // ---- events (main thread) ----
  std::function<void(TwpkTranscriptionState aState)> OnStateChange;
  // Every line of the window's log pane, exactly: "#connected",
  // "#disconnected", "#exception: ...", "#openai_error: ...",
  // "#transcription_delta: ...", "#transcription_completed: ...",
  // "#audio_error: ...", "#engine_error: ...", "#error: ...",
  // "#reconnecting".
  std::function<void(const std::string& aLine)> OnLog;
  // A failure the user must see (also written to OnLog as "#error: TEXT"):
  // one line of text.
  std::function<void(const std::string& aText)> OnError;
  // The utterance aItemId so far (all its deltas joined).
  std::function<void(const std::string& aItemId, const std::string& aText)> OnPartial;
  // The final text of utterance aItemId (replaces its partial text).
  std::function<void(const std::string& aItemId, const std::string& aText)> OnFinal;
  // Milliseconds from the end of an utterance's audio to its completed event.
  std::function<void(int64_t aMilliseconds)> OnLatency;

private:
  struct TShared;

  void SetState(TwpkTranscriptionState aState);
  void Log(const std::string& aLine);
  void Error(const std::string& aText);
  void Connect();
  // The client's Proxy from the PROXY setting or the environment; false
  // (after reporting it) when the proxy URL is not usable.
  bool ApplyProxy();
  // Whether aConnection was made before the current Start (its events are
  // late news of a stopped session).
  bool LeftBehind(const TwpkWSConnectionPtr& aConnection) const;
  void LengthenReconnectPause();
  void LaunchEngine();
  // An engine failure: "#engine_error: " line, OnError, the session ends.
  void EngineError(const std::string& aText);
  // The Local provider's engine was launched here and has ended since.
  bool LaunchedEngineGone();
  void EngineStarted(uint64_t aGeneration, const std::string& aAddress, const std::string& aError);
  void PrepareComponents();
  void WireEvents();

  std::unique_ptr<TwpkAudioRecorderWave> FRecorder;
  std::unique_ptr<TwpkWebSocketClient> FWSClient;
  std::unique_ptr<TwpkWSAPI_OpenAI> FWSOpenAI;
  std::unique_ptr<TwpkEngineLauncher> FEngine;
  std::thread FEngineThread;
  // State reached from worker threads (engine launch, recorder); outlives
  // the session while a queued call still refers to it.
  std::shared_ptr<TShared> FShared;

  std::string FProxy;
  uint64_t FFirstSerial = 0;  // the first connection number of the current Start
  std::string FRootCertFile, FLocalAddress, FEngineProgram, FInputDevice, FTrafficLog;
  std::string FEngineAddress;    // of the engine launched, once it announced its port
  TwpkTranscriptionState FState = tssStopped;
  int32_t FReconnectIntervalS = 1;
  uint64_t FGeneration = 0;      // counts Start/Stop: a late engine start is dropped
  std::atomic<int64_t> FCompleted{0};
  std::map<std::string, std::string> FPartial;  // item id -> its deltas so far
};

}  // namespace wpk
