// Helper program of the device test: records the default audio input (always
// the device, never a file) with 500 ms blocks until the first utterance is
// delivered, and writes it to the file named by its argument.
// Exit codes: 0 written, 1 usage, 2 input error, 3 nothing within 20 s.
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "audio/audio_recorder_wave.h"
#include "base/streams.h"

using namespace wpk;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.wav\n", argv[0]);
    return 1;
  }
  std::mutex m;
  std::condition_variable cv;
  TBytes audio;
  std::string error;
  bool done = false;
  {
    TwpkAudioRecorderWave rec;
    rec.SetWaveInFactory([] { return wpkCreateWaveInDevice(); });
    rec.WaveOptions().SetWaitForAudio(500);
    rec.WaveOptions().SetStopAfter(1000);
    rec.OnAudio = [&](TwpkAudioRecorder_Base*, TwpkStream& aStream) {
      aStream.SetPosition(0);
      std::lock_guard<std::mutex> lock(m);
      if (done) return;
      audio = aStream.ReadBytes(aStream.Size());
      done = true;
      cv.notify_all();
    };
    rec.OnError = [&](TwpkAudioRecorder_Base*, const std::string& aError) {
      std::lock_guard<std::mutex> lock(m);
      error = aError;
      done = true;
      cv.notify_all();
    };
    rec.Start();
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
    lock.unlock();
    rec.Stop();
  }
  if (!error.empty()) {
    std::fprintf(stderr, "record_child: %s\n", error.c_str());
    return 2;
  }
  if (audio.empty()) return 3;
  std::ofstream f(argv[1], std::ios::binary);
  f.write(reinterpret_cast<const char*>(audio.data()), std::streamsize(audio.size()));
  return f.good() ? 0 : 2;
}
