// The real capture path (PortAudio on ALSA) without a sound card: a private
// ALSA configuration makes the default PCM a "file" plugin that reads a raw
// file, and a child process records from the default input with it.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

TEST(PortAudioDevice, RecordsTheLoudPartFromTheDefaultInput) {
  TTempDir dir;
  TSamples input;
  AppendSilence(input, 2000);
  AppendTone(input, 1500, 10000);
  AppendSilence(input, 3000);
  WriteFile(dir.File("input.raw"), ToBytes(input));
  const std::string conf = dir.File("asound.conf");
  WriteFile(conf, [&] {
    std::string c = "pcm.!default { type file slave.pcm \"null\" file \"/dev/null\" infile \"" +
                    dir.File("input.raw") + "\" format \"raw\" }\n";
    return TBytes(c.begin(), c.end());
  }());
  const std::string out = dir.File("out.wav");
  const int rc = RunChild({WPK_AUDIO_RECORD_CHILD, out},
                          {"ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + conf}, 25000);
  ASSERT_EQ(rc, 0) << "the recording child failed (2: the default input could not be opened, "
                      "3: nothing recorded, -1: hung); see its stderr above";

  TWavImage wav = ParseDelivered(ReadFile(out));
  EXPECT_EQ(wav.Info.Format, TwpkWaveFormat{});
  EXPECT_EQ(wav.RiffSize, 36u + uint32_t(wav.Data.size()));
  ASSERT_EQ(wav.Data.size() % 24000, 0u) << "whole 500 ms blocks";
  TSamples got = ToSamples(wav.Data.data(), int64_t(wav.Data.size()));
  // The whole tone is in the utterance, sample for sample, after less than
  // one block of the leading silence.
  const TSamples tone(input.begin() + 48000, input.begin() + 48000 + 36000);
  auto at = std::search(got.begin(), got.end(), tone.begin(), tone.end());
  ASSERT_NE(at, got.end()) << "the tone is not in the recorded utterance";
  EXPECT_LT(at - got.begin(), 12000) << "more than one block of silence before the tone";
  // Followed by the quiet blocks that ended it, and nothing loud.
  EXPECT_GE(got.end() - (at + 36000), 24000);
  EXPECT_TRUE(std::all_of(at + 36000, got.end(), [](int16_t v) { return v == 0; }));
}
