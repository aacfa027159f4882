// Helper program of the device tests: records an audio input device (never a
// file) with 500 ms blocks until the first utterance is complete, and writes
// it as a WAV file to OUTPUT.
//
//   record_child [--device NAME] [--stream] [--list] [--keep-going] OUTPUT
//     --device NAME  record the device of that name (default: the default one)
//     --stream       streaming mode: OUTPUT holds the chunks of the first
//                    utterance, OUTPUT.chunks their sizes (one a line)
//     --list         list the capture devices three times while recording;
//                    OUTPUT.devices gets the last list (one name a line)
//     --keep-going   an OnError report does not end the recording
//   OUTPUT.errors gets every OnError text (one a line).
// Exit codes: 0 written, 1 usage, 2 input error, 3 nothing within 20 s.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_recorder_wave.h"
#include "audio/wave_in.h"
#include "base/streams.h"

using namespace wpk;

namespace {

bool WriteLines(const std::string& aPath, const std::vector<std::string>& aLines) {
  std::ofstream f(aPath, std::ios::trunc);
  for (const auto& l : aLines) f << l << "\n";
  return f.good();
}

}  // namespace

int main(int argc, char** argv) {
  std::string device, output;
  bool stream = false, list = false, keepGoing = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--device" && i + 1 < argc) {
      device = argv[++i];
    } else if (a == "--stream") {
      stream = true;
    } else if (a == "--list") {
      list = true;
    } else if (a == "--keep-going") {
      keepGoing = true;
    } else if (output.empty() && a.rfind("--", 0) != 0) {
      output = a;
    } else {
      output.clear();
      break;
    }
  }
  if (output.empty()) {
    std::fprintf(stderr, "usage: %s [--device NAME] [--stream] [--list] [--keep-going] OUTPUT\n", argv[0]);
    return 1;
  }

  unsetenv("WPK_AUDIO_INPUT");  // always the device
  std::mutex m;
  std::condition_variable cv;
  TBytes audio;
  std::vector<std::string> chunkSizes, errors, devices;
  bool done = false, failed = false;
  {
    TwpkAudioRecorderWave rec;
    rec.SetInputDevice(device);
    rec.WaveOptions().SetWaitForAudio(500);
    rec.WaveOptions().SetStopAfter(1000);
    rec.WaveOptions().SetStreaming(stream);
    rec.OnAudio = [&](TwpkAudioRecorder_Base*, TwpkStream& aStream) {
      aStream.SetPosition(0);
      std::lock_guard<std::mutex> lock(m);
      if (done) return;
      audio = aStream.ReadBytes(aStream.Size());
      done = true;
      cv.notify_all();
    };
    TBytes pcm;
    rec.OnAudioChunk = [&](TwpkAudioRecorder_Base*, const TBytes& aPCM) {
      std::lock_guard<std::mutex> lock(m);
      if (done) return;
      pcm.insert(pcm.end(), aPCM.begin(), aPCM.end());
      chunkSizes.push_back(std::to_string(aPCM.size()));
    };
    rec.OnUtteranceEnd = [&](TwpkAudioRecorder_Base*) {
      std::lock_guard<std::mutex> lock(m);
      if (done) return;
      audio = wpkWaveHeader(TwpkWaveFormat{}, uint32_t(pcm.size()));
      audio.insert(audio.end(), pcm.begin(), pcm.end());
      done = true;
      cv.notify_all();
    };
    rec.OnError = [&](TwpkAudioRecorder_Base*, const std::string& aError) {
      std::fprintf(stderr, "record_child: %s\n", aError.c_str());
      std::lock_guard<std::mutex> lock(m);
      errors.push_back(aError);
      if (!keepGoing) {
        failed = true;
        done = true;
      }
      cv.notify_all();
    };
    rec.Start();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::unique_lock<std::mutex> lock(m);
    for (int listed = 0; !done && std::chrono::steady_clock::now() < end;) {
      cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return done; });
      if (list && listed < 3 && !done) {
        lock.unlock();
        std::vector<std::string> names = wpkCaptureDevices();  // while the input is open
        lock.lock();
        devices = std::move(names);
        ++listed;
      }
    }
    lock.unlock();
    rec.Stop();
  }
  bool ok = WriteLines(output + ".errors", errors);
  if (stream) ok = WriteLines(output + ".chunks", chunkSizes) && ok;
  if (list) ok = WriteLines(output + ".devices", devices) && ok;
  if (failed || !ok) return 2;
  if (audio.empty()) return 3;
  std::ofstream f(output, std::ios::binary);
  f.write(reinterpret_cast<const char*>(audio.data()), std::streamsize(audio.size()));
  return f.good() ? 0 : 2;
}
