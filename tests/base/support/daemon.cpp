#include "daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "child_process.h"
#include "temp_folder.h"

extern char** environ;

namespace wpk::test {

namespace {

sockaddr_in Loopback(int32_t aPort) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(aPort));
  return address;
}

}  // namespace

int32_t UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool LoopbackAccepts(int32_t aPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Loopback(aPort);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string TDaemon::Start(const std::vector<std::string>& aArgs, int32_t aPort,
                           const std::string& aLog) {
  if (::access(aArgs[0].c_str(), X_OK) != 0) return aArgs[0] + " is not installed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, aLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const auto& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int r = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) {
    FPid = -1;
    return "cannot start " + aArgs[0];
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!LoopbackAccepts(aPort)) {
    int status = 0;
    if (::waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      return aArgs[0] + " ended at once; its log: " + ReadAll(aLog);
    }
    if (std::chrono::steady_clock::now() > deadline) return aArgs[0] + " did not start listening";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

void TDaemon::Stop() { EndChild(FPid, 0, 5000); }

}  // namespace wpk::test
