// wpk_transcriber: live transcription without a window.  Runs the window's
// transcription session (client, realtime API component, recorder and, for
// the Local provider, the offline engine) with the window's settings file and
// writes the window's log lines, or with --transcript the clean transcript,
// on stdout.
//
// The run ends on Ctrl-C or SIGTERM, when the session cannot be set up, or,
// with a WAV file as the input, once the file has ended, its last utterance
// has been delivered and every utterance sent has its completed transcript
// (or, after the file's end, kDrainTimeoutMs passed without a new one).
//
// A file read with --pace fast goes as fast as the transcription: while
// kUtterancesAhead utterances wait for their transcripts, it plays in real
// time (the recorder's pace) instead of piling audio up at the service.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "audio/audio_recorder_wave.h"
#include "audio/wav_file.h"
#include "audio/wave_in.h"
#include "base/dispatcher.h"
#include "base/ini_file.h"
#include "base/settings_path.h"
#include "client/ws_client.h"
#include "realtime/transcription_session.h"

namespace wpk {
namespace {

// The window's settings file and keys.
constexpr const char* kWindowProgram = "wpkOpenAI_RealTime";
// After a file's end: how long the next transcript may take.
constexpr int kDrainTimeoutMs = 60000;
// A fast file runs ahead of the transcription by this many utterances at most
// (beyond them it plays in real time).
constexpr int64_t kUtterancesAhead = 4;
constexpr int kDisconnectTimeoutMs = 5000;

enum TExitCode { ecOK = 0, ecConnection = 1, ecUsage = 2, ecAudio = 3 };

volatile sig_atomic_t gStopRequested = 0;
void OnStopSignal(int) { gStopRequested = 1; }

const char* kUsage =
    "usage: wpk_transcriber [--settings FILE] [--provider openai|azure|local]\n"
    "         [--key-file FILE | --key KEY] [--azure-resource R --azure-deployment D\n"
    "         --azure-api-version V] [--protocol ga|beta] [--model M] [--language L]\n"
    "         [--local-address HOST:PORT] [--engine PATH] [--input FILE.wav | --device NAME]\n"
    "         [--pace realtime|fast] [--transcript] [--latency] [--ca FILE] [--traffic-log FILE]\n"
    "         [--proxy URL]\n"
    "Transcribes the default audio input (or a WAV file: 24 kHz, mono, 16 bits) with\n"
    "the realtime service and prints the window's log lines on stdout.\n"
    "  --settings FILE   settings file (default: the window's, or $WPK_SETTINGS_FILE)\n"
    "  --provider P      openai, azure or local (default: the settings' PROVIDER)\n"
    "  --key-file FILE   read the API key from the first line of FILE\n"
    "  --key KEY         API key; beware: a key on the command line is visible to every\n"
    "                    user of this machine in the process list. Prefer --key-file or\n"
    "                    the environment variable WPK_API_KEY. Default: $WPK_API_KEY, else\n"
    "                    the settings' API_KEY. The key is never printed.\n"
    "  --azure-resource R, --azure-deployment D, --azure-api-version V\n"
    "                    Azure OpenAI resource, deployment id and API version\n"
    "  --protocol ga|beta  the service protocol's shape (default: the settings' PROTOCOL, GA)\n"
    "  --model M         transcription model (default: the settings' MODEL, else\n"
    "                    gpt-live-transcribe, or whisper-1 with --protocol beta)\n"
    "  --language L      language of the speech (default: the settings' LANGUAGE, else en)\n"
    "  --local-address A the local engine to use (default: the settings' LOCAL_ADDRESS;\n"
    "                    when empty the offline engine is started and stopped here)\n"
    "  --engine PATH     the offline engine program (default: $WPK_OFFLINE_ENGINE, else\n"
    "                    wpk_offline_engine beside this program or in the build tree)\n"
    "  --input FILE.wav  read the audio from a WAV file; the run ends after its last\n"
    "                    utterance is transcribed\n"
    "  --device NAME     capture device (default: the settings' INPUT_DEVICE, else the\n"
    "                    default input device)\n"
    "  --pace P          realtime (default: the file plays in real time) or fast (as\n"
    "                    fast as the transcription: at most 4 utterances ahead)\n"
    "  --transcript      print only the clean transcript, one line per finished utterance\n"
    "                    (on a terminal the utterance in progress is redrawn in place);\n"
    "                    errors go to stderr\n"
    "  --latency         print \"#latency_ms: N\" per utterance: from the end of the\n"
    "                    utterance's audio to its completed transcript\n"
    "  --ca FILE         trusted root certificates (PEM) for the service (default: the\n"
    "                    settings' ROOT_CERT_FILE, else the system's)\n"
    "  --traffic-log FILE  write the traffic log (secrets masked) to FILE\n"
    "  --proxy URL       reach the service through a proxy: http://[user:pass@]host:port,\n"
    "                    socks4://host:port, socks4a://host:port or\n"
    "                    socks5://[user:pass@]host:port (default: the settings' PROXY, else\n"
    "                    https_proxy / all_proxy, honouring no_proxy); never printed with\n"
    "                    its password\n"
    "A connection lost during the run is opened again on its own; the audio captured\n"
    "meanwhile is sent once the new session is set up.\n"
    "Exit status: 0 after an orderly run, 1 when the connection failed, 2 for a usage\n"
    "error, 3 when the audio input failed.\n";

struct TArgs {
  std::string Settings, Provider, Key, KeyFile, AzureResource, AzureDeployment, AzureAPIVersion;
  std::string Protocol, Model, Language, LocalAddress, Engine, Input, Device, Pace, CA, TrafficLog;
  std::string Proxy;
  bool HasKey = false, HasAzureResource = false, HasAzureDeployment = false,
       HasAzureAPIVersion = false, HasLocalAddress = false, HasCA = false, HasModel = false,
       HasLanguage = false, HasDevice = false, HasProxy = false;
  bool Latency = false, Transcript = false;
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
    if (name == "--transcript" && !inlineValue) {
      a.Transcript = true;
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
                               {"--key-file", &a.KeyFile, nullptr},
                               {"--azure-resource", &a.AzureResource, &a.HasAzureResource},
                               {"--azure-deployment", &a.AzureDeployment, &a.HasAzureDeployment},
                               {"--azure-api-version", &a.AzureAPIVersion, &a.HasAzureAPIVersion},
                               {"--protocol", &a.Protocol, nullptr},
                               {"--model", &a.Model, &a.HasModel},
                               {"--language", &a.Language, &a.HasLanguage},
                               {"--local-address", &a.LocalAddress, &a.HasLocalAddress},
                               {"--engine", &a.Engine, nullptr},
                               {"--input", &a.Input, nullptr},
                               {"--device", &a.Device, &a.HasDevice},
                               {"--pace", &a.Pace, nullptr},
                               {"--ca", &a.CA, &a.HasCA},
                               {"--traffic-log", &a.TrafficLog, nullptr},
                               {"--proxy", &a.Proxy, &a.HasProxy}};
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
  if (a.HasKey && !a.KeyFile.empty()) {
    std::fputs("wpk_transcriber: --key and --key-file exclude each other\n", stderr);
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
  std::atomic<bool> AudioFailed{false};
  // WAV input: the recorder has read past the file's end far enough that the
  // last utterance has been delivered.
  std::atomic<bool> Drained{false};
};

// A WAV file input that reports when the recorder has drained it: set once a
// block starts after enough silence past the file's end for the recorder to
// have closed its last utterance (the previous block's tick, which delivers
// it, has finished by then).
class TDrainWatchingWaveIn : public TwpkWaveInWrapper {
public:
  TDrainWatchingWaveIn(std::unique_ptr<TwpkWaveIn> aInner, int64_t aDataSize, int64_t aSilenceBytes,
                       std::shared_ptr<TRunState> aState)
      : TwpkWaveInWrapper(std::move(aInner)), FDataSize(aDataSize), FSilenceBytes(aSilenceBytes),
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

private:
  int64_t FDataSize, FSilenceBytes, FRead = 0;
  std::shared_ptr<TRunState> FState;
};


// The API key: --key, else --key-file, else $WPK_API_KEY, else the settings'.
// Returns false (with a message) when the key file cannot be read.
bool ResolveKey(const TArgs& args, std::string& aKey, bool& aGiven) {
  aGiven = true;
  if (args.HasKey) {
    aKey = args.Key;
    return true;
  }
  if (!args.KeyFile.empty()) {
    std::FILE* f = std::fopen(args.KeyFile.c_str(), "rb");
    if (!f) {
      std::fprintf(stderr, "wpk_transcriber: cannot read the key file '%s'\n",
                   args.KeyFile.c_str());
      return false;
    }
    char buffer[4096];
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    std::string text(buffer, n);
    if (const auto end = text.find_first_of("\r\n"); end != std::string::npos) text.resize(end);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    aKey = text;
    return true;
  }
  if (const char* env = std::getenv("WPK_API_KEY"); env && *env) {
    aKey = env;
    return true;
  }
  aGiven = false;
  return true;
}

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
  TwpkTranscriptionSettings settings;
  settings.Load(*ini);
  std::string key;
  bool keyGiven = false;
  if (!ResolveKey(args, key, keyGiven)) return ecUsage;
  if (keyGiven) {
    settings.ApiKey = key;
    // A key given here on a first run means a service, not the offline engine.
    if (!ini->ValueExists(TwpkTranscriptionSettings::kSectionRealTime, "PROVIDER") && !key.empty())
      settings.Provider = TwpkTranscriptionSettings::kProviderOpenAI;
  }
  if (args.Provider == "openai") settings.Provider = TwpkTranscriptionSettings::kProviderOpenAI;
  if (args.Provider == "azure") settings.Provider = TwpkTranscriptionSettings::kProviderAzure;
  if (args.Provider == "local") settings.Provider = TwpkTranscriptionSettings::kProviderLocal;
  if (args.HasAzureResource) settings.AzureResourceName = args.AzureResource;
  if (args.HasAzureDeployment) settings.AzureDeploymentId = args.AzureDeployment;
  if (args.HasAzureAPIVersion) settings.AzureAPIVersion = args.AzureAPIVersion;
  if (!args.Protocol.empty()) {
    settings.Protocol = args.Protocol == "beta" ? wpkoapBeta : wpkoapGA;
    // A model stored for the other shape is not carried over.
    if (!args.HasModel && settings.Model == wpkDefaultTranscriptionModel(
                                                  args.Protocol == "beta" ? wpkoapGA : wpkoapBeta))
      settings.Model.clear();
  }
  if (args.HasModel) settings.Model = args.Model;
  if (args.HasLanguage) settings.Language = args.Language;
  if (args.HasLocalAddress) settings.LocalAddress = args.LocalAddress;
  if (args.HasCA) settings.RootCertFile = args.CA;
  if (args.HasDevice) settings.InputDevice = args.Device;
  if (args.HasProxy) settings.Proxy = args.Proxy;

  TwpkTranscriptionSession session;
  session.ApplySettings(settings);
  if (!args.Engine.empty()) session.SetEngineProgram(args.Engine);
  if (!args.TrafficLog.empty()) session.SetTrafficLog(args.TrafficLog);
  TwpkAudioRecorderWave& recorder = session.Recorder();
  auto state = std::make_shared<TRunState>();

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
    const TwpkAudioRecorderWave_Options& wave = recorder.WaveOptions();
    TwpkWaveFormat format;
    format.Channels = uint16_t(wave.Channels());
    format.SampleRate = uint32_t(wave.SampleRate());
    format.BitsPerSample = wave.BitsPerSample();
    // Quiet that closes the last utterance, one partly loud block and one
    // block of margin.
    const int64_t silence = format.BytesForMs(wave.StopAfter() + 2 * wave.WaitForAudio());
    const std::string input = args.Input;
    // The session outlives its recorder, and so the inputs the recorder makes.
    recorder.SetWaveInFactory([input, pace, dataSize, silence, state, &session] {
      std::unique_ptr<TwpkWaveIn> file = wpkCreateWaveInFile(input, pace);
      if (pace == wipFast)
        file = wpkHoldBackWaveIn(std::move(file), [&session] {
          return session.UtterancesInFlight() >= kUtterancesAhead;
        });
      return std::unique_ptr<TwpkWaveIn>(
          std::make_unique<TDrainWatchingWaveIn>(std::move(file), dataSize, silence, state));
    });
  }

  // ---- what is printed ----
  const bool transcriptOnly = args.Transcript;
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  bool partialShown = false;
  bool wasConnected = false;
  session.OnLog = [&](const std::string& aLine) {
    if (aLine == "#connected") wasConnected = true;
    if (aLine.rfind("#audio_error: ", 0) == 0) state->AudioFailed = true;
    if (!transcriptOnly) {
      Print(aLine);
    } else if (aLine.rfind("#error: ", 0) == 0 || aLine.rfind("#audio_error: ", 0) == 0 ||
               aLine.rfind("#engine_error: ", 0) == 0 || aLine.rfind("#openai_error: ", 0) == 0 ||
               aLine.rfind("#exception: ", 0) == 0) {
      std::fprintf(stderr, "wpk_transcriber: %s\n", aLine.c_str() + 1);
    }
  };
  if (transcriptOnly) {
    session.OnPartial = [&](const std::string&, const std::string& aText) {
      if (!terminal) return;  // a file gets finished lines only
      std::fputs("\r\033[K", stdout);
      std::fwrite(aText.data(), 1, aText.size(), stdout);
      std::fflush(stdout);
      partialShown = true;
    };
    session.OnFinal = [&](const std::string&, const std::string& aText) {
      if (terminal && partialShown) std::fputs("\r\033[K", stdout);
      partialShown = false;
      Print(aText);
    };
  }
  if (args.Latency)
    session.OnLatency = [](int64_t aMs) { Print("#latency_ms: " + std::to_string(aMs)); };

  // ---- the session ----
  session.Start();
  using clock = std::chrono::steady_clock;
  // After the file's end: the last time a transcript arrived (or the end).
  clock::time_point progressAt{};
  int64_t completedAt = -1;
  auto done = [&] {
    if (gStopRequested || !session.Running()) return true;
    if (fileInput && state->AudioFailed) return true;
    if (fileInput && state->Drained && session.State() == tssListening) {
      const int64_t sent = session.UtterancesEnded();
      const int64_t completed = session.CompletedCount();
      if (completed >= sent) return true;
      if (completed != completedAt) {
        completedAt = completed;
        progressAt = clock::now();
      }
      if (clock::now() - progressAt > std::chrono::milliseconds(kDrainTimeoutMs)) {
        std::fprintf(stderr, "wpk_transcriber: %lld of %lld transcripts arrived in time\n",
                     (long long)session.CompletedCount(), (long long)sent);
        return true;
      }
    }
    return false;
  };
  wpkRunUntil(done, -1);
  const bool failed = !session.Running() && !gStopRequested;  // the session ended by itself
  const bool wasRunning = session.Running();
  session.Stop();
  // The disconnect line follows the stop.
  if (wasRunning && wasConnected)
    wpkRunUntil([&] { return session.WSClient().Connection() == nullptr; }, kDisconnectTimeoutMs);
  wpkRunUntil([] { return false; }, 50);  // deliver what is queued
  if (terminal && partialShown) std::fputc('\n', stdout);

  if (fileInput && state->AudioFailed) return ecAudio;
  if (failed) return ecConnection;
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
