// Loopback helpers for the socket tests: listening sockets on ephemeral
// ports, a one-connection test server running a handler on its own thread,
// socket pairs, and a bounded event.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wpkloop {

// A manual-reset event with a bounded wait.
class TEvent {
public:
  void Set() {
    std::lock_guard<std::mutex> g(FMutex);
    FSet = true;
    FCond.notify_all();
  }
  bool IsSet() {
    std::lock_guard<std::mutex> g(FMutex);
    return FSet;
  }
  bool WaitFor(int aMs) {
    std::unique_lock<std::mutex> lk(FMutex);
    return FCond.wait_for(lk, std::chrono::milliseconds(aMs), [this] { return FSet; });
  }

private:
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FSet = false;
};

inline uint16_t LocalPortOf(int aFd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(aFd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

// A socket bound to the loopback address of the family (port 0: any);
// -1 when that fails.
inline int BindLoopback(int aFamily = AF_INET, uint16_t aPort = 0) {
  const int fd = ::socket(aFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len;
  if (aFamily == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(aPort);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(aPort);
    len = sizeof a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int ListenLoopback(int aFamily = AF_INET, int aBacklog = 16) {
  const int fd = BindLoopback(aFamily);
  if (fd >= 0 && ::listen(fd, aBacklog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline uint16_t UnusedPort() {
  const int fd = BindLoopback();
  const uint16_t port = LocalPortOf(fd);
  ::close(fd);
  return port;
}

// Waits up to aMs for one connection; -1 on time-out.
inline int AcceptWithin(int aListener, int aMs) {
  pollfd p{aListener, POLLIN, 0};
  if (::poll(&p, 1, aMs) <= 0) return -1;
  return ::accept4(aListener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Reads exactly aCount bytes within aMs (fewer when the peer closes or time runs out).
inline std::string ReadExactly(int aFd, size_t aCount, int aMs = 5000) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
  while (out.size() < aCount) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{aFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(aFd, buf, std::min(sizeof buf, aCount - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

inline void SendAllBytes(int aFd, const std::string& aData) {
  size_t done = 0;
  while (done < aData.size()) {
    const ssize_t n = ::send(aFd, aData.data() + done, aData.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Listens on the loopback address and runs aHandler(fd) on its own thread
// for the first connection accepted within the accept limit.  The handler's
// socket is closed after it returns; the destructor waits for the thread.
class TTestServer {
public:
  using THandler = std::function<void(int aFd)>;
  explicit TTestServer(THandler aHandler, int aFamily = AF_INET, int aAcceptMs = 10000)
      : FListener(ListenLoopback(aFamily)) {
    if (FListener < 0) return;
    FPort = LocalPortOf(FListener);
    FThread = std::thread([this, aHandler, aAcceptMs] {
      const int fd = AcceptWithin(FListener, aAcceptMs);
      if (fd >= 0) {
        aHandler(fd);
        ::close(fd);
      }
      FDone.Set();
    });
  }
  ~TTestServer() {
    Stop.Set();
    if (FThread.joinable()) FThread.join();
    if (FListener >= 0) ::close(FListener);
  }
  bool Valid() const { return FListener >= 0; }
  uint16_t Port() const { return FPort; }
  bool WaitDone(int aMs) { return FDone.WaitFor(aMs); }
  TEvent Stop;  // handlers that hold the connection wait for this

private:
  int FListener;
  uint16_t FPort = 0;
  std::thread FThread;
  TEvent FDone;
};

// Echoes everything until the peer closes or Stop is set.
inline void EchoUntilClosed(int aFd, TEvent& aStop) {
  char buf[65536];
  while (!aStop.IsSet()) {
    pollfd p{aFd, POLLIN, 0};
    const int r = ::poll(&p, 1, 20);
    if (r < 0) return;
    if (r == 0) continue;
    const ssize_t n = ::recv(aFd, buf, sizeof buf, 0);
    if (n <= 0) return;
    SendAllBytes(aFd, std::string(buf, static_cast<size_t>(n)));
  }
}

inline bool HasIPv6Loopback() {
  const int fd = BindLoopback(AF_INET6);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace wpkloop
