// A tiny WebSocket server for the cases the Python peer cannot play: it
// answers the opening handshake and then hands the socket to the test's
// script (which may, for instance, drop the connection without a close
// frame).  One connection at a time, on 127.0.0.1.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/streams.h"

namespace wpk::test {

class TRawServer {
public:
  using TScript = std::function<void(int aSocket, const std::string& aRequest)>;

  ~TRawServer() { Stop(); }
  bool Start(TScript aScript);
  void Stop();
  int32_t Port() const { return FPort; }

  // Helpers for scripts.
  static void SendAll(int aSocket, const TBytes& aBytes);
  static TBytes TextFrame(const std::string& aText);  // unmasked, final

private:
  void Run();
  int FListener = -1;
  int32_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
  TScript FScript;
};

}  // namespace wpk::test
