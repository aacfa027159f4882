#include "server.h"

#include "log.h"
#include "protocol.h"
#include "transcriber.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace wpk::engine {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr const char* kServerName = "wpk_offline_engine";
constexpr size_t kMaxMessageBytes = 48u << 20;   // a 10-minute buffer in Base64 fits
constexpr size_t kMaxHeaderBytes = 64u << 10;
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }


class TSessionBase {
public:
  virtual ~TSessionBase() = default;
  virtual void Close() = 0;  // any thread
};

struct TSessionContext {
  TRecogniserPool& Pool;
  std::string ApiKey;
  std::string Peer;
};

// One connection: TLS handshake (wss), the HTTP upgrade request, then the
// WebSocket messages of one realtime session.  All members are used on the
// connection's strand only; the transcriber reaches it through Send(),
// which posts to that strand.
template <class NextLayer>
class TWsSession : public TSessionBase, public std::enable_shared_from_this<TWsSession<NextLayer>> {
public:
  static constexpr bool kTls = std::is_same_v<NextLayer, beast::ssl_stream<beast::tcp_stream>>;

  template <class... Args>
  explicit TWsSession(TSessionContext context, Args&&... streamArgs)
      : FContext(std::move(context)), FWs(std::forward<Args>(streamArgs)...) {}

  ~TWsSession() override {
    FProtocol.reset();  // joins the transcriber before the stream goes
    LogLine(FContext.Peer + ": gone");
  }

  void Run() { net::dispatch(FWs.get_executor(), [self = this->shared_from_this()] { self->OnRun(); }); }

  void Close() override {
    net::post(FWs.get_executor(), [self = this->shared_from_this()] { self->OnCloseRequest(); });
  }

private:
  TSessionContext FContext;
  websocket::stream<NextLayer> FWs;
  beast::flat_buffer FHttpBuffer;
  beast::flat_buffer FReadBuffer;
  std::optional<http::request_parser<http::string_body>> FParser;
  TEndpoint FEndpoint;
  std::unique_ptr<TRealtimeSession> FProtocol;
  std::deque<std::string> FOutbox;
  bool FUpgraded = false;
  bool FWriting = false;
  bool FClosing = false;
  bool FFinished = false;

  auto Self() { return this->shared_from_this(); }

  void OnRun() {
    beast::get_lowest_layer(FWs).expires_after(kHandshakeTimeout);
    if constexpr (kTls) {
      FWs.next_layer().async_handshake(ssl::stream_base::server, [self = Self()](beast::error_code ec) {
        if (ec) return self->Finish("TLS handshake failed: " + ec.message());
        self->ReadRequest();
      });
    } else {
      ReadRequest();
    }
  }

  void ReadRequest() {
    FParser.emplace();
    FParser->header_limit(kMaxHeaderBytes);
    FParser->body_limit(kMaxHeaderBytes);
    http::async_read(FWs.next_layer(), FHttpBuffer, *FParser,
                     [self = Self()](beast::error_code ec, size_t) { self->OnRequest(ec); });
  }

  void OnRequest(beast::error_code ec) {
    if (ec) return Finish("no upgrade request: " + ec.message());
    const auto& req = FParser->get();
    LogLine(FContext.Peer + ": " + std::string(SV(req.method_string())) + " " + LoggableTarget(SV(req.target())));
    if (!websocket::is_upgrade(req))
      return Refuse({426, "{\"error\":{\"message\":\"This endpoint takes WebSocket upgrades only.\","
                          "\"type\":\"invalid_request_error\",\"param\":null,\"code\":\"upgrade_required\"}}"});
    if (auto refused = CheckApiKey(FContext.ApiKey, SV(req[http::field::authorization]), SV(req["api-key"])))
      return Refuse(*refused);
    auto route = RouteRequest(SV(req.target()), SV(req["OpenAI-Beta"]));
    if (auto* refused = std::get_if<THttpRefusal>(&route)) return Refuse(*refused);
    FEndpoint = std::get<TEndpoint>(route);
    Accept(req);
  }

  void Refuse(const THttpRefusal& refusal) {
    LogLine(FContext.Peer + ": refused with HTTP " + std::to_string(refusal.Status));
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(refusal.Status),
                                                                   FParser->get().version());
    res->set(http::field::server, kServerName);
    res->set(http::field::content_type, "application/json");
    if (refusal.Status == 426) res->set(http::field::upgrade, "websocket");
    res->keep_alive(false);
    res->body() = refusal.Body;
    res->prepare_payload();
    http::async_write(FWs.next_layer(), *res, [self = Self(), res](beast::error_code, size_t) {
      self->ShutdownTransport();
    });
  }

  void ShutdownTransport() {
    if constexpr (kTls) {
      beast::get_lowest_layer(FWs).expires_after(std::chrono::seconds(2));
      FWs.next_layer().async_shutdown([self = Self()](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->FWs).socket().shutdown(tcp::socket::shutdown_send, ignored);
      });
    } else {
      beast::error_code ignored;
      beast::get_lowest_layer(FWs).socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  void Accept(const http::request<http::string_body>& req) {
    beast::get_lowest_layer(FWs).expires_never();
    FWs.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    FWs.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    FWs.set_option(deflate);
    FWs.read_message_max(kMaxMessageBytes);
    FWs.async_accept(req, [self = Self()](beast::error_code ec) { self->OnAccept(ec); });
  }

  void OnAccept(beast::error_code ec) {
    if (ec) return Finish("upgrade failed: " + ec.message());
    FUpgraded = true;
    std::weak_ptr<TWsSession> weak = Self();
    auto executor = FWs.get_executor();
    auto send = [weak, executor](std::string text) {
      if (auto self = weak.lock())
        net::post(executor, [self = std::move(self), text = std::move(text)]() mutable {
          self->Enqueue(std::move(text));
        });
    };
    TRecogniserPool& pool = FContext.Pool;
    auto factory = [&pool](TTranscriptionEvents events) -> std::unique_ptr<TTranscriberBase> {
      return std::make_unique<TTranscriber>(pool, std::move(events));
    };
    const std::string peer = FContext.Peer;
    FProtocol = std::make_unique<TRealtimeSession>(FEndpoint, send, factory,
                                                   [peer](const std::string& line) { LogLine(peer + ": " + line); });
    LogLine(FContext.Peer + ": session " + FProtocol->Id() + ", " + (FEndpoint.Azure ? "Azure " : "OpenAI ") +
            (FEndpoint.Shape == shBeta ? "beta " : "GA ") +
            (FEndpoint.Kind == skTranscription ? "transcription" : "conversation") + (kTls ? " over TLS" : ""));
    FProtocol->Open();
    DoRead();
  }

  void DoRead() {
    FWs.async_read(FReadBuffer, [self = Self()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) return Finish(ec == websocket::error::closed ? "closed" : "connection lost: " + ec.message());
    if (FProtocol && !FClosing) {
      const auto data = FReadBuffer.cdata();
      if (FWs.got_text())
        FProtocol->HandleText(std::string_view(static_cast<const char*>(data.data()), data.size()));
      else
        FProtocol->HandleBinary(data.size());
    }
    FReadBuffer.consume(FReadBuffer.size());
    DoRead();
  }

  void Enqueue(std::string text) {
    if (FFinished || FClosing) return;
    FOutbox.push_back(std::move(text));
    if (!FWriting) DoWrite();
  }

  void DoWrite() {
    FWriting = true;
    FWs.text(true);
    FWs.async_write(net::buffer(FOutbox.front()), [self = Self()](beast::error_code ec, size_t) {
      self->FWriting = false;
      if (ec) return self->Finish("write failed: " + ec.message());
      self->FOutbox.pop_front();
      if (self->FClosing) return self->StartClose();
      if (!self->FOutbox.empty()) self->DoWrite();
    });
  }

  void OnCloseRequest() {
    if (FFinished) return;
    if (!FUpgraded) {
      beast::error_code ignored;
      beast::get_lowest_layer(FWs).socket().close(ignored);
      return;
    }
    if (FClosing) return;
    FClosing = true;
    FProtocol.reset();
    if (!FWriting) StartClose();
  }

  void StartClose() {
    FOutbox.clear();
    FWs.async_close(websocket::close_reason(websocket::close_code::going_away, "server shutting down"),
                    [self = Self()](beast::error_code) {});
  }

  // The connection is over: stop transcribing and drop what is queued.
  void Finish(const std::string& why) {
    if (FFinished) return;
    FFinished = true;
    LogLine(FContext.Peer + ": " + why);
    FProtocol.reset();
    FOutbox.clear();
  }
};

using TPlainSession = TWsSession<beast::tcp_stream>;
using TTlsSession = TWsSession<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

struct TServer::TImpl : std::enable_shared_from_this<TServer::TImpl> {
  net::io_context& Ioc;
  TServerOptions Options;
  TRecogniserPool& Pool;
  std::unique_ptr<ssl::context> Tls;
  tcp::acceptor Acceptor;
  net::steady_timer ShutdownTimer;
  std::chrono::steady_clock::time_point Deadline;
  std::mutex Lock;
  std::vector<std::weak_ptr<TSessionBase>> Sessions;
  bool ShuttingDown = false;

  TImpl(net::io_context& ioc, const TServerOptions& options, TRecogniserPool& pool)
      : Ioc(ioc), Options(options), Pool(pool), Acceptor(ioc), ShutdownTimer(ioc) {
    if (!Options.TlsCert.empty()) {
      Tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      Tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
      Tls->use_certificate_chain_file(Options.TlsCert);
      Tls->use_private_key_file(Options.TlsKey, ssl::context::pem);
    }
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(Options.Host, std::to_string(Options.Port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service);
    const tcp::endpoint endpoint = results.begin()->endpoint();
    Acceptor.open(endpoint.protocol());
    Acceptor.set_option(net::socket_base::reuse_address(true));
    Acceptor.bind(endpoint);
    Acceptor.listen(net::socket_base::max_listen_connections);
  }

  void DoAccept() {
    Acceptor.async_accept(net::make_strand(Ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      self->OnAccept(ec, std::move(s));
    });
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || !Acceptor.is_open()) return;
      LogLine(std::string("accept failed: ") + ec.message());
      return DoAccept();
    }
    beast::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    socket.set_option(tcp::no_delay(true), ignored);
    TSessionContext context{Pool, Options.ApiKey, remote.address().to_string() + ":" + std::to_string(remote.port())};
    std::shared_ptr<TSessionBase> session;
    if (Tls) {
      auto s = std::make_shared<TTlsSession>(std::move(context), std::move(socket), *Tls);
      s->Run();
      session = s;
    } else {
      auto s = std::make_shared<TPlainSession>(std::move(context), std::move(socket));
      s->Run();
      session = s;
    }
    {
      std::lock_guard<std::mutex> guard(Lock);
      std::erase_if(Sessions, [](const auto& w) { return w.expired(); });
      Sessions.push_back(session);
    }
    DoAccept();
  }

  void Shutdown(unsigned graceMs) {
    std::vector<std::shared_ptr<TSessionBase>> live;
    {
      std::lock_guard<std::mutex> guard(Lock);
      if (ShuttingDown) return;
      ShuttingDown = true;
      for (auto& w : Sessions)
        if (auto s = w.lock()) live.push_back(std::move(s));
    }
    beast::error_code ignored;
    Acceptor.close(ignored);
    for (auto& s : live) s->Close();
    live.clear();
    Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    Poll();
  }

  // Until the sessions are gone or the grace time is over.
  void Poll() {
    bool anyLive;
    {
      std::lock_guard<std::mutex> guard(Lock);
      std::erase_if(Sessions, [](const auto& w) { return w.expired(); });
      anyLive = !Sessions.empty();
    }
    if (!anyLive || std::chrono::steady_clock::now() >= Deadline) {
      Ioc.stop();
      return;
    }
    ShutdownTimer.expires_after(std::chrono::milliseconds(20));
    ShutdownTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Poll();
    });
  }
};

TServer::TServer(net::io_context& ioc, const TServerOptions& options, TRecogniserPool& pool)
    : FImpl(std::make_shared<TImpl>(ioc, options, pool)) {}

TServer::~TServer() = default;

uint16_t TServer::Port() const { return FImpl->Acceptor.local_endpoint().port(); }

void TServer::Start() { FImpl->DoAccept(); }

void TServer::Shutdown(unsigned graceMs) { FImpl->Shutdown(graceMs); }

}  // namespace wpk::engine
