#include "realtime/engine_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace wpk {
namespace {

bool IsExecutableFile(const std::string& aPath) {
  std::error_code ec;
  return !aPath.empty() && std::filesystem::is_regular_file(aPath, ec) &&
         ::access(aPath.c_str(), X_OK) == 0;
}

}  // namespace

TwpkEngineLauncher::~TwpkEngineLauncher() { Stop(); }

std::string TwpkEngineLauncher::FindProgram(const std::string& aExecutable) {
  if (const char* env = std::getenv(kProgramEnv); env && *env) return env;
  if (aExecutable.empty()) return {};
  const std::filesystem::path dir = std::filesystem::path(aExecutable).parent_path();
  for (const auto& candidate : {dir / kProgramName, dir / ".." / "engine" / kProgramName,
                                 dir / ".." / ".." / "tools" / "engine" / kProgramName})
    if (IsExecutableFile(candidate.string())) return candidate.lexically_normal().string();
  return {};
}

std::string TwpkEngineLauncher::Start(const std::string& aProgram, int aTimeoutMs,
                                      const std::function<bool()>& aCancel, std::string& aError) {
  if (!Launch(aProgram, aError)) return {};
  return WaitForPort(aTimeoutMs, aCancel, aError);
}

bool TwpkEngineLauncher::Launch(const std::string& aProgram, std::string& aError) {
  Stop();
  if (!IsExecutableFile(aProgram)) {
    aError = "the offline engine " + (aProgram.empty() ? std::string(kProgramName) : aProgram) +
             " was not found (build it, or name it with --engine or " + kProgramEnv + ")";
    return false;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    aError = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    aError = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], STDOUT_FILENO);  // dup2 clears close-on-exec on the copy
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const char* argv[] = {aProgram.c_str(), "--port", "0", nullptr};
    ::execv(aProgram.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  FPid = pid;
  FOutput = fds[0];
  FProgram = aProgram;
  return true;
}

std::string TwpkEngineLauncher::WaitForPort(int aTimeoutMs, const std::function<bool()>& aCancel,
                                            std::string& aError) {
  const std::string& aProgram = FProgram;
  if (FOutput < 0) {
    aError = "the offline engine is not running";
    return {};
  }
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(aTimeoutMs);
  std::string line;
  for (;;) {
    if (aCancel && aCancel()) {
      aError = "cancelled while the offline engine was starting";
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) {
      aError = "the offline engine did not announce its port within " +
               std::to_string(aTimeoutMs / 1000) + " s";
      break;
    }
    pollfd p{FOutput, POLLIN, 0};
    const int r = ::poll(&p, 1, int(std::min<long long>(left, 100)));
    if (r < 0 && errno != EINTR) {
      aError = std::string("poll: ") + std::strerror(errno);
      break;
    }
    if (r <= 0) continue;
    char c;
    const ssize_t n = ::read(FOutput, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      aError = "the offline engine " + aProgram + " ended before announcing its port";
      break;
    }
    if (c != '\n') {
      if (line.size() < 256) line += c;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("PORT ", 0) == 0) {
      char* end = nullptr;
      const long port = std::strtol(line.c_str() + 5, &end, 10);
      if (end && *end == '\0' && port > 0 && port <= 65535)
        return "127.0.0.1:" + std::to_string(port);
    }
    aError = "the offline engine announced \"" + line + "\" instead of its port";
    break;
  }
  Stop();
  return {};
}

bool TwpkEngineLauncher::Alive() {
  if (FPid <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(FPid, &status, WNOHANG);
  if (r == 0 || (r < 0 && errno == EINTR)) return true;
  FPid = -1;  // ended (or not our child any more)
  if (FOutput >= 0) {
    ::close(FOutput);
    FOutput = -1;
  }
  return false;
}

void TwpkEngineLauncher::Stop(int aTimeoutMs) {
  if (FPid > 0) {
    ::kill(FPid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(FPid, &status, WNOHANG);
      if (r == FPid || (r < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FPid = -1;
  }
  if (FOutput >= 0) {
    ::close(FOutput);
    FOutput = -1;
  }
}

}  // namespace wpk
