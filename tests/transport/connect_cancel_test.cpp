// The connect time and cancelling a connect, for each place a connect can
// hang: the name look-up (a look-up that blocks, put in by the test), the
// TCP connect (a listener on 127.0.0.1 whose accept queue is full), and the
// TLS handshake (a peer that accepts TCP and never answers).  Each stall is
// ended once by ConnectTimeout and once by Abort from another thread.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "transport/io_handler_stack.h"
#include "transport/tcp_client.h"
#include "transport/tls_openssl.h"

using namespace wpk;
using wpkloop::TEvent;

namespace {

constexpr int kBound = 5000;  // bound of every wait for an event

enum TPhase { phLookup, phTCP, phTLS };

const char* PhaseName(TPhase aPhase) {
  switch (aPhase) {
    case phLookup: return "name look-up";
    case phTCP: return "TCP connect";
    default: return "TLS handshake";
  }
}

// A connect that hangs in one phase, with the event that tells it got there.
class TStall {
public:
  explicit TStall(TPhase aPhase) : FPhase(aPhase) {
    switch (aPhase) {
      case phLookup: {
        // The look-up runs on a helper thread that may outlive the test's
        // client: it keeps the events alive itself.
        auto release = FRelease;
        auto reached = FReached;
        FLookup = [release, reached](const std::string&, int) {
          reached->Set();
          release->WaitFor(60000);
          return std::string("127.0.0.1");
        };
        FListener = wpkloop::ListenLoopback();
        break;
      }
      case phTCP: {
        // Backlog 0: one finished handshake fills the accept queue; later
        // SYNs are dropped and the connect stays pending.
        FListener = wpkloop::ListenLoopback(AF_INET, 0);
        for (int i = 0; i < 3; ++i) {
          const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(wpkloop::LocalPortOf(FListener));
          ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
          FFillers.push_back(s);
        }
        break;
      }
      case phTLS: {
        auto reached = FReached;
        FServer = std::make_unique<wpkloop::TTestServer>([reached, this](int aFd) {
          // The client hello comes; nothing is ever answered.
          if (!wpkloop::ReadExactly(aFd, 1, kBound).empty()) reached->Set();
          FServer->Stop.WaitFor(60000);
        });
        break;
      }
    }
  }
  ~TStall() {
    FRelease->Set();
    if (FServer) FServer->Stop.Set();
    FServer.reset();
    for (int s : FFillers) ::close(s);
    if (FListener >= 0) ::close(FListener);
  }

  // A client set up to hang in the phase (its handler exists already, so an
  // abort can reach it at any time).
  std::unique_ptr<TIdTCPClient> Client() {
    auto client = std::make_unique<TIdTCPClient>();
    if (FPhase == phTLS) {
      auto tls = std::make_unique<TwpkIOHandlerSSLOpenSSL>();
      tls->ApplyTLSOptions(TwpkWSTLS_Options());
      client->SetIOHandler(std::move(tls));
    } else {
      auto plain = std::make_unique<TIdIOHandlerStack>();
      if (FLookup) plain->SetLookup(FLookup);
      client->SetIOHandler(std::move(plain));
    }
    client->SetHost(FPhase == phLookup ? "stalled.test" : "127.0.0.1");
    client->SetPort(FServer ? FServer->Port() : wpkloop::LocalPortOf(FListener));
    if (FPhase == phTCP)
      client->OnStatusCode = [reached = FReached](TIdStatus aStatus, const std::string&) {
        if (aStatus == hsConnecting) reached->Set();
      };
    return client;
  }
  // The connect has got to the phase (for the TCP connect: has started it).
  bool Reached() { return FReached->WaitFor(kBound); }
  // Whether the TCP connect really hangs here (the kernel may complete it).
  bool Valid() const { return FListener >= 0 || FServer; }

private:
  TPhase FPhase;
  std::shared_ptr<TEvent> FRelease = std::make_shared<TEvent>();
  std::shared_ptr<TEvent> FReached = std::make_shared<TEvent>();
  TIdLookup FLookup;
  int FListener = -1;
  std::vector<int> FFillers;
  std::unique_ptr<wpkloop::TTestServer> FServer;
};

// What Connect raised: "<kind> <text>", or "connected".
std::string Outcome(TIdTCPClient& aClient) {
  try {
    aClient.Connect();
  } catch (const EIdConnectAborted& E) {
    return std::string("aborted ") + E.what();
  } catch (const EIdConnectTimeout& E) {
    return std::string("timed out ") + E.what();
  } catch (const std::exception& E) {
    return std::string("other ") + E.what();
  }
  return "connected";
}

}  // namespace

TEST(ConnectLimits, ConnectTimeoutCoversEveryPhase) {
  for (const TPhase phase : {phLookup, phTCP, phTLS}) {
    SCOPED_TRACE(PhaseName(phase));
    TStall stall(phase);
    ASSERT_TRUE(stall.Valid());
    auto client = stall.Client();
    client->SetConnectTimeout(300);
    client->SetReadTimeout(60000);  // not the limit that ends the TLS wait
    auto result = std::async(std::launch::async, [&] { return Outcome(*client); });
    ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kBound)), std::future_status::ready)
        << "the connect time did not end the connect";
    const std::string outcome = result.get();
    if (phase == phTCP && outcome == "connected")
      GTEST_SKIP() << "the kernel completed the handshake despite a full accept queue";
    EXPECT_EQ(outcome, "timed out Connect timed out.");
    EXPECT_FALSE(client->Connected());
  }
}

TEST(ConnectLimits, AbortEndsEveryPhaseAndIsThenWithdrawn) {
  for (const TPhase phase : {phLookup, phTCP, phTLS}) {
    SCOPED_TRACE(PhaseName(phase));
    TStall stall(phase);
    ASSERT_TRUE(stall.Valid());
    auto client = stall.Client();
    client->SetConnectTimeout(0);  // no limit: only the abort ends it
    auto result = std::async(std::launch::async, [&] { return Outcome(*client); });
    ASSERT_TRUE(stall.Reached()) << "the connect did not get to the phase";
    client->Abort();
    ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kBound)), std::future_status::ready)
        << "the abort did not end the connect";
    const std::string outcome = result.get();
    if (phase == phTCP && outcome == "connected")
      GTEST_SKIP() << "the kernel completed the handshake despite a full accept queue";
    EXPECT_EQ(outcome, "aborted Connect cancelled.");
    EXPECT_FALSE(client->Connected());
    ASSERT_NE(client->IOHandler(), nullptr);
    EXPECT_FALSE(client->IOHandler()->Aborted()) << "the request outlived its connect";
  }
}

TEST(ConnectLimits, AbortBeforeConnectFailsItAtOnceThenConnectsAgain) {
  TEvent stop;
  wpkloop::TTestServer server([&stop](int aFd) { wpkloop::EchoUntilClosed(aFd, stop); });
  ASSERT_TRUE(server.Valid());
  TIdTCPClient client;
  client.SetIOHandler(std::make_unique<TIdIOHandlerStack>());
  client.SetHost("127.0.0.1");
  client.SetPort(server.Port());
  client.Abort();
  EXPECT_EQ(Outcome(client), "aborted Connect cancelled.");
  EXPECT_EQ(Outcome(client), "connected");
  EXPECT_TRUE(client.Connected());
  client.Disconnect();
  stop.Set();
}

TEST(ConnectLimits, LookupResultsAndFailures) {
  TEvent stop;
  wpkloop::TTestServer server([&stop](int aFd) { wpkloop::EchoUntilClosed(aFd, stop); });
  ASSERT_TRUE(server.Valid());
  const struct {
    const char* Name;
    TIdLookup Lookup;
    std::string Expected;
  } cases[] = {
      {"found", [](const std::string&, int) { return std::string("127.0.0.1"); }, "connected"},
      {"not found", [](const std::string&, int) { return std::string(); },
       "other Socket Error # 11001\r\nHost not found."},
      {"not an address", [](const std::string&, int) { return std::string("nonsense"); },
       "other Socket Error # 11001\r\nHost not found."},
      {"raises", [](const std::string&, int) -> std::string { throw std::runtime_error("x"); },
       "other Socket Error # 11001\r\nHost not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TIdTCPClient client;
    auto handler = std::make_unique<TIdIOHandlerStack>();
    handler->SetLookup(c.Lookup);
    client.SetIOHandler(std::move(handler));
    client.SetHost("some.name.test");
    client.SetPort(server.Port());
    EXPECT_EQ(Outcome(client), c.Expected);
    client.Disconnect();
  }
  stop.Set();
}

// ---- reads bounded by a deadline ----

namespace {

// A handler over one end of a socket pair; the test writes to the other.
struct TPair {
  TPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    Handler.OpenHandle(fds[0]);
    Peer = fds[1];
  }
  ~TPair() {
    Handler.Close();
    if (Peer >= 0) ::close(Peer);
  }
  TIdIOHandlerStack Handler;
  int Peer = -1;
};

std::chrono::steady_clock::time_point In(int aMs) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
}

}  // namespace

TEST(DeadlineReads, LineBeforeADeadlineEvenWhenBytesTrickle) {
  TPair pair;
  ASSERT_GE(pair.Peer, 0);
  wpkloop::SendAllBytes(pair.Peer, "first\r\nsec");
  EXPECT_EQ(pair.Handler.ReadLnBefore(In(1000)), "first");

  // One byte every 20 ms, never a line end: the deadline ends the read.
  TEvent stop;
  std::thread drip([&] {
    while (!stop.WaitFor(20)) wpkloop::SendAllBytes(pair.Peer, "x");
  });
  auto result = std::async(std::launch::async, [&] {
    try {
      pair.Handler.ReadLnBefore(In(300));
    } catch (const EIdReadTimeout& E) {
      return std::string(E.what());
    }
    return std::string("(a line)");
  });
  const bool ready = result.wait_for(std::chrono::milliseconds(kBound)) == std::future_status::ready;
  stop.Set();
  drip.join();
  ASSERT_TRUE(ready) << "the trickle kept the read going";
  EXPECT_EQ(result.get(), "Read timed out.");
}

TEST(DeadlineReads, AvailableBytesUpToALimitACompletionOrTheClose) {
  {
    SCOPED_TRACE("the limit");
    TPair pair;
    wpkloop::SendAllBytes(pair.Peer, "0123456789");
    EXPECT_EQ(pair.Handler.ReadAvailableBefore(4, In(kBound)), "0123");
    EXPECT_EQ(pair.Handler.InputBuffer().Size(), 6u);  // the rest stays
  }
  {
    SCOPED_TRACE("complete by the caller's test");
    TPair pair;
    wpkloop::SendAllBytes(pair.Peer, "abc;");
    const std::string got = pair.Handler.ReadAvailableBefore(
        1000, In(kBound), [](const uint8_t* aData, size_t aSize) {
          return aSize > 0 && aData[aSize - 1] == ';';
        });
    EXPECT_EQ(got, "abc;");
  }
  {
    SCOPED_TRACE("the peer's close");
    TPair pair;
    wpkloop::SendAllBytes(pair.Peer, "all of it");
    ::shutdown(pair.Peer, SHUT_WR);
    EXPECT_EQ(pair.Handler.ReadAvailableBefore(1000, In(kBound)), "all of it");
  }
  {
    SCOPED_TRACE("the deadline");
    TPair pair;
    wpkloop::SendAllBytes(pair.Peer, "part");
    EXPECT_EQ(pair.Handler.ReadAvailableBefore(1000, In(100)), "part");
  }
}
