// Reference benchmark client on Boost.Beast (synchronous), measuring the same
// two figures as wpk_client_bench against the same peer:
//   recv: asks /send for N messages of S bytes and times receiving them, from
//         the start of the connect to the N-th message (the peer starts sending
//         right after its handshake answer);
//   send: sends N messages of S bytes to /sink and times until the peer
//         confirms the count.
// Usage: beast_client PORT recv|send N SIZE
// Prints one line: "beast recv|send SIZE <msgs/s> <MB/s> <CPU µs/msg>" (MB = 10^6
// bytes; the CPU time of the process over the same interval).
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_cpu.h"
#include "bench_socket.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: beast_client PORT recv|send N SIZE\n");
    return 2;
  }
  const std::string port = argv[1], mode = argv[2];
  const long long n = std::atoll(argv[3]), size = std::atoll(argv[4]);
  try {
    auto start = std::chrono::steady_clock::now();
    double cpuStart = wpkBenchCpuSeconds();
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    asio::connect(ws.next_layer(), tcp::resolver(ioc).resolve("127.0.0.1", port));
    ws.next_layer().set_option(tcp::no_delay(true));  // as our client's default (no Nagle)
    if (!wpkBenchSetCongestion(ws.next_layer().native_handle())) return 1;
    ws.auto_fragment(false);                          // one frame per message, as ours
    ws.read_message_max(256u << 20);
    const std::string target = mode == "recv"
        ? "/send?n=" + std::to_string(n) + "&size=" + std::to_string(size)
        : "/sink?expect=" + std::to_string(n);
    ws.handshake("127.0.0.1:" + port, target);

    beast::flat_buffer buffer;
    long long bytes = 0;
    if (mode == "send") {
      start = std::chrono::steady_clock::now();
      cpuStart = wpkBenchCpuSeconds();
    }
    if (mode == "recv") {
      for (long long i = 0; i < n; ++i) {
        buffer.clear();
        bytes += static_cast<long long>(ws.read(buffer));
      }
    } else {
      const std::vector<char> payload(size, 'x');
      ws.binary(true);
      for (long long i = 0; i < n; ++i) ws.write(asio::buffer(payload));
      bytes = n * size;
      ws.read(buffer);
      const std::string expected = "count " + std::to_string(n) + " bytes " + std::to_string(bytes);
      if (beast::buffers_to_string(buffer.data()) != expected) {
        std::fprintf(stderr, "beast_client: the peer answered \"%s\"\n",
                     beast::buffers_to_string(buffer.data()).c_str());
        return 1;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = wpkBenchCpuSeconds() - cpuStart;
    if (mode == "recv" && bytes != n * size) {
      std::fprintf(stderr, "beast_client: received %lld bytes, expected %lld\n", bytes, n * size);
      return 1;
    }
    std::printf("beast %s %lld %.0f %.2f %.3f\n", mode.c_str(), size, n / seconds, bytes / seconds / 1e6,
                cpu * 1e6 / n);
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "beast_client: %s\n", e.what());
    return 1;
  }
  return 0;
}
