// Shared helpers of the client tests: an unbound connection object and a
// thread-safe log of events.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"  // UnusedPort
#include "websocket/ws_connection_indy.h"

namespace wpk::test {

// An unbound connection whose close code a test may set.
class TTestConnection : public TwpkWSConnection_Indy {
public:
  using TwpkWSConnection::SetCloseCode;
};

// A socket listening on 127.0.0.1 that never accepts (-1 on failure), its
// port, and closing it.
int ListenSocket();
int32_t SocketPort(int aSocket);
void CloseSocket(int aSocket);

inline std::shared_ptr<TTestConnection> NewConnection() {
  return std::make_shared<TTestConnection>();
}

// Lines appended from any thread, with the thread of each.
class TEventLog {
public:
  void Add(const std::string& aLine) {
    std::lock_guard<std::mutex> guard(FLock);
    FLines.push_back(aLine);
    FThreads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FLines;
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FThreads;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(FLock);
    FLines.clear();
    FThreads.clear();
  }
  size_t Count() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FLines.size();
  }
  bool Contains(const std::string& aLine) const {
    std::lock_guard<std::mutex> guard(FLock);
    for (const auto& l : FLines)
      if (l == aLine) return true;
    return false;
  }
  std::string Text() const {
    std::string text;
    for (const auto& l : Lines()) text += l + "\n";
    return text;
  }

private:
  mutable std::mutex FLock;
  std::vector<std::string> FLines;
  std::vector<std::thread::id> FThreads;
};

}  // namespace wpk::test
