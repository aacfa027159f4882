// The benchmark's peer: a small synchronous WebSocket server on Boost.Beast, one
// thread per connection. Both benchmark clients talk to it, so they meet the
// same peer. It listens on 127.0.0.1 (port chosen by the system), prints
// "PORT <n>" first and ends at the end of stdin or on SIGTERM.
//
//   /send?n=N&size=S[&type=text]  streams N messages of S bytes (binary by
//                                 default), then waits for the client's close
//   /sink?expect=N                counts the messages; replies "count N bytes B"
//                                 after the N-th and to the text "count?"
//   /echo                         echoes every message
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_socket.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// "/path?a=1&b=2" -> path and the query parameters.
std::string SplitTarget(const std::string& aTarget, std::map<std::string, std::string>& aQuery) {
  const auto q = aTarget.find('?');
  if (q != std::string::npos) {
    size_t pos = q + 1;
    while (pos <= aTarget.size()) {
      auto amp = aTarget.find('&', pos);
      if (amp == std::string::npos) amp = aTarget.size();
      const std::string item = aTarget.substr(pos, amp - pos);
      const auto eq = item.find('=');
      if (!item.empty()) aQuery[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
      pos = amp + 1;
    }
  }
  return aTarget.substr(0, q);
}

long long Param(const std::map<std::string, std::string>& aQuery, const char* aName, long long aDefault) {
  const auto it = aQuery.find(aName);
  return it == aQuery.end() ? aDefault : std::atoll(it->second.c_str());
}

void Session(tcp::socket aSocket) {
  try {
    aSocket.set_option(tcp::no_delay(true));
    if (!wpkBenchSetCongestion(aSocket.native_handle())) return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(aSocket, buffer, request);
    std::map<std::string, std::string> query;
    const std::string path = SplitTarget(std::string(request.target()), query);

    websocket::stream<tcp::socket> ws(std::move(aSocket));
    ws.auto_fragment(false);           // one frame per message
    ws.read_message_max(256u << 20);
    ws.accept(request);

    if (path == "/send") {
      const long long n = Param(query, "n", 1);
      const std::vector<char> payload(Param(query, "size", 0), 'x');
      ws.binary(query["type"] != "text");
      for (long long i = 0; i < n; ++i) ws.write(asio::buffer(payload));
    }
    long long count = 0, bytes = 0;
    const long long expect = Param(query, "expect", 0);
    for (;;) {                         // until the client closes
      buffer.clear();
      ws.read(buffer);
      if (path == "/echo") {
        ws.binary(ws.got_binary());
        ws.write(buffer.data());
      } else if (path == "/sink") {
        const bool query_count = ws.got_text() && beast::buffers_to_string(buffer.data()) == "count?";
        if (!query_count) {
          ++count;
          bytes += static_cast<long long>(buffer.size());
        }
        if (query_count || count == expect) {
          ws.text(true);
          ws.write(asio::buffer("count " + std::to_string(count) + " bytes " + std::to_string(bytes)));
        }
      }
    }
  } catch (const std::exception&) {
    // closed by the client, or the connection broke: the session ends
  }
}

}  // namespace

int main() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::printf("PORT %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  std::thread([] {                     // the end of stdin ends the server
    char c;
    while (::read(0, &c, 1) > 0) {}
    std::_Exit(0);
  }).detach();
  for (;;) {
    tcp::socket socket(ioc);
    acceptor.accept(socket);
    std::thread(Session, std::move(socket)).detach();
  }
}
