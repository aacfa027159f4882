// wpk_transcriber: live transcription without a window.  Runs the window's
// components (the WebSocket client, the realtime API component and the
// wave recorder) with the window's settings file and writes the window's log
// lines on stdout, one per line.
//
// The run ends on Ctrl-C or SIGTERM, when the service closes the connection,
// or, with a WAV file as the input, once the file has ended, its last
// utterance has been delivered and every utterance sent has its completed
// transcript (or kDrainTimeoutMs passed after the file's end).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/ini_file.h"
#include "base/settings_path.h"
#include "audio/audio_recorder_wave.h"
#include "audio/wav_file.h"
#include "audio/wave_in.h"
#include "base/dispatcher.h"
#include "client/ws_client.h"
#include "realtime/engine_launcher.h"
#include "realtime/transcription_client.h"
#include "realtime/realtime_hosts.h"
#include "realtime/ws_apis.h"

namespace wpk {
namespace {

// The window's settings file and keys.
constexpr const char* kWindowProgram = "wpkOpenAI_RealTime";
constexpr const char* kSectionRealTime = "OpenAI_RealTime";
constexpr const char* kSectionAzure = "AZURE";

constexpr int kEngineStartTimeoutMs = 30000;
constexpr int kHandshakeTimeoutMs = 30000;
// After a file's last utterance: how long its transcripts may take.
constexpr int kDrainTimeoutMs = 60000;
constexpr int kDisconnectTimeoutMs = 5000;

enum TExitCode { ecOK = 0, ecConnection = 1, ecUsage = 2, ecAudio = 3 };

volatile sig_atomic_t gStopRequested = 0;
void OnStopSignal(int) { gStopRequested = 1; }

const char* kUsage =
    "usage: wpk_transcriber [--settings FILE] [--provider openai|azure|local] [--key KEY]\n"
    "         [--azure-resource R --azure-deployment D --azure-api-version V]\n"
    "         [--protocol ga|beta] [--local-address HOST:PORT] [--engine PATH]\n"
    "         [--input FILE.wav] [--pace realtime|fast] [--latency] [--ca FILE]\n"
    "         [--traffic-log FILE]\n"
    "Transcribes the default audio input (or a WAV file: 24 kHz, mono, 16 bits) with\n"
    "the realtime service and prints the window's log lines on stdout.\n"
    "  --settings FILE   settings file (default: the window's, or $WPK_SETTINGS_FILE)\n"
    "  --provider P      openai, azure or local (default: the settings' PROVIDER)\n"
    "  --key KEY         API key (default: the settings' API_KEY; never printed)\n"
    "  --azure-resource R, --azure-deployment D, --azure-api-version V\n"
    "                    Azure OpenAI resource, deployment id and API version\n"
    "  --protocol ga|beta  the service protocol's shape (default: the settings' PROTOCOL, GA)\n"
    "  --local-address A the local engine to use (default: the settings' LOCAL_ADDRESS;\n"
    "                    when empty the offline engine is started and stopped here)\n"
    "  --engine PATH     the offline engine program (default: $WPK_OFFLINE_ENGINE, else\n"
    "                    wpk_offline_engine beside this program or in the build tree)\n"
    "  --input FILE.wav  read the audio from a WAV file; the run ends after its last\n"
    "                    utterance is transcribed\n"
    "  --pace P          realtime (default: the file plays in real time) or fast\n"
    "  --latency         print \"#latency_ms: N\" per utterance: from the recorder's\n"
    "                    delivery of the utterance to its completed transcript\n"
    "  --ca FILE         trusted root certificates (PEM) for the service (default: the\n"
    "                    settings' ROOT_CERT_FILE, else the system's)\n"
    "  --traffic-log FILE  write the traffic log (secrets masked) to FILE\n"
    "Exit status: 0 after an orderly run, 1 when the connection failed or was lost,\n"
    "2 for a usage error, 3 when the audio input failed.\n";

struct TArgs {
  std::string Settings, Provider, Key, AzureResource, AzureDeployment, AzureAPIVersion;
  std::string Protocol, LocalAddress, Engine, Input, Pace, CA, TrafficLog;
  bool HasKey = false, HasAzureResource = false, HasAzureDeployment = false,
       HasAzureAPIVersion = false, HasLocalAddress = false, HasCA = false;
  bool Latency = false;
};

bool ParseArgs(int argc, char** argv, TArgs& a) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i], value;
    bool inlineValue = false;
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(ecOK);
    }
    if (name == "--latency" && !inlineValue) {
      a.Latency = true;
      continue;
    }
    struct TOption {
      const char* Name;
      std::string* Value;
      bool* Given;
    };
    const TOption options[] = {{"--settings", &a.Settings, nullptr},
                               {"--provider", &a.Provider, nullptr},
                               {"--key", &a.Key, &a.HasKey},
                               {"--azure-resource", &a.AzureResource, &a.HasAzureResource},
                               {"--azure-deployment", &a.AzureDeployment, &a.HasAzureDeployment},
                               {"--azure-api-version", &a.AzureAPIVersion, &a.HasAzureAPIVersion},
                               {"--protocol", &a.Protocol, nullptr},
                               {"--local-address", &a.LocalAddress, &a.HasLocalAddress},
                               {"--engine", &a.Engine, nullptr},
                               {"--input", &a.Input, nullptr},
                               {"--pace", &a.Pace, nullptr},
                               {"--ca", &a.CA, &a.HasCA},
                               {"--traffic-log", &a.TrafficLog, nullptr}};
    const TOption* option = nullptr;
    for (const auto& o : options)
      if (name == o.Name) option = &o;
    if (!option) {
      std::fprintf(stderr, "wpk_transcriber: unknown option '%s'\n%s", name.c_str(), kUsage);
      return false;
    }
    if (!inlineValue) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "wpk_transcriber: %s needs a value\n", name.c_str());
        return false;
      }
      value = argv[++i];
    }
    *option->Value = value;
    if (option->Given) *option->Given = true;
  }
  auto oneOf = [](const std::string& v, std::initializer_list<const char*> allowed) {
    if (v.empty()) return true;
    for (const char* x : allowed)
      if (v == x) return true;
    return false;
  };
  if (!oneOf(a.Provider, {"openai", "azure", "local"}) || !oneOf(a.Protocol, {"ga", "beta"}) ||
      !oneOf(a.Pace, {"realtime", "fast"})) {
    std::fputs("wpk_transcriber: --provider is openai|azure|local, --protocol ga|beta, "
               "--pace realtime|fast\n",
               stderr);
    return false;
  }
  if (!a.Pace.empty() && a.Input.empty()) {
    std::fputs("wpk_transcriber: --pace goes with --input\n", stderr);
    return false;
  }
  return true;
}

// The window's settings file: $WPK_SETTINGS_FILE, else the one of the
// window's executable beside this program (or in the build tree), else the
// one such an executable would have beside this program.
std::string DefaultSettingsFile() {
  if (const char* env = std::getenv("WPK_SETTINGS_FILE"); env && *env) return env;
  const std::filesystem::path dir =
      std::filesystem::path(wpkExecutableFileName()).parent_path();
  const std::filesystem::path beside = dir / kWindowProgram;
  for (const auto& candidate : {beside, dir / ".." / ".." / "src" / "app" / kWindowProgram}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec))
      return wpkSettingsFileFor(candidate.lexically_normal().string());
  }
  return wpkSettingsFileFor(beside.string());
}

void Print(const std::string& aLine) {
  std::fwrite(aLine.data(), 1, aLine.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// State shared with the recorder's worker thread.
struct TRunState {
  std::mutex Lock;
  std::deque<std::chrono::steady_clock::time_point> Delivered;  // waiting for a transcript
  int64_t DeliveredCount = 0;
  std::atomic<bool> AudioFailed{false};
  // WAV input: the recorder has read past the file's end far enough that the
  // last utterance has been delivered.
  std::atomic<bool> Drained{false};
};

// A WAV file input that reports when the recorder has drained it: set once a
// block starts after enough silence past the file's end for the recorder to
// have closed its last utterance (the previous block's tick, which delivers
// it, has finished by then).
class TDrainWatchingWaveIn : public TwpkWaveIn {
public:
  TDrainWatchingWaveIn(std::unique_ptr<TwpkWaveIn> aInner, int64_t aDataSize, int64_t aSilenceBytes,
                       std::shared_ptr<TRunState> aState)
      : FInner(std::move(aInner)), FDataSize(aDataSize), FSilenceBytes(aSilenceBytes),
        FState(std::move(aState)) {}
  void Open(const TwpkWaveFormat& aFormat) override {
    FInner->Open(aFormat);
    FRead = 0;
  }
  int64_t ReadBlock(void* aBuffer, int64_t aSize, int32_t aMilliseconds) override {
    if (FRead >= FDataSize + FSilenceBytes) FState->Drained = true;
    const int64_t n = FInner->ReadBlock(aBuffer, aSize, aMilliseconds);
    FRead += n;
    return n;
  }
  void Pause() override { FInner->Pause(); }
  void Close() override { FInner->Close(); }
  bool IsOpen() const override { return FInner->IsOpen(); }
  std::string Name() const override { return FInner->Name(); }

private:
  std::unique_ptr<TwpkWaveIn> FInner;
  int64_t FDataSize, FSilenceBytes, FRead = 0;
  std::shared_ptr<TRunState> FState;
};


int Run(const TArgs& args) {
  // ---- settings: the window's file, then the options ----
  const std::string settingsFile = args.Settings.empty() ? DefaultSettingsFile() : args.Settings;
  std::unique_ptr<TwpkIniFile> ini;
  try {
    ini = std::make_unique<TwpkIniFile>(settingsFile);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "wpk_transcriber: settings not loaded: %s\n", E.what());
    ini = std::make_unique<TwpkIniFile>(std::string());
  }

  auto recorder = std::make_unique<TwpkAudioRecorderWave>();
  auto client = std::make_unique<TwpkWebSocketClient>();
  auto api = std::make_unique<TwpkWSAPI_OpenAI>();
  auto state = std::make_shared<TRunState>();

  TwpkAudioRecorderWave_Options& wave = recorder->WaveOptions();
  wave.SetBitsPerSample(16);
  wave.SetChannels(1);
  wave.SetSampleRate(24000);
  wave.SetLevelMin(1);
  wave.SetStopAfter(1000);
  wave.SetWaitForAudio(1000);

  wpkApplyTranscriptionClientSettings(*client);  // the traffic log only on request
  client->TLSOptions().SetRootCertFile(
      args.HasCA ? args.CA : ini->ReadString(kSectionRealTime, "ROOT_CERT_FILE", ""));
  if (!args.TrafficLog.empty()) {
    client->LogFile().SetFileName(args.TrafficLog);
    client->LogFile().SetEnabled(true);
  }

  auto& options = api->OpenAIOptions();
  options.AzureOptions().SetAPIVersion("2024-05-15");
  options.InputAudio().SetModel("whisper-1");
  options.InputAudio().SetLanguage("en");
  int provider = ini->ReadInteger(kSectionRealTime, "PROVIDER", 0);
  if (args.Provider == "openai") provider = 0;
  if (args.Provider == "azure") provider = 1;
  if (args.Provider == "local") provider = 2;
  options.SetProvider(provider == 1 ? wpkoaipAzure : provider == 2 ? wpkoaipLocal : wpkoaipOpenAI);
  const bool local = options.Provider() == wpkoaipLocal;
  const std::string key = args.HasKey ? args.Key : ini->ReadString(kSectionRealTime, "API_KEY", "");
  options.SetApiKey(local ? std::string() : key);  // the local engine gets no key
  auto& azure = options.AzureOptions();
  azure.SetResourceName(args.HasAzureResource
                            ? args.AzureResource
                            : ini->ReadString(kSectionAzure, "RESOURCE_NAME", azure.ResourceName()));
  azure.SetDeploymentId(args.HasAzureDeployment
                            ? args.AzureDeployment
                            : ini->ReadString(kSectionAzure, "DEPLOYMENT_ID", azure.DeploymentId()));
  azure.SetAPIVersion(args.HasAzureAPIVersion
                          ? args.AzureAPIVersion
                          : ini->ReadString(kSectionAzure, "API_VERSION", azure.APIVersion()));
  if (args.Protocol.empty())
    options.SetProtocol(ini->ReadInteger(kSectionRealTime, "PROTOCOL", wpkoapGA) == wpkoapBeta
                            ? wpkoapBeta
                            : wpkoapGA);
  else
    options.SetProtocol(args.Protocol == "beta" ? wpkoapBeta : wpkoapGA);
  options.SetMethod(wpkoaimTranscription);

  // ---- audio input ----
  const bool fileInput = !args.Input.empty();
  if (fileInput) {
    int64_t dataSize = 0;
    try {
      dataSize = TwpkWaveFileReader(args.Input).DataSize();
    } catch (const std::exception& E) {
      Print(std::string("#audio_error: ") + E.what());
      return ecAudio;
    }
    const TwpkWaveInPace pace = args.Pace == "fast" ? wipFast : wipRealtime;
    TwpkWaveFormat format;
    format.Channels = uint16_t(wave.Channels());
    format.SampleRate = uint32_t(wave.SampleRate());
    format.BitsPerSample = wave.BitsPerSample();
    // Quiet that closes the last utterance, one partly loud block and one
    // block of margin.
    const int64_t silence = format.BytesForMs(wave.StopAfter() + 2 * wave.WaitForAudio());
    const std::string input = args.Input;
    recorder->SetWaveInFactory([input, pace, dataSize, silence, state] {
      return std::unique_ptr<TwpkWaveIn>(std::make_unique<TDrainWatchingWaveIn>(
          wpkCreateWaveInFile(input, pace), dataSize, silence, state));
    });
  }
  // Raised on the recorder's worker thread: printed from the main thread.
  recorder->OnError = [state](TwpkAudioRecorder_Base*, const std::string& aError) {
    state->AudioFailed = true;
    wpkQueueMethod([aError] { Print("#audio_error: " + aError); });
  };

  // ---- wiring, as in the window ----
  bool connected = false, disconnected = false;
  int64_t completedCount = 0;
  api->SetAudioRecorder(recorder.get());
  // Every utterance the recorder delivers is noted (time and count) before
  // the API component sends it.
  if (auto send = recorder->OnAudio) {
    recorder->OnAudio = [send, state](TwpkAudioRecorder_Base* Sender, TwpkStream& aStream) {
      {
        std::lock_guard<std::mutex> g(state->Lock);
        state->Delivered.push_back(std::chrono::steady_clock::now());
        ++state->DeliveredCount;
      }
      send(Sender, aStream);
    };
  }
  api->OnConnect = [&](TwpkWSConnectionPtr) {
    connected = true;
    Print("#connected");
  };
  api->OnDisconnect = [&](TwpkWSConnectionPtr, int) {
    disconnected = true;
    Print("#disconnected");
  };
  api->OnException = [](TwpkWSConnectionPtr, const std::exception& E) {
    Print(std::string("#exception: ") + E.what());
  };
  api->OnOpenAIError = [](TwpkWS_API_OpenAI*, const std::string& aError) {
    Print("#openai_error: " + aError);
  };
  api->OnOpenAIAudioTranscriptionDelta = [](TwpkWS_API_OpenAI*,
                                            const TwpkWSOpenAIConversation_Item_Delta& aItem) {
    Print("#transcription_delta: " + aItem.Delta());
  };
  api->OnOpenAIAudioTranscriptionCompleted =
      [&](TwpkWS_API_OpenAI*, const TwpkWSOpenAIConversation_Item_Completed& aItem) {
        Print("#transcription_completed: " + aItem.Transcript());
        ++completedCount;
        std::chrono::steady_clock::time_point delivered{};
        bool known = false;
        {
          std::lock_guard<std::mutex> g(state->Lock);
          if (!state->Delivered.empty()) {
            delivered = state->Delivered.front();
            state->Delivered.pop_front();
            known = true;
          }
        }
        if (args.Latency && known)
          Print("#latency_ms: " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - delivered)
                                   .count()));
      };
  // Failures before a connection exists reach only the client's own event;
  // the window shows none of them, the tool says why it ends.
  std::string connectError;
  client->OnException = [&](TwpkWSConnectionPtr Connection, const std::exception& E) {
    if (!Connection) connectError = E.what();
  };

  // ---- the local engine ----
  TwpkEngineLauncher engine;
  if (local) {
    std::string address =
        args.HasLocalAddress ? args.LocalAddress : ini->ReadString(kSectionRealTime, "LOCAL_ADDRESS", "");
    if (address.empty()) {
      const std::string program =
          args.Engine.empty() ? TwpkEngineLauncher::FindProgram(wpkExecutableFileName()) : args.Engine;
      std::string error;
      address = engine.Start(program, kEngineStartTimeoutMs, [] { return gStopRequested != 0; },
                             error);
      if (address.empty()) {
        std::fprintf(stderr, "wpk_transcriber: %s\n", error.c_str());
        return gStopRequested ? ecOK : ecConnection;
      }
    }
    wpkSetLocalRealtimeAddress(address);
  }

  // ---- the session ----
  api->SetClient(client.get());  // computes the endpoint
  client->SetActive(true);
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  clock::time_point drainedAt{};
  bool lost = false;
  auto done = [&] {
    if (gStopRequested || disconnected) return true;
    if (!connected) return !client->Active() || clock::now() - started > std::chrono::milliseconds(kHandshakeTimeoutMs);
    if (fileInput && state->AudioFailed) return true;
    if (fileInput && state->Drained) {
      if (drainedAt == clock::time_point{}) drainedAt = clock::now();
      int64_t delivered;
      {
        std::lock_guard<std::mutex> g(state->Lock);
        delivered = state->DeliveredCount;
      }
      if (completedCount >= delivered) return true;
      if (clock::now() - drainedAt > std::chrono::milliseconds(kDrainTimeoutMs)) {
        std::fprintf(stderr, "wpk_transcriber: %lld of %lld transcripts arrived in time\n",
                     (long long)completedCount, (long long)delivered);
        return true;
      }
    }
    return false;
  };
  wpkRunUntil(done, -1);
  if (!connected) {
    lost = true;
    if (!connectError.empty())
      std::fprintf(stderr, "wpk_transcriber: cannot connect: %s\n", connectError.c_str());
    else if (!gStopRequested)
      std::fputs("wpk_transcriber: no connection to the service\n", stderr);
  } else if (disconnected) {
    lost = true;  // the service ended the session
  }
  client->SetActive(false);
  if (connected && !disconnected)
    wpkRunUntil([&] { return disconnected; }, kDisconnectTimeoutMs);
  if (recorder->Started()) recorder->Stop();
  api->SetClient(nullptr);
  engine.Stop();

  if (fileInput && state->AudioFailed) return ecAudio;
  if (lost && !(gStopRequested && connected)) return ecConnection;
  return ecOK;
}

}  // namespace
}  // namespace wpk

int main(int argc, char** argv) {
  wpk::TArgs args;
  if (!wpk::ParseArgs(argc, argv, args)) return wpk::ecUsage;
  struct sigaction sa {};
  sa.sa_handler = wpk::OnStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return wpk::Run(args);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "wpk_transcriber: %s\n", E.what());
    return wpk::ecConnection;
  }
}
