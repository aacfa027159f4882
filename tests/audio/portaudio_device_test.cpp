// The real capture path (PortAudio on ALSA) without a sound card: a private
// ALSA configuration makes the default PCM a "file" plugin that reads a raw
// file, and a child process records from the input devices with it: whole
// utterances, streamed chunks, a missing named device, the device list.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/audio_test_support.h"

extern char** environ;

using namespace wpk;
using namespace wpk::test;

namespace {

// Runs aArgs with the environment plus aExtraEnv (minus the file-input
// variables); returns the exit status, -1 when it had to be killed.
int RunChild(const std::vector<std::string>& aArgs, const std::vector<std::string>& aExtraEnv, int aTimeoutMs) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("WPK_AUDIO_INPUT", 0) == 0 || v.rfind("ALSA_CONFIG_PATH=", 0) == 0) continue;
    env.push_back(v);
  }
  env.insert(env.end(), aExtraEnv.begin(), aExtraEnv.end());
  std::vector<char*> argv, envp;
  for (auto& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -2;
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The input played by the fake default device: 2 s of silence, a 1.5 s
// tone, 3 s of silence.
struct TDeviceRun {
  int Rc = -3;
  TWavImage Wav;
  std::vector<std::string> Errors, Chunks, Devices;
  TSamples Tone;
};

std::vector<std::string> ReadLines(const std::string& aPath) {
  TBytes b = ReadFile(aPath);
  std::vector<std::string> lines;
  std::string line;
  for (uint8_t c : b) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += char(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

TDeviceRun RecordDevice(const std::vector<std::string>& aOptions) {
  TDeviceRun run;
  TTempDir dir;
  TSamples input;
  AppendSilence(input, 2000);
  AppendTone(input, 1500, 10000);
  AppendSilence(input, 3000);
  run.Tone.assign(input.begin() + 48000, input.begin() + 48000 + 36000);
  WriteFile(dir.File("input.raw"), ToBytes(input));
  const std::string conf = dir.File("asound.conf");
  WriteFile(conf, [&] {
    std::string c = "pcm.!default { type file slave.pcm \"null\" file \"/dev/null\" infile \"" +
                    dir.File("input.raw") + "\" format \"raw\" }\n";
    return TBytes(c.begin(), c.end());
  }());
  const std::string out = dir.File("out.wav");
  std::vector<std::string> args{WPK_AUDIO_RECORD_CHILD};
  args.insert(args.end(), aOptions.begin(), aOptions.end());
  args.push_back(out);
  run.Rc = RunChild(args, {"ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + conf}, 25000);
  run.Errors = ReadLines(out + ".errors");
  run.Chunks = ReadLines(out + ".chunks");
  run.Devices = ReadLines(out + ".devices");
  if (run.Rc == 0) run.Wav = ParseDelivered(ReadFile(out));
  return run;
}

// The tone lies whole in the recording after less than aMaxLeadSamples of
// the leading silence, followed by at least aMinTail quiet samples and
// nothing loud.
void ExpectTone(const TDeviceRun& aRun, long aMaxLeadSamples, long aMinTail) {
  TSamples got = ToSamples(aRun.Wav.Data.data(), int64_t(aRun.Wav.Data.size()));
  auto at = std::search(got.begin(), got.end(), aRun.Tone.begin(), aRun.Tone.end());
  ASSERT_NE(at, got.end()) << "the tone is not in the recorded utterance";
  EXPECT_LT(at - got.begin(), aMaxLeadSamples) << "too much silence before the tone";
  const auto tail = at + long(aRun.Tone.size());
  EXPECT_GE(got.end() - tail, aMinTail);
  EXPECT_TRUE(std::all_of(tail, got.end(), [](int16_t v) { return v == 0; }));
}

constexpr const char* kChildFailed =
    "the recording child failed (2: an input error, 3: nothing recorded, -1: hung); see its stderr above";

}  // namespace

TEST(PortAudioDevice, RecordsTheLoudPartFromTheDefaultInput) {
  TDeviceRun run = RecordDevice({});
  ASSERT_EQ(run.Rc, 0) << kChildFailed;
  EXPECT_EQ(run.Wav.Info.Format, TwpkWaveFormat{});
  EXPECT_EQ(run.Wav.RiffSize, 36u + uint32_t(run.Wav.Data.size()));
  ASSERT_EQ(run.Wav.Data.size() % 24000, 0u) << "whole 500 ms blocks";
  // Less than one block of the leading silence, at least the one quiet
  // block that ended it.
  ExpectTone(run, 12000, 24000);
  EXPECT_TRUE(run.Errors.empty());
}

TEST(PortAudioDevice, StreamsChunksFromTheDefaultInput) {
  TDeviceRun run = RecordDevice({"--stream"});
  ASSERT_EQ(run.Rc, 0) << kChildFailed;
  EXPECT_TRUE(run.Errors.empty());
  // 300 ms pre-roll, 1.5 s of tone, 1 s of quiet, in 100 ms chunks.
  EXPECT_EQ(run.Chunks, std::vector<std::string>(28, "4800"));
  ExpectTone(run, 2400 * 4, 24000);
  EXPECT_EQ(run.Wav.Data.size(), 28u * 4800u);
}

TEST(PortAudioDevice, DevicesAreListedAndAMissingOneFallsBackToTheDefault) {
  // The list is taken while the recorder's stream runs: PortAudio stays
  // initialised for it, and the recording goes on.
  TDeviceRun run = RecordDevice({"--device", "no such microphone", "--keep-going", "--list"});
  ASSERT_EQ(run.Rc, 0) << kChildFailed;
  ASSERT_FALSE(run.Devices.empty()) << "no capture device listed";
  EXPECT_EQ(run.Devices.front(), "default") << "the default input first";
  std::vector<std::string> sorted = run.Devices;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a name listed twice";
  EXPECT_EQ(run.Errors,
            std::vector<std::string>{"input device 'no such microphone' not found; using the default input device"})
      << "the fallback is reported once";
  ExpectTone(run, 12000, 24000);

  // A listed name opens that device, without a report.
  TDeviceRun named = RecordDevice({"--device", run.Devices.front(), "--keep-going"});
  ASSERT_EQ(named.Rc, 0) << kChildFailed;
  EXPECT_TRUE(named.Errors.empty()) << named.Errors.front();
  ExpectTone(named, 12000, 24000);
}
