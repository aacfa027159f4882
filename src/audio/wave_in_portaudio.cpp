// Capture from an input device through PortAudio: one blocking-read stream,
// opened once and kept running between blocks, so no audio is lost between
// two blocks.  Pause stops the stream; the next read starts it again (the
// host drops what it held, so no stale audio is read after a pause).
//
// Every open input and every device listing holds one Pa_Initialize, paired
// with one Pa_Terminate; PortAudio counts them, so a listing never shuts down
// the library under a running stream.
#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "audio/wave_in.h"

#ifdef WPK_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace wpk {

namespace {

// Pa_Initialize, Pa_Terminate and opening and closing streams are not
// thread-safe; several recorders may open devices on their own workers.
std::mutex& PaMutex() {
  static std::mutex m;
  return m;
}

// While PortAudio enumerates its host APIs, ALSA reports every device it
// probes on stderr and the JACK client library every server it does not
// find; the failures that matter come back as PortAudio errors.
#ifdef WPK_HAVE_ALSA
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
#endif

void QuietJack(const char*) {}

// The JACK client library is loaded with PortAudio (when it was built with
// JACK); its message hooks are looked up at run time so that we do not link
// it ourselves.  They cannot be read back, so they stay quiet from then on.
void SilenceJack() {
  using TSetter = void (*)(void (*)(const char*));
  static const bool done = [] {
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
      if (auto set = reinterpret_cast<TSetter>(dlsym(RTLD_DEFAULT, name))) set(&QuietJack);
    return true;
  }();
  (void)done;
}

class TQuietEnumeration {
public:
  TQuietEnumeration() {
    SilenceJack();
#ifdef WPK_HAVE_ALSA
    FOld = snd_lib_error;
    snd_lib_error_set_handler(&QuietAlsa);
#endif
  }
  ~TQuietEnumeration() {
#ifdef WPK_HAVE_ALSA
    snd_lib_error_set_handler(FOld);
#endif
  }
  TQuietEnumeration(const TQuietEnumeration&) = delete;
  TQuietEnumeration& operator=(const TQuietEnumeration&) = delete;

private:
#ifdef WPK_HAVE_ALSA
  snd_lib_error_handler_t FOld = nullptr;
#endif
};

PaSampleFormat SampleFormat(uint16_t aBits) {
  switch (aBits) {
    case 8: return paUInt8;  // WAV stores 8-bit PCM unsigned
    case 16: return paInt16;
    case 24: return paInt24;
    case 32: return paInt32;
    default: return 0;
  }
}

bool IsInputDevice(const PaDeviceInfo* aInfo) { return aInfo && aInfo->name && aInfo->maxInputChannels > 0; }

// The input device called aName, one of the default host API first; with
// PortAudio initialised.
PaDeviceIndex FindInputDevice(const std::string& aName) {
  const PaDeviceIndex count = Pa_GetDeviceCount();
  const PaHostApiIndex defaultApi = Pa_GetDefaultHostApi();
  PaDeviceIndex other = paNoDevice;
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (!IsInputDevice(info) || aName != info->name) continue;
    if (info->hostApi == defaultApi) return i;
    if (other == paNoDevice) other = i;
  }
  return other;
}

class TwpkWaveInPortAudio : public TwpkWaveIn {
public:
  explicit TwpkWaveInPortAudio(std::string aDeviceName) : FDeviceName(std::move(aDeviceName)) {}
  ~TwpkWaveInPortAudio() override { Close(); }

  void Open(const TwpkWaveFormat& aFormat) override {
    Close();
    std::lock_guard<std::mutex> lock(PaMutex());
    FNotice.clear();
    std::string label = FDeviceName.empty() ? "default audio input" : "audio input '" + FDeviceName + "'";
    const PaSampleFormat sampleFormat = SampleFormat(aFormat.BitsPerSample);
    if (sampleFormat == 0)
      throw EwpkAudioError(label + ": " + std::to_string(aFormat.BitsPerSample) + "-bit samples are not supported");
    TQuietEnumeration quiet;
    PaError err = Pa_Initialize();
    if (err != paNoError) throw EwpkAudioError(label + ": " + Pa_GetErrorText(err));
    FInitialized = true;
    try {
      PaDeviceIndex device = paNoDevice;
      if (!FDeviceName.empty()) {
        device = FindInputDevice(FDeviceName);
        if (device == paNoDevice) {
          FNotice = "input device '" + FDeviceName + "' not found; using the default input device";
          label = "default audio input";
        }
      }
      const bool byName = device != paNoDevice;
      if (!byName) device = Pa_GetDefaultInputDevice();
      if (device == paNoDevice) throw EwpkAudioError(label + ": no input device");
      const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
      FName = std::string(byName ? "audio input (" : "default audio input (") +
              (info && info->name ? info->name : "?") + ")";
      PaStreamParameters in{};
      in.device = device;
      in.channelCount = aFormat.Channels;
      in.sampleFormat = sampleFormat;
      // The host buffer must hold what arrives between two reads (the timer's
      // pause plus the delivery of an utterance); ask for half a second.
      in.suggestedLatency = std::max(info ? info->defaultHighInputLatency : 0.0, 0.5);
      err = Pa_OpenStream(&FStream, &in, nullptr, aFormat.SampleRate, paFramesPerBufferUnspecified,
                          paClipOff, nullptr, nullptr);
      if (err != paNoError) {
        FStream = nullptr;
        throw EwpkAudioError("cannot open " + FName + " for " + aFormat.Text() + ": " + ErrorText(err));
      }
      FFormat = aFormat;
      StartStream();
    } catch (...) {
      FNotice.clear();
      CloseLocked();
      throw;
    }
  }

  int64_t ReadBlock(void* aBuffer, int64_t aSize, int32_t aMilliseconds) override {
    if (!FStream) throw EwpkAudioError(Name() + ": not open");
    const int64_t align = FFormat.BlockAlign();
    const int64_t frames = std::min(FFormat.BytesForMs(std::max(aMilliseconds, 0)), aSize) / align;
    if (!FRunning) StartStream();
    if (frames <= 0) return 0;
    // An overflow means audio was lost before this read; the block itself is
    // complete, so it is not an error.
    const PaError err = Pa_ReadStream(FStream, aBuffer, static_cast<unsigned long>(frames));
    if (err != paNoError && err != paInputOverflowed)
      throw EwpkAudioError("reading " + FName + ": " + ErrorText(err));
    return frames * align;
  }

  void Pause() override {
    if (FStream && FRunning) Pa_AbortStream(FStream);
    FRunning = false;
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(PaMutex());
    CloseLocked();
  }

  bool IsOpen() const override { return FStream != nullptr; }
  std::string Name() const override {
    if (!FName.empty()) return FName;
    return FDeviceName.empty() ? "default audio input" : "audio input '" + FDeviceName + "'";
  }

  int64_t ReadableBytes() override {
    if (!FStream || !FRunning) return 0;
    const signed long frames = Pa_GetStreamReadAvailable(FStream);
    return frames > 0 ? int64_t(frames) * FFormat.BlockAlign() : 0;
  }

  std::string OpenNotice() const override { return FNotice; }

private:
  static std::string ErrorText(PaError aError) {
    std::string s = Pa_GetErrorText(aError);
    if (aError == paUnanticipatedHostError) {
      const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
      if (host && host->errorText && *host->errorText) s += std::string(" (") + host->errorText + ")";
    }
    return s;
  }

  void StartStream() {
    const PaError err = Pa_StartStream(FStream);
    if (err != paNoError) throw EwpkAudioError("cannot start " + FName + ": " + ErrorText(err));
    FRunning = true;
  }

  void CloseLocked() {
    if (FStream) {
      if (FRunning) Pa_AbortStream(FStream);
      Pa_CloseStream(FStream);
      FStream = nullptr;
    }
    FRunning = false;
    if (FInitialized) {
      TQuietEnumeration quiet;
      Pa_Terminate();
      FInitialized = false;
    }
  }

  std::string FDeviceName;  // "" = the default input device
  std::string FNotice;
  PaStream* FStream = nullptr;
  bool FInitialized = false;
  bool FRunning = false;
  TwpkWaveFormat FFormat;
  std::string FName;
};

}  // namespace

std::unique_ptr<TwpkWaveIn> wpkCreateWaveInDevice(const std::string& aDeviceName) {
  return std::make_unique<TwpkWaveInPortAudio>(aDeviceName);
}

std::vector<std::string> wpkCaptureDevices() {
  std::vector<std::string> names;
  std::lock_guard<std::mutex> lock(PaMutex());
  TQuietEnumeration quiet;
  if (Pa_Initialize() != paNoError) return names;
  std::set<std::string> seen;
  auto add = [&](PaDeviceIndex aIndex) {
    const PaDeviceInfo* info = aIndex == paNoDevice ? nullptr : Pa_GetDeviceInfo(aIndex);
    if (IsInputDevice(info) && seen.insert(info->name).second) names.emplace_back(info->name);
  };
  add(Pa_GetDefaultInputDevice());
  const PaDeviceIndex count = Pa_GetDeviceCount();
  for (PaDeviceIndex i = 0; i < count; ++i) add(i);
  Pa_Terminate();
  return names;
}

}  // namespace wpk
