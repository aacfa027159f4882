// Daemons that tests start on 127.0.0.1 (proxies and the like): a free
// port, whether a port accepts connections, and a program run in the
// foreground as the test's child until the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wpk::test {

// A port nobody listens on: bound once on 127.0.0.1, then released.
int32_t UnusedPort();
// Whether something accepts connections on aPort of 127.0.0.1.
bool LoopbackAccepts(int32_t aPort);

// A daemon run in the foreground, its output appended to a log file;
// stopped (SIGTERM, then SIGKILL) with the object.
class TDaemon {
public:
  TDaemon() = default;
  ~TDaemon() { Stop(); }
  TDaemon(const TDaemon&) = delete;
  TDaemon& operator=(const TDaemon&) = delete;

  // Starts aArgs and waits until aPort accepts connections (the daemons
  // give no other sign of being ready); "" or why not.
  std::string Start(const std::vector<std::string>& aArgs, int32_t aPort, const std::string& aLog);
  void Stop();

private:
  pid_t FPid = -1;
};

}  // namespace wpk::test
