// The WebSocket server of the offline engine (Boost.Beast): accepts ws or,
// with a certificate, wss connections, answers the HTTP upgrade (route and
// key check) and runs one realtime session per connection.
#pragma once

#include "recogniser.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace wpk::engine {

struct TServerOptions {
  std::string Host = "127.0.0.1";
  uint16_t Port = 0;     // 0: any free port
  std::string TlsCert;   // PEM chain; with TlsKey: wss only
  std::string TlsKey;
  std::string ApiKey;    // empty: no key required
};

class TServer {
public:
  // Binds and listens at once; throws std::exception (address in use, bad
  // certificate, ...).
  TServer(boost::asio::io_context& ioc, const TServerOptions& options, TRecogniserPool& pool);
  ~TServer();

  uint16_t Port() const;
  void Start();
  // Stops accepting and closes every session with "going away"; the
  // io_context runs out of work once they are gone (after at most
  // `graceMs`, when it is stopped).
  void Shutdown(unsigned graceMs = 2000);

private:
  struct TImpl;
  std::shared_ptr<TImpl> FImpl;
};

}  // namespace wpk::engine
