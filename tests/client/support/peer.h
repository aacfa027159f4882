// The Python test peer (tests/peers/py_peer.py on Debian's
// python3-websockets), started and stopped by a test: it listens on
// 127.0.0.1 on a port of the system's choice.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wpk::test {

class TPeer {
public:
  TPeer() = default;
  ~TPeer() { Stop(); }
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  // Why the peer cannot run here (empty when it can): no python3-websockets.
  static std::string Unavailable();
  // Test certificates (CA, server) made once in the build folder; empty when
  // they cannot be made.
  static std::string CertificateFolder();

  // Starts the peer (wss with aTLS; aArgs: further command-line arguments,
  // e.g. {"--balancer", "TEXT"}) and waits for its port; false on failure.
  bool Start(bool aTLS = false, const std::vector<std::string>& aArgs = {});
  void Stop();
  int32_t Port() const { return FPort; }
  // Lines the peer printed after its port ("CLOSE <path> <code>", ...).
  std::vector<std::string> Output();
  // Waits up to aTimeoutMs for an output line starting with aPrefix.
  bool WaitForOutput(const std::string& aPrefix, int aTimeoutMs);

private:
  pid_t FPid = -1;
  int FStdin = -1;
  int FStdout = -1;
  int32_t FPort = 0;
  std::thread FReader;
  std::mutex FLock;
  std::vector<std::string> FOutput;
};

// A test suite that shares one running peer, FPeer.  Without python3-websockets
// a test is skipped, or fails when the environment variable CI is set.
class TPeerSuite : public ::testing::Test {
protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // Derived suites call it first and return when it skipped or failed.
  void SetUp() override;

  static inline TPeer* FPeer = nullptr;
};

}  // namespace wpk::test
