// The client's connect against peers on 127.0.0.1 that misbehave: a peer
// that accepts TCP and never answers (the connect time-out, and stopping or
// destroying the client while it waits), a refused handshake whose body
// carries the service's message, certificates that fail verification, a
// name that does not resolve and a port nobody listens on.  Also the table
// of refusal bodies for the pure message extraction.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/dispatcher.h"
#include "client/ws_client.h"
#include "client/ws_handshake.h"
#include "support/test_support.h"
#include "transport/id_exceptions.h"

namespace wpk {
namespace {

using test::TEventLog;
namespace fs = std::filesystem;

constexpr int kWait = 5000;  // bound of every wait for an event

// A test whose tool is missing fails on CI and is skipped elsewhere.
#define SKIP_OR_FAIL(aReason)                                     \
  do {                                                            \
    if (std::getenv("CI")) FAIL() << (aReason);                   \
    GTEST_SKIP() << (aReason);                                    \
  } while (0)

// A manual-reset event with a bounded wait, shared with helper threads.
class TSharedEvent {
public:
  void Set() {
    std::lock_guard<std::mutex> guard(FLock);
    FSet = true;
    FCond.notify_all();
  }
  bool IsSet() {
    std::lock_guard<std::mutex> guard(FLock);
    return FSet;
  }
  bool Wait(int aMs) {
    std::unique_lock<std::mutex> lock(FLock);
    return FCond.wait_for(lock, std::chrono::milliseconds(aMs), [this] { return FSet; });
  }

private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FSet = false;
};

// ------------------------------------------------------------ loopback peer

// Listens on 127.0.0.1 (ephemeral port) and runs the script for every
// connection on a thread of its own.  Counts connections; Stop (and the
// destructor) shuts every open connection down and joins.
class TPeer {
public:
  using TScript = std::function<void(int aSocket, TPeer& aPeer)>;

  explicit TPeer(TScript aScript) : FScript(std::move(aScript)) {
    FListener = test::ListenSocket();
    if (FListener < 0) return;
    FPort = test::SocketPort(FListener);
    FThread = std::thread([this] { Run(); });
  }
  ~TPeer() { Stop(); }

  int32_t Port() const { return FPort; }
  int Accepted() const { return FAccepted.load(); }
  // Whether a TCP connection waits on the listener, not yet accepted.
  bool Pending() const {
    pollfd p{FListener, POLLIN, 0};
    return FListener >= 0 && ::poll(&p, 1, 0) > 0;
  }
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    {
      std::lock_guard<std::mutex> guard(FLock);
      for (int s : FSockets) ::shutdown(s, SHUT_RDWR);
    }
    for (auto& t : FWorkers) t.join();
    FWorkers.clear();
    if (FListener >= 0) ::close(FListener);
    FListener = -1;
  }
  bool Stopping() const { return FStop.load(); }

  // Events the scripts report.
  void Mark(const std::string& aLine) { FEvents.Add(aLine); }
  // Waits on the main thread, whose dispatcher keeps running (the client
  // raises OnHandshake there while its connect waits).
  bool WaitFor(const std::string& aLine, int aMs = kWait) {
    return wpkRunUntil([&] { return FEvents.Contains(aLine); }, aMs);
  }
  std::string Events() const { return FEvents.Text(); }

  // ---- script pieces ----
  // Reads up to the end of the HTTP request head (empty when the peer
  // closed or the test ends first).
  std::string ReadRequest(int aSocket) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && !FStop) {
      pollfd p{aSocket, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(aSocket, buffer, sizeof buffer, 0);
      if (n <= 0) return std::string();
      request.append(buffer, static_cast<size_t>(n));
    }
    return request;
  }
  // Reads and drops everything until the client closes ("closed") or the
  // test ends; "bytes" once the first bytes came.
  void DrainUntilClosed(int aSocket) {
    char buffer[4096];
    bool first = true;
    while (!FStop) {
      pollfd p{aSocket, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(aSocket, buffer, sizeof buffer, 0);
      if (n <= 0) {
        Mark("closed");
        return;
      }
      if (first) Mark("bytes");
      first = false;
    }
  }
  static void Send(int aSocket, const std::string& aData) {
    size_t done = 0;
    while (done < aData.size()) {
      const ssize_t n = ::send(aSocket, aData.data() + done, aData.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

private:
  void Run() {
    while (!FStop) {
      pollfd p{FListener, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int s = ::accept(FListener, nullptr, nullptr);
      if (s < 0) continue;
      ++FAccepted;
      std::lock_guard<std::mutex> guard(FLock);
      FSockets.push_back(s);
      FWorkers.emplace_back([this, s] {
        FScript(s, *this);
        {
          std::lock_guard<std::mutex> inner(FLock);
          FSockets.erase(std::find(FSockets.begin(), FSockets.end(), s));
        }
        ::close(s);
      });
    }
  }

  TScript FScript;
  int FListener = -1;
  int32_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};
  std::thread FThread;
  std::mutex FLock;
  std::vector<int> FSockets;
  std::vector<std::thread> FWorkers;
  TEventLog FEvents;
};

// Accepts TCP and never answers (neither a TLS hello nor an HTTP answer).
void Stall(int aSocket, TPeer& aPeer) { aPeer.DrainUntilClosed(aSocket); }

// Accepts the WebSocket handshake and then keeps the connection.
void Accept101(int aSocket, TPeer& aPeer) {
  const std::string request = aPeer.ReadRequest(aSocket);
  const size_t at = request.find("Sec-WebSocket-Key: ");
  if (at == std::string::npos) return;
  const std::string key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
  TPeer::Send(aSocket, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                           wpkGetWSAcceptKey(key) + "\r\n\r\n");
  aPeer.DrainUntilClosed(aSocket);
}

// ------------------------------------------------------------ certificates

// Throw-away certificates made with the openssl command: a self-signed
// certificate for "other.example" and its key.
class TCertificates {
public:
  static TCertificates& Get() {
    static TCertificates certificates;
    return certificates;
  }
  bool Ok() const { return FOk; }
  std::string File(const std::string& aName) const { return (FDir / aName).string(); }
  ~TCertificates() {
    std::error_code ignored;
    if (!FDir.empty()) fs::remove_all(FDir, ignored);
  }

private:
  TCertificates() {
    char folder[] = "/tmp/wpk_connect_test_XXXXXX";
    if (!::mkdtemp(folder)) return;
    FDir = folder;
    const std::string command =
        "cd '" + FDir.string() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout other.key -out other.crt -days 2 -subj /CN=other.example "
        "-addext subjectAltName=DNS:other.example >/dev/null 2>&1";
    FOk = std::system(command.c_str()) == 0;
  }
  fs::path FDir;
  bool FOk = false;
};

// A TLS server script: the handshake with the given certificate; after a
// handshake the client accepted, the request is read and never answered.
TPeer::TScript TLSWith(const std::string& aCert, const std::string& aKey) {
  return [aCert, aKey](int aSocket, TPeer& aPeer) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) return;
    if (SSL_CTX_use_certificate_chain_file(context, aCert.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(context, aKey.c_str(), SSL_FILETYPE_PEM) == 1) {
      timeval limit{5, 0};
      ::setsockopt(aSocket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(context);
      SSL_set_fd(ssl, aSocket);
      const bool ok = SSL_accept(ssl) == 1;
      aPeer.Mark(ok ? "tls ok" : "tls failed");
      char buffer[4096];
      while (ok && !aPeer.Stopping()) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n > 0) continue;
        if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ ||
            (SSL_get_error(ssl, n) == SSL_ERROR_SYSCALL && errno == EAGAIN))
          continue;  // the receive limit: wait on
        aPeer.Mark("closed");
        break;
      }
      SSL_free(ssl);
    }
    SSL_CTX_free(context);
  };
}

// ------------------------------------------------------------ fixture

class ClientConnect : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void Record(TwpkWSClient& aClient) {
    aClient.OnBeforeConnect = [this](TwpkWSClient*) { FLog.Add("before connect"); };
    aClient.OnConnect = [this](TwpkWSConnectionPtr) { FLog.Add("connect"); };
    aClient.OnDisconnect = [this](TwpkWSConnectionPtr, int) { FLog.Add("disconnect"); };
    aClient.OnError = [this](TwpkWSConnectionPtr, const std::string& aError) {
      FLog.Add("error " + aError);
    };
    aClient.OnException = [this](TwpkWSConnectionPtr c, const std::exception& E) {
      FLog.Add(std::string("exception ") + (c ? "" : "(no connection) ") + E.what());
      if (dynamic_cast<const EIdConnectTimeout*>(&E)) FLog.Add("kind connect time-out");
    };
  }
  bool WaitForLine(const std::string& aLine, int aMs = kWait) {
    return wpkRunUntil([&] { return FLog.Contains(aLine); }, aMs);
  }
  // Lets queued events arrive.
  static void Drain() { wpkRunUntil([] { return wpkPendingCallCount() == 0; }, 500); }
  std::vector<std::string> Exceptions() const {
    std::vector<std::string> out;
    for (const auto& line : FLog.Lines())
      if (line.rfind("exception", 0) == 0) out.push_back(line);
    return out;
  }
  static std::string URL(bool aTLS, int32_t aPort, const std::string& aHost = "127.0.0.1") {
    return std::string(aTLS ? "wss://" : "ws://") + aHost + ":" + std::to_string(aPort) + "/";
  }

  TEventLog FLog;
};

}  // namespace

// ---- connect time-out ----

// Answers the request with a status line that never ends, one byte at a time.
void Drip(int aSocket, TPeer& aPeer) {
  if (aPeer.ReadRequest(aSocket).empty()) return;
  const std::string line = "HTTP/1.1 101 Switching Protocols and so on and on and on";
  for (size_t i = 0; !aPeer.Stopping(); i = (i + 1) % line.size()) {
    pollfd p{aSocket, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {  // the client closed
      aPeer.Mark("closed");
      return;
    }
    TPeer::Send(aSocket, line.substr(i, 1));
  }
}

TEST_F(ClientConnect, TimeOutCoversAStalledTLSHandshakeAndAStalledAnswer) {
  const struct {
    const char* Name;
    bool TLS;
    TPeer::TScript Script;
  } cases[] = {
      {"handshake answer never sent", false, Stall},
      {"TLS handshake never answered", true, Stall},
      {"answer trickles in without end", false, Drip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const bool tls = c.TLS;
    FLog.Clear();
    TPeer peer(c.Script);
    ASSERT_GT(peer.Port(), 0);
    TwpkWebSocketClient client;
    Record(client);
    client.SetURL(URL(tls, peer.Port()));
    client.SetConnectTimeout(500);
    client.Start();
    ASSERT_TRUE(WaitForLine("exception (no connection) Connect timed out.")) << FLog.Text();
    EXPECT_TRUE(FLog.Contains("kind connect time-out")) << FLog.Text();
    ASSERT_TRUE(peer.WaitFor("closed")) << "the client kept the stalled connection";
    Drain();
    EXPECT_FALSE(client.Active());
    EXPECT_EQ(Exceptions().size(), 1u) << FLog.Text();
    EXPECT_FALSE(FLog.Contains("connect")) << FLog.Text();
    EXPECT_FALSE(FLog.Contains("disconnect")) << FLog.Text();
  }
}

TEST_F(ClientConnect, TimeOutCoversTheAnswerAfterTLS) {
  if (!TCertificates::Get().Ok()) SKIP_OR_FAIL("cannot make test certificates (openssl command)");
  TPeer peer(TLSWith(TCertificates::Get().File("other.crt"), TCertificates::Get().File("other.key")));
  TwpkWebSocketClient client;
  Record(client);
  client.SetURL(URL(true, peer.Port()));
  client.SetConnectTimeout(500);  // no verification: the handshake succeeds
  client.Start();
  ASSERT_TRUE(WaitForLine("exception (no connection) Connect timed out.")) << FLog.Text();
  EXPECT_TRUE(peer.WaitFor("tls ok")) << peer.Events();
  ASSERT_TRUE(peer.WaitFor("closed")) << "the client kept the connection";
  Drain();
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(Exceptions().size(), 1u) << FLog.Text();
  EXPECT_FALSE(FLog.Contains("disconnect")) << FLog.Text();
}

TEST_F(ClientConnect, TimeOutAlsoOnTheCallingThread) {
  TPeer peer(Stall);
  TwpkWebSocketClient client;
  Record(client);
  client.SetURL(URL(true, peer.Port()));
  client.SetConnectTimeout(300);
  EXPECT_NO_THROW(client.SetActive(true));  // returns with the failure
  ASSERT_TRUE(WaitForLine("exception (no connection) Connect timed out.")) << FLog.Text();
  EXPECT_FALSE(client.Active());
}

// ---- cancelling a connect ----

TEST_F(ClientConnect, StoppingAStalledConnectEndsItWithoutAnError) {
  enum TStop { sStop, sInactive, sDisconnect, sDestroy };
  const struct {
    const char* Name;
    TStop How;
  } stops[] = {{"Stop", sStop},
               {"SetActive(false)", sInactive},
               {"Disconnect(1000)", sDisconnect},
               {"destructor", sDestroy}};
  for (const bool tls : {false, true}) {
    for (const auto& stop : stops) {
      SCOPED_TRACE(std::string(stop.Name) + (tls ? " during the TLS handshake"
                                                 : " while waiting for the answer"));
      FLog.Clear();
      TPeer peer(Stall);
      auto client = std::make_unique<TwpkWebSocketClient>();
      Record(*client);
      client->SetURL(URL(tls, peer.Port()));
      client->SetConnectTimeout(10000);
      client->Start();
      // The connect is under way: the request (or the TLS hello) came.
      ASSERT_TRUE(peer.WaitFor("bytes")) << "the client did not connect";
      switch (stop.How) {
        case sStop: client->Stop(); break;
        case sInactive: client->SetActive(false); break;
        case sDisconnect: client->Disconnect(1000); break;
        case sDestroy: client.reset(); break;
      }
      // Long before the connect time would end the connect.
      ASSERT_TRUE(peer.WaitFor("closed", 2000)) << "the stalled connect went on";
      if (client) {
        ASSERT_TRUE(wpkRunUntil([&] { return !client->Active(); }, kWait));
        // A connect after the stop works.
        TPeer good(Accept101);
        client->SetURL(URL(false, good.Port()));
        client->SetConnectTimeout(5000);
        client->Start();
        ASSERT_TRUE(WaitForLine("connect")) << FLog.Text();
        client->Stop();
        ASSERT_TRUE(good.WaitFor("closed")) << FLog.Text();
      }
      Drain();
      EXPECT_TRUE(Exceptions().empty()) << FLog.Text();
    }
  }
}

TEST_F(ClientConnect, StoppingDuringTheNameLookUp) {
  // The TLS handler comes from the application, with a look-up that hangs.
  auto release = std::make_shared<TSharedEvent>();
  auto reached = std::make_shared<TSharedEvent>();
  TwpkWebSocketClient client;
  Record(client);
  client.OnSSLGetHandler = [release, reached](TwpkWSClient*, TwsSSLHandler,
                                              std::unique_ptr<TwpkIOHandlerSSLOpenSSL>& aHandler) {
    aHandler = std::make_unique<TwpkIOHandlerSSLOpenSSL>();
    aHandler->ApplyTLSOptions(TwpkWSTLS_Options());
    aHandler->SetLookup([release, reached](const std::string&, int) {
      reached->Set();
      release->Wait(60000);
      return std::string("127.0.0.1");
    });
  };
  client.SetURL("wss://stalled.test:443/");
  client.SetConnectTimeout(10000);
  client.Start();
  ASSERT_TRUE(wpkRunUntil([&] { return reached->IsSet(); }, kWait)) << FLog.Text();
  client.Stop();
  // The start thread has let go of the component lock: a new connect runs.
  TPeer good(Accept101);
  client.SetURL(URL(false, good.Port()));
  client.Start();
  ASSERT_TRUE(WaitForLine("connect")) << FLog.Text();
  client.Stop();
  ASSERT_TRUE(good.WaitFor("closed"));
  release->Set();
  Drain();
  EXPECT_TRUE(Exceptions().empty()) << FLog.Text();
}

TEST_F(ClientConnect, StopRightAfterStartIsNotOvertaken) {
  TPeer peer(Accept101);
  TwpkWebSocketClient client;
  Record(client);
  client.SetURL(URL(false, peer.Port()));
  // The requests queue up behind the component lock: whatever order their
  // threads get it in, only the last request acts.
  client.EnterCS();
  client.Start();
  client.Stop();
  client.Start();
  client.LeaveCS();
  ASSERT_TRUE(WaitForLine("connect")) << FLog.Text();
  Drain();
  EXPECT_EQ(FLog.Lines(), (std::vector<std::string>{"before connect", "connect"}));
  EXPECT_EQ(peer.Accepted(), 1);
  EXPECT_TRUE(client.Active());
  client.Stop();
  ASSERT_TRUE(peer.WaitFor("closed"));
  ASSERT_TRUE(wpkRunUntil([&] { return !client.Active(); }, kWait));

  // Without the lock the first start may be under way when the stop comes:
  // it ends without an error, and the last start connects.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    FLog.Clear();
    client.Start();
    client.Stop();
    client.Start();
    ASSERT_TRUE(WaitForLine("connect")) << FLog.Text();
    Drain();
    const auto lines = FLog.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "connect"), 1) << FLog.Text();
    EXPECT_EQ(lines.back(), "connect") << FLog.Text();
    EXPECT_TRUE(Exceptions().empty()) << FLog.Text();
    for (const auto& line : lines) EXPECT_NE(line.rfind("error", 0), 0u) << FLog.Text();
    client.Stop();
    ASSERT_TRUE(wpkRunUntil([&] { return !client.Active(); }, kWait));
  }
}

// ---- refused handshake ----

TEST_F(ClientConnect, RefusalCarriesTheServicesMessage) {
  const std::string json =
      R"({"error":{"message":"Incorrect API key provided: test-key-*******-key.","type":"invalid_request_error","code":"invalid_api_key"}})";
  const struct {
    const char* Name;
    std::string Answer;
    bool CloseAfter;  // the peer closes after the answer (no length given)
    std::string Expected;
  } cases[] = {
      {"Content-Length", "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                         "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json,
       false,
       "Error Decoding Header: Switching Protocols [HTTP/1.1 401 Unauthorized]: Incorrect API key "
       "provided: test-key-*******-key."},
      {"until close", "HTTP/1.1 403 Forbidden\r\n\r\n{\"error\":\"no access\"}", true,
       "Error Decoding Header: Switching Protocols [HTTP/1.1 403 Forbidden]: no access"},
      {"chunked", "HTTP/1.1 429 Too Many Requests\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "c\r\n{\"message\":\"\r\n9\r\nslow down\r\n2\r\n\"}\r\n0\r\n\r\n",
       false, "Error Decoding Header: Switching Protocols [HTTP/1.1 429 Too Many Requests]: slow down"},
      {"not JSON", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\noops!", false,
       "Error Decoding Header: Switching Protocols [HTTP/1.1 500 Internal Server Error]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FLog.Clear();
    TPeer peer([&c](int aSocket, TPeer& aPeer) {
      if (aPeer.ReadRequest(aSocket).empty()) return;
      TPeer::Send(aSocket, c.Answer);
      if (!c.CloseAfter) aPeer.DrainUntilClosed(aSocket);
    });
    TwpkWebSocketClient client;
    Record(client);
    client.SetURL(URL(false, peer.Port()));
    client.SetConnectTimeout(10000);
    client.Start();
    ASSERT_TRUE(WaitForLine("disconnect")) << FLog.Text();
    Drain();
    ASSERT_EQ(Exceptions().size(), 1u) << FLog.Text();
    EXPECT_EQ(Exceptions()[0], "exception " + c.Expected);
  }
}

TEST(HandshakeRefusal, MessageFromTheBody) {
  const struct {
    const char* Body;
    const char* Message;
  } cases[] = {
      {R"({"error":{"message":"Incorrect API key","type":"x"}})", "Incorrect API key"},
      {R"({"error":"Unauthorized"})", "Unauthorized"},
      {R"({"message":"Too many requests"})", "Too many requests"},
      {R"(  {"message" : "spaced" }  )", "spaced"},
      {"\xEF\xBB\xBF{\"message\":\"after a byte order mark\"}", "after a byte order mark"},
      {R"({"error":{"message":"line\nbreak\ttab"}})", "line break tab"},
      {R"({"error":{"message":"caf\u00e9 \ud83d\ude00"}})", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {R"({"error":{"code":"x"},"message":"top level"})", "top level"},
      {R"({"error":{"message":""},"message":"fallback"})", "fallback"},
      {R"({"error":{"message":42}})", ""},
      {R"({"error":null})", ""},
      {R"(["message","not an object"])", ""},
      {R"({"message":"unterminated)", ""},
      {R"({"message":"x"} trailing)", ""},
      {R"({"message":"bad escape \q"})", ""},
      {"<html><body>401 Unauthorized</body></html>", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wpkHandshakeErrorMessage(c.Body), c.Message) << c.Body;

  // Deep nesting is refused, not a crash; long messages are cut.
  EXPECT_EQ(wpkHandshakeErrorMessage(std::string(100000, '[')), "");
  const std::string longMessage = wpkHandshakeErrorMessage(
      "{\"message\":\"" + std::string(5000, 'a') + "\"}");
  EXPECT_EQ(longMessage.size(), 1024u);
}

TEST(HandshakeRefusal, HeadersAndChunks) {
  TwpkStringList headers;
  headers.Add("HTTP/1.1 401 Unauthorized");
  headers.Add("content-length: 17");
  headers.Add("Transfer-Encoding: gzip, chunked");
  EXPECT_EQ(wpkHandshakeStatusCode(headers), 401);
  EXPECT_EQ(wpkHandshakeContentLength(headers), 17);
  EXPECT_TRUE(wpkHandshakeChunked(headers));
  TwpkStringList none;
  none.Add("Server: x");
  EXPECT_EQ(wpkHandshakeStatusCode(none), 0);
  EXPECT_EQ(wpkHandshakeContentLength(none), -1);
  EXPECT_FALSE(wpkHandshakeChunked(none));

  bool complete = false;
  EXPECT_EQ(wpkDecodeChunkedBody("4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\n\r\n", &complete),
            "Wikipedia");
  EXPECT_TRUE(complete);
  EXPECT_EQ(wpkDecodeChunkedBody("4\r\nWi", &complete), "Wi");
  EXPECT_FALSE(complete);
  EXPECT_EQ(wpkDecodeChunkedBody("zz\r\n", &complete), "");
  EXPECT_FALSE(complete);
}

// ---- error texts ----

TEST_F(ClientConnect, CertificateFailuresCarryOpenSSLsReason) {
  if (!TCertificates::Get().Ok()) SKIP_OR_FAIL("cannot make test certificates (openssl command)");
  const std::string cert = TCertificates::Get().File("other.crt");
  const std::string key = TCertificates::Get().File("other.key");
  const struct {
    const char* Name;
    bool TrustIt;  // the certificate itself is the trusted root
    std::string Reason;
  } cases[] = {
      {"wrong host name", true, X509_verify_cert_error_string(X509_V_ERR_HOSTNAME_MISMATCH)},
      {"self-signed", false,
       X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FLog.Clear();
    TPeer peer(TLSWith(cert, key));
    TwpkWebSocketClient client;
    Record(client);
    client.SetURL(URL(true, peer.Port(), "localhost"));
    client.SetConnectTimeout(5000);
    client.TLSOptions().SetVerifyCertificate(true);
    client.TLSOptions().SetVerifyDepth(9);
    if (c.TrustIt) client.TLSOptions().SetRootCertFile(cert);
    client.Start();
    ASSERT_TRUE(wpkRunUntil([&] { return !Exceptions().empty(); }, kWait)) << FLog.Text();
    Drain();
    ASSERT_EQ(Exceptions().size(), 1u) << FLog.Text();
    const std::string text = Exceptions()[0];
    EXPECT_EQ(text.rfind("exception (no connection) Error connecting with SSL.\r\n", 0), 0u)
        << text;
    EXPECT_NE(text.find(c.Reason), std::string::npos) << text;
    EXPECT_FALSE(client.Active());
  }
}

TEST_F(ClientConnect, UnknownNameAndRefusedPortGiveClearTexts) {
  const struct {
    const char* Name;
    std::string URL;
    const char* Expected;
  } cases[] = {
      // A label longer than 63 characters: refused by the resolver itself,
      // no name server is asked.
      {"unresolvable name", "ws://" + std::string(64, 'x') + ".invalid:80/",
       "exception (no connection) Socket Error # 11001\r\nHost not found."},
      {"refused port", URL(false, test::UnusedPort()),
       "exception (no connection) Socket Error # 10061\r\nConnection refused."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FLog.Clear();
    TwpkWebSocketClient client;
    Record(client);
    client.SetURL(c.URL);
    client.SetConnectTimeout(5000);
    client.Start();
    ASSERT_TRUE(wpkRunUntil([&] { return !Exceptions().empty(); }, kWait)) << FLog.Text();
    Drain();
    EXPECT_EQ(Exceptions(), std::vector<std::string>{c.Expected});
    EXPECT_FALSE(client.Active());
  }
}

}  // namespace wpk
