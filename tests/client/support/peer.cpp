/*
 * Starts the Python peer as a child process with pipes to its stdin and stdout, takes its port
 * from the first line, "PORT <n>", and then lets a background thread collect every later stdout
 * line into a list that Output and WaitForOutput read under FLock. Stop closes stdin, ends the
 * child, joins the reader and only then closes stdout, because the reader stops only when reading
 * stdout fails. The availability check and the certificate folder are each computed once and kept
 * in function statics. TPeerSuite shares one peer per suite and turns its absence into a skip or a
 * failure.
 */
#include "peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

extern char** environ;

#include "support/child_process.h"

namespace wpk::test {

namespace {

const std::string kPython = "/usr/bin/python3";

std::string PeerScript() { return std::string(WPK_SOURCE_DIR) + "/tests/peers/py_peer.py"; }

// Reads one line (without the line break) within the time; false at the end.
bool ReadLine(int aFd, std::string& aLine, int aTimeoutMs) {
  aLine.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (aTimeoutMs >= 0 && left <= 0) return false;
    pollfd p{aFd, POLLIN, 0};
    if (::poll(&p, 1, aTimeoutMs < 0 ? -1 : static_cast<int>(left)) <= 0) continue;
    // One byte per read, so nothing after the line break is taken from the pipe and the next call
    // starts with it.
    char c;
    const ssize_t n = ::read(aFd, &c, 1);
    // End of file or a read error gives false even when part of a line was read; that part stays
    // in aLine.
    if (n <= 0) return false;
    if (c == '\n') return true;
    aLine += c;
  }
}

int Run(const std::string& aCommand) { return std::system(aCommand.c_str()); }

}  // namespace

std::string TPeer::Unavailable() {
  // Runs once per process; later calls return the cached reason, so installing the module while
  // tests run changes nothing.
  static const std::string reason = [] {
    if (::access(kPython.c_str(), X_OK) != 0) return std::string("no /usr/bin/python3");
    if (Run(kPython + " -c 'import websockets' >/dev/null 2>&1") != 0)
      return std::string("python3-websockets is not installed");
    return std::string();
  }();
  return reason;
}

std::string TPeer::CertificateFolder() {
  // An empty result means the script failed; Start with aTLS then returns false.
  static const std::string folder = [] {
    const std::string dir = std::string(WPK_BINARY_DIR) + "/tests/client/certs";
    const std::string script = std::string(WPK_SOURCE_DIR) + "/tests/peers/make_certs.sh";
    if (Run("bash " + script + " " + dir + " >/dev/null 2>&1") != 0) return std::string();
    return dir;
  }();
  return folder;
}

bool TPeer::Start(bool aTLS, const std::vector<std::string>& aArgs) {
  // Stopping first lets Start be called again on a running peer.
  Stop();
  std::vector<std::string> args = {kPython, PeerScript()};
  if (aTLS) {
    const std::string certs = CertificateFolder();
    if (certs.empty()) return false;
    args.insert(args.end(), {"--cert", certs + "/server.pem", "--key", certs + "/server.key"});
  }
  args.insert(args.end(), aArgs.begin(), aArgs.end());
  if (!SpawnWithPipes(args, FPid, FStdin, FStdout)) return false;

  std::string line;
  // rfind(prefix, 0) == 0 is a prefix test; the port line must arrive within 10 s or the child is
  // stopped.
  if (!ReadLine(FStdout, line, 10000) || line.rfind("PORT ", 0) != 0) {
    Stop();
    return false;
  }
  // substr(5) skips "PORT ".
  FPort = std::stoi(line.substr(5));
  FReader = std::thread([this] {
    std::string l;
    while (ReadLine(FStdout, l, -1)) {
      std::lock_guard<std::mutex> guard(FLock);
      FOutput.push_back(l);
    }
  });
  return true;
}

// Each handle is reset after closing, so Stop may run twice, before Start, or from the destructor.
void TPeer::Stop() {
  if (FStdin >= 0) {
    ::close(FStdin);  // end of stdin ends the peer
    FStdin = -1;
  }
  EndChild(FPid, 1000);
  if (FReader.joinable()) FReader.join();
  if (FStdout >= 0) {
    ::close(FStdout);
    FStdout = -1;
  }
  FPort = 0;
}

std::vector<std::string> TPeer::Output() {
  std::lock_guard<std::mutex> guard(FLock);
  return FOutput;
}

// Checks every 5 ms and matches any line collected so far, including lines that earlier calls
// already saw.
bool TPeer::WaitForOutput(const std::string& aPrefix, int aTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& line : Output())
      if (line.rfind(aPrefix, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// FPeer stays null when the peer is unavailable or fails to start; SetUp turns that into a skip or
// a failure.
void TPeerSuite::SetUpTestSuite() {
  if (!TPeer::Unavailable().empty()) return;
  FPeer = new TPeer();
  if (!FPeer->Start()) {
    delete FPeer;
    FPeer = nullptr;
  }
}

void TPeerSuite::TearDownTestSuite() {
  delete FPeer;
  FPeer = nullptr;
}

void TPeerSuite::SetUp() {
  if (!TPeer::Unavailable().empty()) {
    // With CI set, a missing peer is a failure, not a skip.
    if (std::getenv("CI")) FAIL() << "the test peer cannot run: " << TPeer::Unavailable();
    GTEST_SKIP() << TPeer::Unavailable();
  }
  ASSERT_NE(FPeer, nullptr) << "the test peer did not start";
}

}  // namespace wpk::test
