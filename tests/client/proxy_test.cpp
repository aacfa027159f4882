// The client through real proxies on 127.0.0.1, started and stopped by the
// tests: tinyproxy (HTTP CONNECT; it asks for credentials with 401, so
// Basic authentication after a 407 goes through a relay of the test),
// dante (SOCKS 4; it does not speak 4A, whose bytes the exchange tests
// check) and microsocks (SOCKS 5, with and without user name and
// password), each to the Python peer over ws and wss (the certificate
// checked against the WebSocket server's name).  Then the failures, each of
// which must end in one error and no hang: a wrong password, a target the
// proxy cannot reach, a proxy that is not there, one that drops the
// connection in the middle of its exchange, and one that never answers
// (connect time-out, and a stop during the wait).  Also the traffic log of a
// connect through a proxy, which must not hold the password.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/dispatcher.h"
#include "base/helpers.h"
#include "client/ws_client.h"
#include "client/ws_proxy.h"
#include "support/daemon.h"
#include "support/peer.h"
#include "support/temp_folder.h"
#include "support/test_support.h"

extern char** environ;

namespace wpk {
namespace {

using test::TEventLog;
using test::TPeer;

constexpr int kWait = 10000;  // bound of every wait for an event
const std::string kUser = "alice";
const std::string kPassword = "wonderland";

#define SKIP_OR_FAIL(aReason)                   \
  do {                                          \
    if (std::getenv("CI")) FAIL() << (aReason); \
    GTEST_SKIP() << (aReason);                  \
  } while (0)

enum TDaemonKind {
  dkTinyproxy, dkTinyproxyAuth, dkDante, dkMicrosocks, dkMicrosocksAuth, dkRelay, dkSocks4ARelay
};

// Starts the daemon of aKind on a free port of 127.0.0.1.
std::string StartDaemon(TDaemonKind aKind, test::TDaemon& aDaemon, const test::TempFolder& aDir, int32_t& aPort) {
  aPort = test::UnusedPort();
  const std::string port = std::to_string(aPort);
  switch (aKind) {
    case dkTinyproxy:
    case dkTinyproxyAuth: {
      // No ConnectPort line: CONNECT to every port.
      std::string conf = "Port " + port + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n" +
                         "LogLevel Info\nPidFile \"" + aDir.File("tinyproxy.pid") + "\"\n";
      if (aKind == dkTinyproxyAuth) conf += "BasicAuth " + kUser + " " + kPassword + "\n";
      test::WriteAll(aDir.File("tinyproxy.conf"), conf);
      return aDaemon.Start({"/usr/bin/tinyproxy", "-d", "-c", aDir.File("tinyproxy.conf")}, aPort,
                           aDir.File("daemon.log"));
    }
    case dkDante: {
      std::string conf = "logoutput: stderr\ninternal: 127.0.0.1 port = " + port +
                         "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                         "client pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n"
                         "socks pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n";
      test::WriteAll(aDir.File("sockd.conf"), conf);
      return aDaemon.Start({"/usr/sbin/danted", "-f", aDir.File("sockd.conf"), "-p", aDir.File("sockd.pid"),
                            "-N", "1"},
                           aPort, aDir.File("daemon.log"));
    }
    case dkMicrosocks:
      return aDaemon.Start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", port}, aPort,
                           aDir.File("daemon.log"));
    case dkMicrosocksAuth:
      return aDaemon.Start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", port, "-u", kUser, "-P", kPassword},
                           aPort, aDir.File("daemon.log"));
    case dkRelay:
    case dkSocks4ARelay: break;  // not daemons
  }
  return "unknown daemon";
}

// A fake proxy for exact failures: accepts one connection after another and
// runs the script on each.
class TFakeProxy {
public:
  using TScript = std::function<void(int aSocket)>;
  explicit TFakeProxy(TScript aScript) : FScript(std::move(aScript)) {
    FListener = test::ListenSocket();
    FPort = test::SocketPort(FListener);
    FThread = std::thread([this] {
      while (!FStop) {
        pollfd p{FListener, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int s = ::accept(FListener, nullptr, nullptr);
        if (s < 0) continue;
        FScript(s);
        // Whatever the client still sends is read, so that closing does
        // not reset the connection.
        ::shutdown(s, SHUT_WR);
        Read(s, SIZE_MAX, 1000);
        ::close(s);
      }
    });
  }
  ~TFakeProxy() {
    FStop = true;
    FThread.join();
    test::CloseSocket(FListener);
  }
  int32_t Port() const { return FPort; }
  bool Stopping() const { return FStop.load(); }
  // Reads what comes until aCount bytes or the client closes.
  static std::string Read(int aSocket, size_t aCount, int aWaitMs = 5000) {
    std::string data;
    char buffer[1024];
    while (data.size() < aCount) {
      pollfd p{aSocket, POLLIN, 0};
      if (::poll(&p, 1, aWaitMs) <= 0) break;
      const ssize_t n = ::recv(aSocket, buffer, std::min(sizeof buffer, aCount - data.size()), 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }

private:
  TScript FScript;
  int FListener = -1;
  int32_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// Connects to aPort of 127.0.0.1 and relays both ways between it and
// aSocket until one side closes; false when the target cannot be reached.
bool RelayToLoopback(int aSocket, int aPort, const TFakeProxy& aProxy,
                     const std::string& aOpened) {
  const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(aPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(target);
    return false;
  }
  ::send(aSocket, aOpened.data(), aOpened.size(), MSG_NOSIGNAL);
  char buffer[16384];
  while (!aProxy.Stopping()) {
    pollfd p[2] = {{aSocket, POLLIN, 0}, {target, POLLIN, 0}};
    if (::poll(p, 2, 20) <= 0) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!p[i].revents) continue;
      const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || ::send(p[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
    }
    if (done) break;
  }
  ::close(target);
  return true;
}

// An HTTP proxy that wants Basic credentials (a 407 with a body, keeping
// the connection), then opens the tunnel to the CONNECT target on 127.0.0.1
// and relays both ways until one side closes.
void AuthenticatingRelay(int aSocket, const TFakeProxy& aProxy) {
  const std::string expected = "Proxy-Authorization: Basic " + wpkEncodeBase64(kUser + ":" + kPassword);
  std::string head;
  for (;;) {
    head.clear();
    while (head.find("\r\n\r\n") == std::string::npos) {
      const std::string more = TFakeProxy::Read(aSocket, 1);
      if (more.empty()) return;
      head += more;
    }
    if (head.find(expected + "\r\n") != std::string::npos) break;
    const std::string denied =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\n"
        "Content-Length: 12\r\n\r\nlog in first";
    ::send(aSocket, denied.data(), denied.size(), MSG_NOSIGNAL);
  }
  const size_t colon = head.find(':', 8);
  const int port = std::atoi(head.c_str() + colon + 1);
  if (!RelayToLoopback(aSocket, port, aProxy, "HTTP/1.0 200 Connection established\r\n\r\n")) {
    const std::string failed = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    ::send(aSocket, failed.data(), failed.size(), MSG_NOSIGNAL);
  }
}

// A SOCKS 4A proxy (none of the packaged ones speaks it): takes the request
// with the address 0.0.0.x, a user id and a host name, opens the tunnel to
// the host when it is this machine and relays; anything else is refused (91).
void Socks4ARelay(int aSocket, const TFakeProxy& aProxy) {
  std::string request = TFakeProxy::Read(aSocket, 8);
  if (request.size() != 8) return;
  std::string names;  // user id, 0, host, 0
  while (std::count(names.begin(), names.end(), '\0') < 2) {
    const std::string more = TFakeProxy::Read(aSocket, 1);
    if (more.empty()) return;
    names += more;
  }
  const auto byte = [&request](size_t i) { return static_cast<unsigned char>(request[i]); };
  const int port = byte(2) << 8 | byte(3);
  const std::string host = names.substr(names.find('\0') + 1, names.size() - names.find('\0') - 2);
  const bool valid = byte(0) == 4 && byte(1) == 1 && byte(4) == 0 && byte(5) == 0 &&
                     byte(6) == 0 && byte(7) != 0 && (host == "localhost" || host == "127.0.0.1");
  const std::string granted("\x00\x5a\x00\x00\x00\x00\x00\x00", 8);
  if (!valid || !RelayToLoopback(aSocket, port, aProxy, granted)) {
    const std::string refused("\x00\x5b\x00\x00\x00\x00\x00\x00", 8);
    ::send(aSocket, refused.data(), refused.size(), MSG_NOSIGNAL);
  }
}

class ClientProxy : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    if (!TPeer::Unavailable().empty() || TPeer::CertificateFolder().empty()) return;
    FPlain = new TPeer();
    FSecure = new TPeer();
    if (!FPlain->Start(false) || !FSecure->Start(true)) {
      delete FPlain;
      delete FSecure;
      FPlain = FSecure = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete FPlain;
    delete FSecure;
    FPlain = FSecure = nullptr;
  }
  void SetUp() override {
    if (!TPeer::Unavailable().empty()) SKIP_OR_FAIL("the test peer cannot run: " + TPeer::Unavailable());
    ASSERT_NE(FPlain, nullptr) << "the test peers did not start";
  }

  void Record(TwpkWSClient& aClient) {
    aClient.OnConnect = [this](TwpkWSConnectionPtr) { FLog.Add("connect"); };
    aClient.OnMessage = [this](TwpkWSConnectionPtr, const std::string& aText) {
      FLog.Add("message " + aText);
    };
    aClient.OnError = [this](TwpkWSConnectionPtr, const std::string& aError) {
      FLog.Add("error " + aError);
    };
    aClient.OnException = [this](TwpkWSConnectionPtr, const std::exception& E) {
      FLog.Add(std::string("exception ") + E.what());
    };
  }
  bool WaitForLine(const std::string& aLine, int aMs = kWait) {
    return wpkRunUntil([&] { return FLog.Contains(aLine); }, aMs);
  }
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const auto& l : FLog.Lines())
      if (l.rfind("exception ", 0) == 0 || l.rfind("error ", 0) == 0) out.push_back(l);
    return out;
  }
  // A client for aTarget through the proxy at aPort.
  void Configure(TwpkWSClient& aClient, bool aTLS, TwsProxy aType, int32_t aPort,
                 const std::string& aUser = "", const std::string& aPassword = "") {
    Record(aClient);
    // wss: the certificate names localhost, so that is the name to check.
    aClient.SetURL(aTLS ? "wss://localhost:" + std::to_string(FSecure->Port()) + "/echo"
                        : "ws://127.0.0.1:" + std::to_string(FPlain->Port()) + "/echo");
    if (aTLS) {
      aClient.TLSOptions().SetVerifyCertificate(true);
      aClient.TLSOptions().SetRootCertFile(TPeer::CertificateFolder() + "/ca.pem");
      aClient.TLSOptions().SetVerifyDepth(2);
    }
    aClient.Proxy().SetEnabled(true);
    aClient.Proxy().SetHost("127.0.0.1");
    aClient.Proxy().SetPort(aPort);
    aClient.Proxy().SetProxyType(aType);
    aClient.Proxy().SetUsername(aUser);
    aClient.Proxy().SetPassword(aPassword);
  }
  // Starts the connect and waits for exactly one error; its text.
  std::string OneError(TwpkWSClient& aClient) {
    aClient.SetActive(true);
    EXPECT_TRUE(wpkRunUntil([&] { return !Errors().empty(); }, kWait)) << FLog.Text();
    wpkRunUntil([] { return wpkPendingCallCount() == 0; }, 500);
    const auto errors = Errors();
    EXPECT_EQ(errors.size(), 1u) << FLog.Text();
    EXPECT_FALSE(FLog.Contains("connect")) << FLog.Text();
    return errors.empty() ? "" : errors[0];
  }

  static inline TPeer* FPlain = nullptr;
  static inline TPeer* FSecure = nullptr;
  TEventLog FLog;
};

struct TKindCase {
  const char* Name;
  TDaemonKind Daemon;
  TwsProxy Type;
  bool Credentials;
};

const TKindCase kKinds[] = {
    {"HTTP CONNECT (tinyproxy)", dkTinyproxy, pxyHTTP, false},
    {"HTTP CONNECT with Basic authentication after a 407 (relay)", dkRelay, pxyHTTP, true},
    {"SOCKS 4 (dante)", dkDante, pxySocks4, false},
    {"SOCKS 4A, the name resolved by the proxy (relay)", dkSocks4ARelay, pxySocks4A, false},
    {"SOCKS 5 (microsocks)", dkMicrosocks, pxySocks5, false},
    {"SOCKS 5 with user name and password (microsocks)", dkMicrosocksAuth, pxySocks5, true},
};

TEST_F(ClientProxy, EchoThroughEveryKindOverWsAndWss) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.Name);
    test::TempFolder dir;
    test::TDaemon daemon;
    int32_t port = 0;
    std::unique_ptr<TFakeProxy> relay;
    if (kind.Daemon == dkRelay) {
      relay = std::make_unique<TFakeProxy>([&relay](int aSocket) { AuthenticatingRelay(aSocket, *relay); });
      port = relay->Port();
    } else if (kind.Daemon == dkSocks4ARelay) {
      relay = std::make_unique<TFakeProxy>([&relay](int aSocket) { Socks4ARelay(aSocket, *relay); });
      port = relay->Port();
    } else {
      const std::string why = StartDaemon(kind.Daemon, daemon, dir, port);
      if (!why.empty()) SKIP_OR_FAIL(why);
    }
    for (bool tls : {false, true}) {
      SCOPED_TRACE(tls ? "wss" : "ws");
      FLog.Clear();
      TwpkWebSocketClient client;
      Configure(client, tls, kind.Type, port, kind.Credentials ? kUser : "",
                kind.Credentials ? kPassword : "");
      client.LogFile().SetEnabled(true);
      client.LogFile().SetFileName(dir.File(tls ? "wss.log" : "ws.log"));
      client.SetActive(true);
      ASSERT_TRUE(WaitForLine("connect")) << FLog.Text() << test::ReadAll(dir.File("daemon.log"));
      client.WriteData("through the proxy");
      ASSERT_TRUE(WaitForLine("message through the proxy")) << FLog.Text();
      client.SetActive(false);
      EXPECT_TRUE(Errors().empty()) << FLog.Text();

      // The exchange is in the traffic log, the password is not.
      const std::string log = test::ReadAll(dir.File(tls ? "wss.log" : "ws.log"));
      EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
      EXPECT_EQ(log.find(wpkEncodeBase64(kUser + ":" + kPassword)), std::string::npos) << log;
      if (kind.Type == pxyHTTP) {
        EXPECT_NE(log.find("CONNECT "), std::string::npos) << log;
        EXPECT_LT(log.find("CONNECT "), log.find("Stat Connected.")) << log;
        if (kind.Credentials) {
          EXPECT_NE(log.find("Proxy-Authorization: Basic ****"), std::string::npos) << log;
        }
      }
    }
  }
}

// The library's own HTTP requests (here the session request) take the
// client's proxy too: two tunnels, the session's and the WebSocket's.
TEST_F(ClientProxy, SessionRequestGoesThroughTheProxyToo) {
  std::atomic<int> tunnels{0};
  std::unique_ptr<TFakeProxy> relay;
  relay = std::make_unique<TFakeProxy>([&relay, &tunnels](int aSocket) {
    ++tunnels;
    AuthenticatingRelay(aSocket, *relay);
  });
  TwpkWebSocketClient client;
  Configure(client, false, pxyHTTP, relay->Port(), kUser, kPassword);
  client.Authentication().SetEnabled(true);
  client.Authentication().Session().SetEnabled(true);
  client.Authentication().SetUser("three");
  client.Authentication().SetPassword("through");
  client.SetActive(true);
  ASSERT_TRUE(WaitForLine("connect")) << FLog.Text();
  EXPECT_TRUE(FPlain->WaitForOutput("SESSION three|through", kWait));
  EXPECT_TRUE(FPlain->WaitForOutput("REQUEST /wpk/auth/session/sid-42 ", kWait));
  EXPECT_EQ(tunnels.load(), 2) << "the session request went around the proxy";
  client.SetActive(false);
  EXPECT_TRUE(Errors().empty()) << FLog.Text();
}

TEST_F(ClientProxy, WrongPasswordAndUnreachableTargetEndInOneError) {
  const struct {
    const char* Name;
    TDaemonKind Daemon;
    TwsProxy Type;
    std::string User, Password;
    bool DeadTarget;
    std::string Error;  // the start of the message
  } cases[] = {
      // tinyproxy asks for credentials with 401, which gets no second try.
      {"HTTP, wrong password", dkTinyproxyAuth, pxyHTTP, kUser, "not-the-password", false,
       "exception 401"},
      {"HTTP, nothing listens at the target", dkTinyproxy, pxyHTTP, "", "", true, "exception 5"},
      {"SOCKS 4, nothing listens at the target", dkDante, pxySocks4, "", "", true,
       "exception Request rejected or failed."},
      {"SOCKS 5, wrong password", dkMicrosocksAuth, pxySocks5, kUser, "not-the-password", false,
       "exception "},
      {"SOCKS 5, nothing listens at the target", dkMicrosocks, pxySocks5, "", "", true,
       "exception Connection refused."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TempFolder dir;
    test::TDaemon daemon;
    int32_t port = 0;
    const std::string why = StartDaemon(c.Daemon, daemon, dir, port);
    if (!why.empty()) SKIP_OR_FAIL(why);
    FLog.Clear();
    TwpkWebSocketClient client;
    Configure(client, false, c.Type, port, c.User, c.Password);
    if (c.DeadTarget) client.SetURL("ws://127.0.0.1:" + std::to_string(test::UnusedPort()) + "/");
    const std::string error = OneError(client);
    EXPECT_EQ(error.rfind(c.Error, 0), 0u) << error;
    EXPECT_EQ(error.find("not-the-password"), std::string::npos);
  }
}

TEST_F(ClientProxy, SocksWrongPasswordIsAnAuthenticationError) {
  test::TempFolder dir;
  test::TDaemon daemon;
  int32_t port = 0;
  const std::string why = StartDaemon(dkMicrosocksAuth, daemon, dir, port);
  if (!why.empty()) SKIP_OR_FAIL(why);
  TwpkWebSocketClient client;
  Configure(client, false, pxySocks5, port, kUser, "not-the-password");
  const std::string error = OneError(client);
  // microsocks answers the failed login either with a refusal or by closing.
  EXPECT_TRUE(error == "exception Authentication error to socks server." ||
              error == "exception Socks server did not respond.")
      << error;
}

TEST_F(ClientProxy, ProxyNotListening) {
  TwpkWebSocketClient client;
  Configure(client, false, pxySocks5, test::UnusedPort());
  EXPECT_EQ(OneError(client), "exception Socket Error # 10061\r\nConnection refused.");
}

TEST_F(ClientProxy, ProxyDroppingTheConnectionMidExchange) {
  const struct {
    const char* Name;
    TwsProxy Type;
    size_t ReadFirst;      // bytes the fake proxy reads before it answers
    std::string Answer;    // then sends, and closes
    std::string Error;
  } cases[] = {
      {"HTTP, nothing answered", pxyHTTP, 20, "", "exception Connection Closed Gracefully."},
      {"HTTP, in the middle of the headers", pxyHTTP, 20, "HTTP/1.1 200 OK\r\nVia: x",
       "exception Connection Closed Gracefully."},
      {"SOCKS 4, half a reply", pxySocks4A, 9, std::string("\x00\x5A\x00", 3),
       "exception Connection Closed Gracefully."},
      {"SOCKS 5, after the greeting", pxySocks5, 3, "", "exception Socks server did not respond."},
      {"SOCKS 5, in the middle of the reply", pxySocks5, 3,
       std::string("\x05\x00\x05\x00\x00\x01\x7F", 7), "exception Socks server did not respond."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeProxy proxy([&c](int aSocket) {
      TFakeProxy::Read(aSocket, c.ReadFirst);
      ::send(aSocket, c.Answer.data(), c.Answer.size(), MSG_NOSIGNAL);
    });
    FLog.Clear();
    TwpkWebSocketClient client;
    Configure(client, false, c.Type, proxy.Port());
    EXPECT_EQ(OneError(client), c.Error);
  }
}

TEST_F(ClientProxy, SilentProxyEndsByTheConnectTimeOutOrAStop) {
  std::atomic<bool> release{false};
  std::atomic<int> requests{0};
  TFakeProxy proxy([&release, &requests](int aSocket) {
    // Reads the request and never answers until the test ends.
    char buffer[256];
    while (!release) {
      pollfd p{aSocket, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (::recv(aSocket, buffer, sizeof buffer, 0) <= 0) return;
      ++requests;
    }
  });
  {
    TwpkWebSocketClient client;
    Configure(client, false, pxyHTTP, proxy.Port());
    client.SetConnectTimeout(500);
    EXPECT_EQ(OneError(client), "exception Connect timed out.");
  }
  {
    FLog.Clear();
    requests = 0;
    TwpkWebSocketClient client;
    Configure(client, false, pxySocks5, proxy.Port());
    client.Start();  // connects on a thread of its own, stuck in the exchange
    ASSERT_TRUE(wpkRunUntil([&] { return requests > 0; }, kWait)) << "no SOCKS greeting came";
    client.Stop();
    EXPECT_TRUE(wpkRunUntil([&] { return !client.Active(); }, kWait));
    wpkRunUntil([] { return wpkPendingCallCount() == 0; }, 500);
    EXPECT_TRUE(Errors().empty()) << FLog.Text();  // a stop is nobody's error
  }
  release = true;
}

TEST_F(ClientProxy, BadProxyPortIsARangeError) {
  TwpkWebSocketClient client;
  Configure(client, false, pxyHTTP, 70000);
  EXPECT_EQ(OneError(client), "exception Proxy port 70000 out of range");
}

}  // namespace
}  // namespace wpk
