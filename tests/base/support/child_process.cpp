#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace wpk::test {

bool SpawnWithPipes(const std::vector<std::string>& aArgs, pid_t& aPid, int& aStdin,
                    int& aStdout) {
  if (aArgs.empty()) return false;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  std::vector<std::string> args = aArgs;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 gives the child copies without close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int rc = posix_spawn(&aPid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    aPid = -1;
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  aStdin = in[1];
  aStdout = out[0];
  return true;
}

namespace {

// Whether aPid ended within aMs (reaped then).
bool EndsWithin(pid_t aPid, int aMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
  for (;;) {
    if (::waitpid(aPid, nullptr, WNOHANG) != 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

void EndChild(pid_t& aPid, int aGraceMs, int aTermMs) {
  if (aPid <= 0) return;
  if (!EndsWithin(aPid, aGraceMs)) {
    ::kill(aPid, SIGTERM);
    if (!EndsWithin(aPid, aTermMs)) {
      ::kill(aPid, SIGKILL);
      ::waitpid(aPid, nullptr, 0);
    }
  }
  aPid = -1;
}

}  // namespace wpk::test
