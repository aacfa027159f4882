// Socket settings shared by the benchmark programs.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// WPK_BENCH_CC names the TCP congestion control of the benchmark's sockets
// (TCP_CONGESTION), for the data each side sends; unset: the system's
// (net.ipv4.tcp_congestion_control).  On loopback a pacing one such as bbr
// makes the sender's timers part of every figure.  Returns false (with a
// message) when the system refuses the name.
inline bool wpkBenchSetCongestion(int aFd) {
  const char* name = std::getenv("WPK_BENCH_CC");
  if (!name || !*name) return true;
  if (setsockopt(aFd, IPPROTO_TCP, TCP_CONGESTION, name, static_cast<socklen_t>(std::strlen(name))) == 0)
    return true;
  std::fprintf(stderr, "TCP_CONGESTION %s: %s\n", name, std::strerror(errno));
  return false;
}
