// Benchmark client on TwpkWebSocketClient, measuring the same two figures as
// beast_client against the same peer:
//   recv: asks /send for N messages of S bytes and times receiving them, from
//         the start of the connect to the N-th message (the peer starts sending
//         right after its handshake answer);
//   send: sends N messages of S bytes to /sink and times until the peer
//         confirms the count.
// Usage: wpk_client_bench PORT recv|send N SIZE [--async]
// Events are taken on the reading thread (neNoSync), which measures the engine
// itself; --async delivers them through the main-thread queue (neAsynchronous,
// the window program's road) and is labelled "wpk-async".
// Prints one line: "wpk recv|send SIZE <msgs/s> <MB/s> <CPU µs/msg>" (MB = 10^6
// bytes; the CPU time of the process, all threads, over the same interval).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_cpu.h"
#include "bench_socket.h"
#include "base/dispatcher.h"
#include "base/streams.h"
#include "client/ws_client.h"
#include "transport/io_handler_stack.h"

using namespace wpk;
using TClock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6 || (argc == 6 && std::string(argv[5]) != "--async")) {
    std::fprintf(stderr, "usage: wpk_client_bench PORT recv|send N SIZE [--async]\n");
    return 2;
  }
  const std::string port = argv[1], mode = argv[2];
  const long long n = std::atoll(argv[3]), size = std::atoll(argv[4]);
  const bool async = argc == 6;
  const std::string expected = "count " + std::to_string(n) + " bytes " + std::to_string(n * size);

  std::atomic<bool> connected{false}, done{false}, failed{false};
  // Written by the event's thread only and read once done is set (as plain
  // as Beast's loop counters).
  long long count = 0, bytes = 0;
  TClock::time_point start, stop;
  double cpuStart = 0, cpuStop = 0;
  std::string answer;

  TwpkWebSocketClient client;
  client.SetNotifyEvents(async ? neAsynchronous : neNoSync);
  client.SetURL("ws://127.0.0.1:" + port +
                (mode == "recv" ? "/send?n=" + std::to_string(n) + "&size=" + std::to_string(size)
                                : "/sink?expect=" + std::to_string(n)));
  client.OnConnect = [&](auto) {
    // Our socket's choice governs only what we send, and the send run
    // starts after this event; the peer sets its own for /send.
    auto* stack = dynamic_cast<TIdIOHandlerStack*>(client.TCPClient()->IOHandler());
    if (!stack || !wpkBenchSetCongestion(stack->Handle())) failed = true;
    connected = true;
  };
  client.OnBinary = [&](auto, TwpkMemoryStream& Data) {
    bytes += Data.Size();
    if (++count == n) {
      stop = TClock::now();
      cpuStop = wpkBenchCpuSeconds();
      done = true;
    }
  };
  client.OnMessage = [&](auto, const std::string& Text) {  // the sink's answer
    stop = TClock::now();
    cpuStop = wpkBenchCpuSeconds();
    answer = Text;
    done = true;
  };
  client.OnException = [&](auto, const std::exception& E) {
    std::fprintf(stderr, "wpk_client_bench: %s\n", E.what());
    failed = true;
  };
  client.OnError = [&](auto, const std::string& Error) {
    std::fprintf(stderr, "wpk_client_bench: %s\n", Error.c_str());
    failed = true;
  };
  client.OnDisconnect = [&](auto, int32_t) {
    if (!done) failed = true;
  };

  start = TClock::now();
  cpuStart = wpkBenchCpuSeconds();
  client.SetActive(true);
  if (!wpkRunUntil([&] { return connected || failed; }, 10000) || failed) {
    std::fprintf(stderr, "wpk_client_bench: no connection\n");
    return 1;
  }
  if (mode == "send") {
    TwpkMemoryStream payload;
    payload.SetSize(size);
    for (long long i = 0; i < size; ++i) payload.Memory()[i] = 'x';
    start = TClock::now();
    cpuStart = wpkBenchCpuSeconds();
    for (long long i = 0; i < n && !failed; ++i) {
      payload.SetPosition(0);
      client.WriteData(payload, 0, stmNone);
    }
  }
  if (!wpkRunUntil([&] { return done || failed; }, 600000) || failed) {
    std::fprintf(stderr, "wpk_client_bench: the run of %lld messages did not complete\n", n);
    return 1;
  }
  if (mode == "send" && answer != expected) {
    std::fprintf(stderr, "wpk_client_bench: the peer answered \"%s\"\n", answer.c_str());
    return 1;
  }
  if (mode == "recv" && bytes != n * size) {
    std::fprintf(stderr, "wpk_client_bench: received %lld bytes, expected %lld\n", bytes, n * size);
    return 1;
  }
  const double seconds = std::chrono::duration<double>(stop - start).count();
  std::printf("%s %s %lld %.0f %.2f %.3f\n", async ? "wpk-async" : "wpk", mode.c_str(), size,
              n / seconds, n * size / seconds / 1e6, (cpuStop - cpuStart) * 1e6 / n);
  std::fflush(stdout);
  client.SetActive(false);
  wpkRunUntil([] { return false; }, 50);  // lets the disconnect notification through
  return 0;
}
