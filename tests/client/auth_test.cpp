// Client authentication and the load-balancer lookup against the Python
// peer on 127.0.0.1: the URL and session paths the peer sees, the Basic and
// Token header lines, the two-phase connect of a token provider, and the
// balancer's answer (or its failure and the fall-back to the server list).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/dispatcher.h"
#include "client/ws_client.h"
#include "support/peer.h"
#include "support/test_support.h"

namespace wpk {
namespace {

using test::TEventLog;

constexpr int kWait = 5000;  // bound of every wait for an event

class ClientAuth : public test::TPeerSuite {
protected:
  std::string URL(const std::string& aPath) const {
    return "ws://127.0.0.1:" + std::to_string(FPeer->Port()) + aPath;
  }

  // Events into the log; neNoSync, so they come on the thread that raises them.
  void Record(TwpkWSClient& aClient) {
    aClient.SetNotifyEvents(neNoSync);
    aClient.OnConnect = [this](TwpkWSConnectionPtr) { FLog.Add("connect"); };
    aClient.OnMessage = [this](TwpkWSConnectionPtr, const std::string& aText) {
      FLog.Add("message " + aText);
    };
    aClient.OnException = [this](TwpkWSConnectionPtr c, const std::exception& E) {
      FLog.Add(std::string("exception ") + (c ? "" : "(no connection) ") + E.what());
    };
    aClient.OnLoadBalancerError = [this](TwpkWSClient*, const std::string& aError) {
      FLog.Add("balancer error " + aError);
    };
  }

  bool WaitFor(const std::function<bool()>& aDone) { return wpkRunUntil(aDone, kWait); }
  bool WaitForLine(const std::string& aLine) {
    return WaitFor([&] { return FLog.Contains(aLine); });
  }
  // The first message (the /headers route sends the request's header lines).
  std::string FirstMessage() {
    for (const auto& line : FLog.Lines())
      if (line.rfind("message ", 0) == 0) return line.substr(8);
    return std::string();
  }
  // The Authorization lines of the request the /headers route sent back.
  std::vector<std::string> AuthorizationLines() {
    std::vector<std::string> found;
    const std::string headers = FirstMessage();
    size_t start = 0;
    while (start <= headers.size()) {
      size_t end = headers.find('\n', start);
      if (end == std::string::npos) end = headers.size();
      const std::string line = headers.substr(start, end - start);
      if (line.rfind("Authorization:", 0) == 0) found.push_back(line);
      start = end + 1;
    }
    return found;
  }

  TEventLog FLog;
};

// ---- URL and session variants ----

TEST_F(ClientAuth, URLVariantReplacesPathAndQuery) {
  TwpkWebSocketClient client;
  Record(client);
  client.SetURL(URL("/echo?room=1"));
  client.Authentication().SetEnabled(true);  // the URL variant is the default
  client.Authentication().SetUser("alice");
  client.Authentication().SetPassword("won der/land");
  client.SetActive(true);
  ASSERT_TRUE(WaitForLine("connect")) << FLog.Text();
  EXPECT_TRUE(FPeer->WaitForOutput("REQUEST /wpk/auth/url/alice/won%20der%2Fland ", kWait));
  // The change stays for later connects.
  EXPECT_EQ(client.Options().Parameters(), "/wpk/auth/url/alice/won%20der%2Fland");
  client.SetActive(false);
}

TEST_F(ClientAuth, SessionVariant) {
  struct TCase {
    const char* User;
    const char* Path;      // before the connect
    const char* WSPath;    // the WebSocket request path; empty: no connect
    const char* Failure;   // OnException text
  };
  const std::vector<TCase> cases = {
      {"three", "/echo?case=three", "/wpk/auth/session/sid-42", ""},
      {"two", "/echo?case=two", "/echo?case=two", ""},
      {"empty", "/echo?case=empty", "/echo?case=empty", ""},
      {"fail", "/echo?case=fail", "", "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    FLog.Clear();
    TwpkWebSocketClient client;
    Record(client);
    client.SetURL(URL(c.Path));
    client.Authentication().SetEnabled(true);
    client.Authentication().Session().SetEnabled(true);
    client.Authentication().SetUser(c.User);
    client.Authentication().SetPassword("pass/word");
    client.SetActive(true);
    // The session request (the peer decodes the segments) comes first.
    EXPECT_TRUE(FPeer->WaitForOutput(std::string("SESSION ") + c.User + "|pass/word", kWait))
        << c.User;
    if (*c.WSPath) {
      ASSERT_TRUE(WaitForLine("connect")) << c.User << "\n" << FLog.Text();
      EXPECT_TRUE(FPeer->WaitForOutput(std::string("REQUEST ") + c.WSPath + " ", kWait)) << c.User;
      EXPECT_EQ(client.Options().Parameters(), c.WSPath) << c.User;
      client.SetActive(false);
    } else {
      // The failure ends the connect before any TCP connect to the server.
      EXPECT_FALSE(client.Active()) << c.User;
      EXPECT_EQ(client.Connection(), nullptr) << c.User;
      EXPECT_EQ(FLog.Lines(),
                std::vector<std::string>{std::string("exception (no connection) ") + c.Failure})
          << c.User;
      EXPECT_EQ(client.Options().Parameters(), c.Path) << c.User;
    }
  }
}

TEST_F(ClientAuth, StopEndsASessionRequestThatWaitsForItsAnswer) {
  const int listener = test::ListenSocket();  // a server that never answers
  ASSERT_GE(listener, 0);
  int server = -1;
  {
    TwpkWebSocketClient client;
    Record(client);
    client.SetURL("ws://127.0.0.1:" + std::to_string(test::SocketPort(listener)) + "/echo");
    client.Authentication().SetEnabled(true);
    client.Authentication().Session().SetEnabled(true);
    client.Authentication().SetUser("alice");
    client.Authentication().SetPassword("wonderland");
    client.Start();
    pollfd p{listener, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, kWait), 0) << "no session request came";
    server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd r{server, POLLIN, 0};
      ASSERT_GT(::poll(&r, 1, kWait), 0) << "the request head did not come: " << request;
      const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0);
      request.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(request.rfind("GET /wpk/req/auth/session/alice/wonderland HTTP/1.1\r\n", 0), 0u)
        << request;

    client.Stop();
    // The request's connection goes at once, not after the read time-out.
    pollfd r{server, POLLIN, 0};
    ASSERT_GT(::poll(&r, 1, kWait), 0) << "the session request was not ended";
    EXPECT_LE(::recv(server, buffer, sizeof buffer, 0), 0);
  }
  // A stopped connect reports nothing.
  EXPECT_EQ(FLog.Count(), 0u) << FLog.Text();
  ::close(server);
  test::CloseSocket(listener);
}

// ---- Basic and Token header lines ----

TEST_F(ClientAuth, BasicAndTokenHeaderLines) {
  struct TCase {
    const char* Name;
    bool Enabled, Basic, Token;
    std::vector<std::string> Lines;
  };
  const std::vector<TCase> cases = {
      {"basic", true, true, false, {"Authorization: Basic YWxpY2U6d29uOmRlcmxhbmQ="}},
      {"token", true, false, true, {"Authorization: Bearer test-key-not-a-real-key"}},
      {"both",
       true,
       true,
       true,
       {"Authorization: Basic YWxpY2U6d29uOmRlcmxhbmQ=",
        "Authorization: Bearer test-key-not-a-real-key"}},
      {"disabled", false, true, true, {}},
  };
  for (const auto& c : cases) {
    FLog.Clear();
    const std::string path = std::string("/headers?case=") + c.Name;
    TwpkWebSocketClient client;
    Record(client);
    client.SetURL(URL(path));
    client.Authentication().SetEnabled(c.Enabled);
    client.Authentication().URL().SetEnabled(false);
    client.Authentication().Basic().SetEnabled(c.Basic);
    client.Authentication().Token().SetEnabled(c.Token);
    client.Authentication().SetUser("alice");
    client.Authentication().SetPassword("won:derland");
    client.Authentication().Token().SetAuthToken("test-key-not-a-real-key");
    client.SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return !FirstMessage().empty(); })) << c.Name << "\n" << FLog.Text();
    EXPECT_EQ(AuthorizationLines(), c.Lines) << c.Name;
    if (c.Basic && c.Enabled) {  // the peer decodes the Basic credentials
      EXPECT_TRUE(FPeer->WaitForOutput("BASIC " + path + " alice:won:derland", kWait)) << c.Name;
    }
    client.SetActive(false);
  }
}

TEST_F(ClientAuth, TokenThatWouldSplitTheRequestFailsBeforeConnecting) {
  TwpkWebSocketClient client;
  Record(client);
  client.SetURL(URL("/headers?case=split"));
  client.Authentication().SetEnabled(true);
  client.Authentication().Token().SetEnabled(true);
  client.Authentication().Token().SetAuthToken("tok\r\nX-Evil: 1");
  client.SetActive(true);
  EXPECT_EQ(client.Connection(), nullptr);
  ASSERT_EQ(FLog.Count(), 1u) << FLog.Text();
  EXPECT_EQ(FLog.Lines()[0].rfind("exception (no connection) Token authentication:", 0), 0u)
      << FLog.Text();
  EXPECT_EQ(FLog.Text().find("X-Evil"), std::string::npos) << "the secret was echoed";
}

// ---- token providers ----

// Delivers its token (or error) from a thread of its own once released.
class TFakeProvider : public TwpkWSAuthTokenProvider {
public:
  ~TFakeProvider() override { Join(); }
  void Start() override {
    ++FStarts;
    Join();
    FThread = std::thread([this] {
      std::unique_lock<std::mutex> lock(FLock);
      FCond.wait(lock, [this] { return FReleased; });
      FReleased = false;
      lock.unlock();
      if (!FError.empty()) {
        if (OnAuthTokenError) OnAuthTokenError(this, FError, FDescription, "");
      } else if (OnAuthToken) {
        OnAuthToken(this, FTokenType, FToken, "");
      }
    });
  }
  void Stop() override { ++FStops; }
  // Lets the started provider deliver, and waits until it has.
  void Deliver() {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FReleased = true;
    }
    FCond.notify_all();
    Join();
  }
  void Join() {
    if (FThread.joinable()) FThread.join();
  }

  std::string FTokenType = "Bearer", FToken, FError, FDescription;
  int FStarts = 0, FStops = 0;

private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FReleased = false;
  std::thread FThread;
};

TEST_F(ClientAuth, ProviderTokenConnectsInTwoPhases) {
  TFakeProvider provider;
  provider.FTokenType = "MAC";
  provider.FToken = "test-token-from-provider";
  TwpkWebSocketClient client;
  Record(client);
  client.SetURL(URL("/headers?case=provider"));
  client.Authentication().SetEnabled(true);
  client.Authentication().Token().SetEnabled(true);
  client.Authentication().Token().SetOAuth(&provider);
  client.SetActive(true);
  EXPECT_EQ(provider.FStarts, 1);
  EXPECT_FALSE(client.Active()) << "connected before the token came";
  EXPECT_EQ(FLog.Count(), 0u) << FLog.Text();

  provider.Deliver();  // the connect runs on the provider's thread
  ASSERT_TRUE(WaitForLine("connect")) << FLog.Text();
  EXPECT_TRUE(client.Active());
  ASSERT_TRUE(WaitFor([&] { return !FirstMessage().empty(); })) << FLog.Text();
  EXPECT_EQ(AuthorizationLines(),
            std::vector<std::string>{"Authorization: MAC test-token-from-provider"});
  EXPECT_EQ(client.Authentication().Token().AuthName(), "MAC");

  client.SetActive(false);
  EXPECT_EQ(provider.FStops, 1);  // OAuth providers are stopped
}

TEST_F(ClientAuth, ProviderFailuresAreReportedWithoutConnecting) {
  struct TCase {
    const char* Name;
    bool JWT;
    std::string Token, Error, Description, Expected;
  };
  const std::vector<TCase> cases = {
      {"empty token", false, "", "", "", "OAuth Error Token is empty"},
      {"error", false, "", "invalid_grant", "The grant expired  ",
       "invalid_grant The grant expired"},
      {"JWT error", true, "", " jwt_error", "", "jwt_error"},
      {"token with CR LF", true, "tok\r\nX-Evil: 1", "", "",
       "OAuth Error Token contains control characters"},
  };
  for (const auto& c : cases) {
    FLog.Clear();
    TFakeProvider provider;
    provider.FToken = c.Token;
    provider.FError = c.Error;
    provider.FDescription = c.Description;
    TwpkWebSocketClient client;
    Record(client);
    client.SetURL(URL("/headers?case=failure"));
    client.Authentication().SetEnabled(true);
    client.Authentication().Token().SetEnabled(true);
    if (c.JWT)
      client.Authentication().Token().SetJWT(&provider);
    else
      client.Authentication().Token().SetOAuth(&provider);
    client.SetActive(true);
    provider.Deliver();
    EXPECT_EQ(FLog.Lines(), std::vector<std::string>{"exception (no connection) " + c.Expected})
        << c.Name;
    EXPECT_FALSE(client.Active()) << c.Name;
    EXPECT_EQ(client.Connection(), nullptr) << c.Name;
  }
}

TEST_F(ClientAuth, TokenAfterDeactivationDoesNotConnect) {
  TFakeProvider provider;
  provider.FToken = "test-token-late";
  TwpkWebSocketClient client;
  Record(client);
  client.SetURL(URL("/headers?case=late"));
  client.Authentication().SetEnabled(true);
  client.Authentication().Token().SetEnabled(true);
  client.Authentication().Token().SetOAuth(&provider);
  client.SetActive(true);
  client.SetActive(false);
  EXPECT_EQ(provider.FStops, 1) << "the waiting provider was not stopped";
  provider.Deliver();  // the token comes anyway
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(client.Connection(), nullptr);
  EXPECT_EQ(FLog.Count(), 0u) << FLog.Text();
}

// ---- load balancer ----

TEST_F(ClientAuth, BalancerAnswerChoosesTheServer) {
  TwpkWebSocketClient client;
  Record(client);
  client.SetURL("ws://127.0.0.1:" + std::to_string(test::UnusedPort()) + "/echo?case=balanced");
  client.LoadBalancer().SetEnabled(true);
  client.LoadBalancer().SetHost("127.0.0.1");
  client.LoadBalancer().SetPort(FPeer->Port());
  client.SetActive(true);
  ASSERT_TRUE(WaitForLine("connect")) << FLog.Text();
  EXPECT_EQ(client.Port(), FPeer->Port());
  EXPECT_TRUE(FPeer->WaitForOutput(
      "REQUEST /ikx@hl@fqgbhs@cgj@ynjbokz Mozilla/5.0 (Vexlo 2025.5.0)", kWait));
  EXPECT_TRUE(FPeer->WaitForOutput("REQUEST /echo?case=balanced ", kWait));
  client.SetActive(false);
}

TEST_F(ClientAuth, FailingBalancerFallsBackToTheServerList) {
  struct TCase {
    const char* Name;
    std::vector<std::string> BalancerArgs;  // empty: nobody listens
    const char* Error;                      // start of the OnLoadBalancerError text; "": none
  };
  const std::vector<TCase> cases = {
      {"not listening", {}, "Socket Error"},
      {"garbage", {"--balancer", "not json at all"}, "Load balancer answer not usable: "},
      {"status", {"--balancer", "status:500"}, "HTTP/1.1 500 Internal Server Error"},
      {"unusable port", {"--balancer", R"({"host": "127.0.0.1", "port": 0})"},
       "Load balancer answer not usable: \"port\""},
      {"empty answer", {"--balancer", ""}, ""},
  };
  for (const auto& c : cases) {
    FLog.Clear();
    test::TPeer balancer;
    int32_t balancerPort = test::UnusedPort();
    if (!c.BalancerArgs.empty()) {
      ASSERT_TRUE(balancer.Start(false, c.BalancerArgs)) << c.Name;
      balancerPort = balancer.Port();
    }
    TwpkWebSocketClient client;
    Record(client);
    client.SetURL("ws://127.0.0.1:" + std::to_string(test::UnusedPort()) + "/echo?case=fallback");
    client.LoadBalancer().SetEnabled(true);
    client.LoadBalancer().SetHost("127.0.0.1");
    client.LoadBalancer().SetPort(balancerPort);
    client.LoadBalancer().Servers().Add("ws://127.0.0.1:" + std::to_string(FPeer->Port()));
    client.SetActive(true);
    ASSERT_TRUE(WaitForLine("connect")) << c.Name << "\n" << FLog.Text();
    EXPECT_EQ(client.Port(), FPeer->Port()) << c.Name;
    const std::vector<std::string> lines = FLog.Lines();
    if (*c.Error) {
      ASSERT_EQ(lines.size(), 2u) << c.Name << "\n" << FLog.Text();
      EXPECT_EQ(lines[0].rfind(std::string("balancer error ") + c.Error, 0), 0u)
          << c.Name << "\n" << FLog.Text();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{"connect"}) << c.Name;
    }
    client.SetActive(false);
    balancer.Stop();
  }
}

TEST_F(ClientAuth, BalancerErrorOfAThreadedConnectComesOnTheMainThread) {
  TwpkWebSocketClient client;
  Record(client);
  client.SetNotifyEvents(neAsynchronous);
  client.OnLoadBalancerError = [this](TwpkWSClient*, const std::string&) {
    FLog.Add(wpkIsMainThread() ? "balancer error on the main thread" : "balancer error elsewhere");
  };
  client.SetURL(URL("/echo?case=threaded"));
  client.LoadBalancer().SetEnabled(true);
  client.LoadBalancer().SetHost("127.0.0.1");
  client.LoadBalancer().SetPort(test::UnusedPort());
  client.Start();  // the connect runs on a thread of its own
  ASSERT_TRUE(WaitForLine("connect")) << FLog.Text();
  EXPECT_EQ(FLog.Lines(),
            (std::vector<std::string>{"balancer error on the main thread", "connect"}));
  client.SetActive(false);
}

}  // namespace
}  // namespace wpk
