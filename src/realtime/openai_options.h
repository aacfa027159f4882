// Options of the realtime speech API component: key, provider, method,
// protocol shape, the Azure resource values and the input-audio
// (transcription) values.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace wpk {

// The first value keeps the library's historical spelling.
enum TwpkWSAPIOpenAIMethod : uint8_t { wpkoaimConverstation = 0, wpkoaimTranscription = 1 };
// wpkoaipLocal: a realtime service on this computer or the local network
// (the offline engine), reached over plain ws:// at wpkLocalRealtimeAddress.
enum TwpkWSAPIOpenAIProvider : uint8_t { wpkoaipOpenAI = 0, wpkoaipAzure = 1, wpkoaipLocal = 2 };
// Shape of the realtime protocol.
//   wpkoapGA    the service's current protocol: no "OpenAI-Beta" line, Azure
//               authenticates with "api-key", the session is configured with
//               "session.update" in answer to "session.created", audio goes
//               out as raw PCM appends each followed by a commit, and a failed
//               transcription is reported like an error;
//   wpkoapBeta  the retired preview protocol ("OpenAI-Beta: realtime=v1",
//               "transcription_session.update", whole WAV files per append).
enum TwpkWSAPIOpenAIProtocol : uint8_t { wpkoapGA = 0, wpkoapBeta = 1 };

class TwpkWSOpenAIAzure_Options {
public:
  static constexpr const char* kDefaultAPIVersion = "2024-05-15";

  const std::string& ResourceName() const { return FResourceName; }
  void SetResourceName(const std::string& v) { FResourceName = v; }
  const std::string& DeploymentId() const { return FDeploymentId; }
  void SetDeploymentId(const std::string& v) { FDeploymentId = v; }
  const std::string& APIVersion() const { return FAPIVersion; }
  void SetAPIVersion(const std::string& v) { FAPIVersion = v; }

  void Assign(const TwpkWSOpenAIAzure_Options& aSource) {
    FAPIVersion = aSource.FAPIVersion;
    FDeploymentId = aSource.FDeploymentId;
    FResourceName = aSource.FResourceName;
  }

private:
  std::string FAPIVersion = kDefaultAPIVersion;
  std::string FDeploymentId;
  std::string FResourceName;
};

class TwpkWS_API_OpenAI_InputAudio_Options {
public:
  const std::string& Model() const { return FModel; }
  void SetModel(const std::string& v) { FModel = v; }
  const std::string& Language() const { return FLanguage; }
  void SetLanguage(const std::string& v) { FLanguage = v; }
  const std::string& Prompt() const { return FPrompt; }
  void SetPrompt(const std::string& v) { FPrompt = v; }

  void Assign(const TwpkWS_API_OpenAI_InputAudio_Options& aSource) {
    FLanguage = aSource.FLanguage;
    FModel = aSource.FModel;
    FPrompt = aSource.FPrompt;
  }

private:
  std::string FLanguage;
  std::string FModel;
  std::string FPrompt;
};

// The method, provider and protocol are atomic: the API component reads the
// protocol on the recorder's thread while the main thread may set it.  The
// strings are read on the thread that delivers the component's events.
class TwpkWS_API_OpenAI_Options {
public:
  TwpkWS_API_OpenAI_Options() = default;
  // A full copy (unlike Assign, the provider and the Azure values too).
  TwpkWS_API_OpenAI_Options(const TwpkWS_API_OpenAI_Options& aSource) { *this = aSource; }
  TwpkWS_API_OpenAI_Options& operator=(const TwpkWS_API_OpenAI_Options& aSource) {
    if (this == &aSource) return *this;
    Assign(aSource);
    FAzureOptions.Assign(aSource.FAzureOptions);
    FProvider = aSource.Provider();
    return *this;
  }

  const std::string& ApiKey() const { return FApiKey; }
  void SetApiKey(const std::string& v) { FApiKey = v; }

  TwpkWSOpenAIAzure_Options& AzureOptions() { return FAzureOptions; }
  const TwpkWSOpenAIAzure_Options& AzureOptions() const { return FAzureOptions; }
  void SetAzureOptions(const TwpkWSOpenAIAzure_Options& v) { FAzureOptions.Assign(v); }

  TwpkWS_API_OpenAI_InputAudio_Options& InputAudio() { return FInputAudio; }
  const TwpkWS_API_OpenAI_InputAudio_Options& InputAudio() const { return FInputAudio; }
  void SetInputAudio(const TwpkWS_API_OpenAI_InputAudio_Options& v) { FInputAudio.Assign(v); }

  TwpkWSAPIOpenAIMethod Method() const { return FMethod; }
  void SetMethod(TwpkWSAPIOpenAIMethod v) { FMethod = v; }
  TwpkWSAPIOpenAIProvider Provider() const { return FProvider; }
  void SetProvider(TwpkWSAPIOpenAIProvider v) { FProvider = v; }
  // Protocol shape spoken with the service (default: the current one).  Read
  // when the endpoint is computed, at each handshake, session update, audio
  // chunk and incoming event.
  TwpkWSAPIOpenAIProtocol Protocol() const { return FProtocol; }
  void SetProtocol(TwpkWSAPIOpenAIProtocol v) { FProtocol = v; }

  // Copies key, method, protocol and the input-audio values; the provider
  // and the Azure values stay as they are.
  void Assign(const TwpkWS_API_OpenAI_Options& aSource) {
    if (this == &aSource) return;
    FApiKey = aSource.FApiKey;
    FMethod = aSource.Method();
    FProtocol = aSource.Protocol();
    FInputAudio.Assign(aSource.FInputAudio);
  }

private:
  std::string FApiKey;
  TwpkWSOpenAIAzure_Options FAzureOptions;
  TwpkWS_API_OpenAI_InputAudio_Options FInputAudio;
  std::atomic<TwpkWSAPIOpenAIMethod> FMethod{wpkoaimConverstation};
  std::atomic<TwpkWSAPIOpenAIProvider> FProvider{wpkoaipOpenAI};
  std::atomic<TwpkWSAPIOpenAIProtocol> FProtocol{wpkoapGA};
};

}  // namespace wpk
