// wpk_offline_engine: a local stand-in for the realtime transcription
// service.  It speaks the service's beta and GA protocol shapes over
// WebSocket on the loopback interface and transcribes with PocketSphinx.
//
//   wpk_offline_engine [--host 127.0.0.1] [--port N] [--tls-cert FILE --tls-key FILE]
//                      [--api-key KEY] [--model-dir DIR] [--log]
//
// The first line on stdout is "PORT <n>"; the engine then runs until
// SIGTERM or SIGINT.
#include "log.h"
#include "recogniser.h"
#include "server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

void Usage(FILE* to) {
  std::fputs(
      "usage: wpk_offline_engine [--host 127.0.0.1] [--port N] [--tls-cert FILE --tls-key FILE]\n"
      "                          [--api-key KEY] [--model-dir DIR] [--log]\n"
      "  --host H        address to listen on (default 127.0.0.1, the loopback interface only)\n"
      "  --port N        port to listen on; 0 (default) picks a free one\n"
      "  --tls-cert F    PEM certificate chain; with --tls-key the engine speaks wss only\n"
      "  --tls-key F     PEM private key of the certificate\n"
      "  --api-key K     require this key (\"Authorization: Bearer K\" or \"api-key: K\")\n"
      "  --model-dir D   PocketSphinx model folder (default /usr/share/pocketsphinx/model/en-us)\n"
      "  --log           diagnostic log on stderr\n"
      "The first line on stdout is \"PORT <n>\"; the engine runs until SIGTERM or SIGINT.\n",
      to);
}

struct TArgs {
  wpk::engine::TServerOptions Server;
  std::string ModelDir = wpk::engine::kDefaultModelDir;
  bool Log = false;
};

// Returns false (after a message) on a bad command line.
bool ParseArgs(int argc, char** argv, TArgs& args) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    bool inlineValue = false;
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inlineValue = true;
    }
    auto next = [&](std::string& out) {
      if (inlineValue) {
        out = value;
        return true;
      }
      if (i + 1 >= argc) {
        std::fprintf(stderr, "wpk_offline_engine: %s needs a value\n", a.c_str());
        return false;
      }
      out = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      std::exit(0);
    } else if (a == "--log" && !inlineValue) {
      args.Log = true;
    } else if (a == "--host") {
      if (!next(args.Server.Host)) return false;
    } else if (a == "--port") {
      std::string p;
      if (!next(p)) return false;
      char* end = nullptr;
      long port = std::strtol(p.c_str(), &end, 10);
      if (p.empty() || *end || port < 0 || port > 65535) {
        std::fprintf(stderr, "wpk_offline_engine: invalid port '%s'\n", p.c_str());
        return false;
      }
      args.Server.Port = static_cast<uint16_t>(port);
    } else if (a == "--tls-cert") {
      if (!next(args.Server.TlsCert)) return false;
    } else if (a == "--tls-key") {
      if (!next(args.Server.TlsKey)) return false;
    } else if (a == "--api-key") {
      if (!next(args.Server.ApiKey)) return false;
    } else if (a == "--model-dir") {
      if (!next(args.ModelDir)) return false;
    } else {
      std::fprintf(stderr, "wpk_offline_engine: unknown option '%s'\n", a.c_str());
      return false;
    }
  }
  if (args.Server.TlsCert.empty() != args.Server.TlsKey.empty()) {
    std::fputs("wpk_offline_engine: --tls-cert and --tls-key go together\n", stderr);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wpk::engine;
  TArgs args;
  if (!ParseArgs(argc, argv, args)) {
    Usage(stderr);
    return 2;
  }
  SetLogging(args.Log);
  std::signal(SIGPIPE, SIG_IGN);

  // Declared before the io_context: sessions still queued in it at exit
  // borrow decoders from the pool.
  TRecogniserPool pool(args.ModelDir);
  try {
    pool.Preload();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wpk_offline_engine: cannot load the speech model: %s\n", e.what());
    return 1;
  }

  try {
    boost::asio::io_context ioc(1);
    TServer server(ioc, args.Server, pool);
    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      LogLine("signal " + std::to_string(signal) + ": shutting down");
      server.Shutdown();
    });
    server.Start();
    std::printf("PORT %u\n", static_cast<unsigned>(server.Port()));
    std::fflush(stdout);
    LogLine("listening on " + args.Server.Host + ":" + std::to_string(server.Port()) +
            (args.Server.TlsCert.empty() ? " (ws)" : " (wss)") +
            (args.Server.ApiKey.empty() ? ", no key required" : ", key required"));
    ioc.run();
    LogLine("stopped");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wpk_offline_engine: %s\n", e.what());
    return 1;
  }
  return 0;
}
