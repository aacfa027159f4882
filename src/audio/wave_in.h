// Capture interface of the recorder: open an input for a PCM format, read
// blocks of N milliseconds into a caller buffer, pause, close.  Two
// implementations: an input device (PortAudio, one blocking-read stream kept
// open between blocks; the default device or one chosen by name) and a WAV
// file (for tests and tools).
//
// Choosing the input without code changes:
//   WPK_AUDIO_INPUT=<path of a WAV file>   read that file instead of the device
//   WPK_AUDIO_INPUT_PACE=realtime|fast     realtime (default): a block of N ms
//       takes N ms of wall time; fast: blocks return at once.
// After its end a file yields silence (zero samples).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/wav_file.h"

namespace wpk {

enum TwpkWaveInPace : uint8_t {
  wipDefault,   // WPK_AUDIO_INPUT_PACE, else realtime
  wipRealtime,  // a block of N ms takes N ms (paced against a start clock)
  wipFast       // blocks return at once
};

class TwpkWaveIn {
public:
  virtual ~TwpkWaveIn() = default;

  // Opens the input for aFormat and starts capturing.  Raises EwpkAudioError
  // with a message naming the device or file.
  virtual void Open(const TwpkWaveFormat& aFormat) = 0;
  // Captures the next aMilliseconds of audio (whole frames, at most aSize
  // bytes) into aBuffer and returns the bytes actually captured.  Resumes a
  // paused input first.  Raises EwpkAudioError when the input fails.
  virtual int64_t ReadBlock(void* aBuffer, int64_t aSize, int32_t aMilliseconds) = 0;
  // Stops capturing until the next ReadBlock; audio in between is not kept.
  virtual void Pause() = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // "default audio input (<device>)", "audio input (<device>)" or the file name.
  virtual std::string Name() const = 0;
  // Bytes a ReadBlock could return now without waiting for audio; 0 when
  // nothing is waiting or the input cannot tell.
  virtual int64_t ReadableBytes() { return 0; }
  // A remark about the last successful Open that the user should see (for
  // example that a named device was missing and another one is used); "" if
  // none.
  virtual std::string OpenNotice() const { return std::string(); }
};

using TwpkWaveInFactory = std::function<std::unique_ptr<TwpkWaveIn>()>;

// An input that passes every call on to another one (aInner); a wrapper
// overrides only what it adds to.
class TwpkWaveInWrapper : public TwpkWaveIn {
public:
  explicit TwpkWaveInWrapper(std::unique_ptr<TwpkWaveIn> aInner) : FInner(std::move(aInner)) {}
  void Open(const TwpkWaveFormat& aFormat) override { FInner->Open(aFormat); }
  int64_t ReadBlock(void* aBuffer, int64_t aSize, int32_t aMilliseconds) override {
    return FInner->ReadBlock(aBuffer, aSize, aMilliseconds);
  }
  void Pause() override { FInner->Pause(); }
  void Close() override { FInner->Close(); }
  bool IsOpen() const override { return FInner->IsOpen(); }
  std::string Name() const override { return FInner->Name(); }
  int64_t ReadableBytes() override { return FInner->ReadableBytes(); }
  std::string OpenNotice() const override { return FInner->OpenNotice(); }

protected:
  std::unique_ptr<TwpkWaveIn> FInner;
};

// The input device named aDeviceName (a name from wpkCaptureDevices), or the
// default input device when the name is empty.  A name that is not present
// when the input is opened falls back to the default device; OpenNotice then
// says "input device '<name>' not found; using the default input device".
std::unique_ptr<TwpkWaveIn> wpkCreateWaveInDevice(const std::string& aDeviceName = "");
// Names of the capture devices present, the default input device first, each
// name once; empty when there is none or the audio system cannot start.  Safe
// to call while inputs are open (on any thread).
std::vector<std::string> wpkCaptureDevices();
// A WAV file; its format must equal the one asked for at Open.
std::unique_ptr<TwpkWaveIn> wpkCreateWaveInFile(const std::string& aFileName,
                                               TwpkWaveInPace aPace = wipDefault);
// aInputFile when not empty, else the file named by WPK_AUDIO_INPUT, else the
// input device aInputDevice ("" = the default input device).
std::unique_ptr<TwpkWaveIn> wpkCreateWaveIn(const std::string& aInputFile = "",
                                           TwpkWaveInPace aPace = wipDefault,
                                           const std::string& aInputDevice = "");
// aInner with every call passed on, except that while aHoldBack() is true it
// reports nothing readable (ReadableBytes 0): the recorder then reads one
// block per tick, in real time, instead of catching up with a fast input.
// aHoldBack is called on the recorder's worker thread.
std::unique_ptr<TwpkWaveIn> wpkHoldBackWaveIn(std::unique_ptr<TwpkWaveIn> aInner,
                                             std::function<bool()> aHoldBack);
// WPK_AUDIO_INPUT ("" when unset).
std::string wpkWaveInFileFromEnvironment();
// wipFast when WPK_AUDIO_INPUT_PACE is "fast" (any case), else wipRealtime.
TwpkWaveInPace wpkWaveInPaceFromEnvironment();

}  // namespace wpk
