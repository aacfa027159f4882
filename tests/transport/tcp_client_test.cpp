// The TCP client over real loopback sockets: connecting (addresses, binds,
// errors, time-out), status texts, socket options, and the reading thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "support/loopback.h"
#include "transport/io_handler_stack.h"
#include "transport/socket_errors.h"
#include "transport/tcp_client.h"

using namespace wpk;
using wpkloop::TEvent;
using wpkloop::TTestServer;

namespace {

using TClock = std::chrono::steady_clock;

// Whole milliseconds since aStart on the steady clock, truncated toward zero. Timing bounds use it
// so that wall-clock adjustments cannot distort them.
int64_t MsSince(TClock::time_point aStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - aStart).count();
}

// Copies the bytes into a std::string so that received buffers compare directly with literals and
// print readably when an expectation fails.
std::string S(const TBytes& b) { return std::string(b.begin(), b.end()); }

// Thread-safe event log.
class TLog {
public:
  // Appends under the mutex because reading-thread callbacks and the test thread may log at the
  // same time.
  void Add(const std::string& aLine) {
    std::lock_guard<std::mutex> g(FMutex);
    FLines.push_back(aLine);
  }
  // Returns a copy taken under the lock, so the caller can iterate it while the reading thread
  // keeps adding lines.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(FMutex);
    return FLines;
  }

private:
  std::mutex FMutex;
  std::vector<std::string> FLines;
};

// Reads an int-valued socket option. v starts at -1, so a failed getsockopt shows up as -1 instead
// of a plausible 0 or 1.
int IntOption(int aFd, int aLevel, int aOption) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(aFd, aLevel, aOption, &v, &len);
  return v;
}

// Downcasts the client's handler to the stack handler to reach Handle and the keep-alive and
// write-timeout setters. Yields nullptr when there is no handler or it is of another type.
TIdIOHandlerStack* Socket(TIdTCPClient& aClient) {
  return dynamic_cast<TIdIOHandlerStack*>(aClient.IOHandler());
}

}  // namespace

// ------------------------------------------------------------ connecting

TEST(TCPClient, ConnectWriteReadEchoWithStatusAndEvents) {
  // stop lets the echo loop end once the test is done with the connection.
  TEvent stop;
  TTestServer server([&stop](int fd) { wpkloop::EchoUntilClosed(fd, stop); });
  ASSERT_TRUE(server.Valid());
  TIdTCPClient client;
  std::vector<std::string> statuses;
  int connected = 0, disconnected = 0;
  client.OnStatus = [&](const std::string& s) { statuses.push_back(s); };
  client.OnConnected = [&] { ++connected; };
  client.OnDisconnected = [&] { ++disconnected; };
  client.SetHost("127.0.0.1");
  client.SetPort(server.Port());
  client.SetReadTimeout(5000);
  client.Connect();
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(client.IOHandler()->PeerIP(), "127.0.0.1");
  EXPECT_EQ(client.IOHandler()->PeerPort(), server.Port());
  EXPECT_EQ(client.IOHandler()->LocalIP(), "127.0.0.1");
  EXPECT_GT(client.IOHandler()->LocalPort(), 0);

  // A payload far larger than "hello" checks that it comes back whole and in order behind the
  // short write.
  const std::string big(100000, 'z');
  client.IOHandler()->Write(std::string("hello"));
  client.IOHandler()->Write(big);
  TBytes got;
  // The echo returns bytes in write order, so the first 5 read must be "hello" and big follows.
  client.IOHandler()->ReadBytes(got, 5);
  EXPECT_EQ(S(got), "hello");
  client.IOHandler()->ReadBytes(got, static_cast<int32_t>(big.size()), false);
  EXPECT_EQ(S(got), big);

  client.Disconnect();
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(statuses, (std::vector<std::string>{"Connecting to 127.0.0.1.", "Connected.",
                                                "Disconnecting.", "Disconnected."}));
  // Disconnect on a closed client must not fire OnDisconnected a second time.
  client.Disconnect();  // closed already: nothing more
  EXPECT_EQ(disconnected, 1);
  // Both the server's own stop and the echo loop's stop are set so the server thread can finish.
  server.Stop.Set();
  stop.Set();
}

TEST(TCPClient, HostNameIsResolvedAndAnnounced) {
  // The handler does nothing; only the name look-up and the status sequence are under test.
  TTestServer server([](int) {});
  TIdTCPClient client;
  std::vector<std::string> statuses;
  client.OnStatus = [&](const std::string& s) { statuses.push_back(s); };
  client.SetHost("localhost");
  client.SetPort(server.Port());
  client.Connect();
  client.Disconnect();
  // Asserted before indexing, so a short log fails the test instead of reading out of range.
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses[0], "Resolving hostname localhost.");
  // The name is resolved for IPv4, the default family (see the ::1 literal test), so the announced
  // address is 127.0.0.1.
  EXPECT_EQ(statuses[1], "Connecting to 127.0.0.1.");
  EXPECT_EQ(statuses[2], "Connected.");
}

TEST(TCPClient, HostPortAndAlreadyConnectedChecks) {
  TIdTCPClient client;
  // Host is checked before port: with neither set, the host error is the one thrown.
  try {
    client.Connect();
    FAIL();
  } catch (const EIdHostRequired& E) {
    EXPECT_STREQ(E.what(), "A Host is required");
  }
  client.SetHost("127.0.0.1");
  try {
    client.Connect();
    FAIL();
  } catch (const EIdPortRequired& E) {
    EXPECT_STREQ(E.what(), "A Port is required");
  }
  TEvent hold;
  // The server keeps the accepted socket open until hold is set, so the client is still connected
  // when the second Connect is tried.
  TTestServer server([&hold](int) { hold.WaitFor(10000); });  // keeps the connection open
  client.SetPort(server.Port());
  client.Connect();
  try {
    client.Connect();
    FAIL();
  } catch (const EIdAlreadyConnected& E) {
    EXPECT_STREQ(E.what(), "Already connected.");
  }
  // The rejected second Connect leaves the existing connection untouched.
  EXPECT_TRUE(client.Connected());
  client.Disconnect();
  hold.Set();
}

TEST(TCPClient, RefusedConnectionGivesSocketError10061AndLeavesClientClosed) {
  TIdTCPClient client;
  client.SetHost("127.0.0.1");
  // Nothing listens on this port, so the connect is refused.
  client.SetPort(wpkloop::UnusedPort());
  try {
    client.Connect();
    FAIL();
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.LastError(), 10061);
    EXPECT_STREQ(E.what(), "Socket Error # 10061\r\nConnection refused.");
  }
  EXPECT_FALSE(client.Connected());
  // With no handler assigned beforehand, a failed Connect leaves IOHandler null.
  EXPECT_EQ(client.IOHandler(), nullptr);  // the handler made by Connect is released

  // An assigned handler is kept, closed.
  client.SetIOHandler(std::make_unique<TIdIOHandlerStack>());
  // A handler set by the caller survives the failure but is closed: Opened is false and its handle
  // is back to -1.
  EXPECT_THROW(client.Connect(), EIdSocketError);
  ASSERT_NE(client.IOHandler(), nullptr);
  EXPECT_FALSE(client.IOHandler()->Opened());
  EXPECT_EQ(Socket(client)->Handle(), -1);
}

TEST(TCPClient, UnresolvableNameGivesHostNotFound) {
  TIdTCPClient client;
  std::vector<std::string> statuses;
  client.OnStatus = [&](const std::string& s) { statuses.push_back(s); };
  // The .invalid top-level domain is reserved and never resolves, so the look-up fails the same
  // way on every machine.
  client.SetHost("no-such-host.invalid");
  client.SetPort(80);
  try {
    client.Connect();
    FAIL();
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.LastError(), 11001);
    EXPECT_STREQ(E.what(), "Socket Error # 11001\r\nHost not found.");
  }
  // Only the resolving status appears; "Connecting to" never does because no address was found.
  EXPECT_EQ(statuses, std::vector<std::string>{"Resolving hostname no-such-host.invalid."});
}

TEST(TCPClient, AddressLiteralOfTheOtherFamilyIsNotUsed) {
  TIdTCPClient client;
  client.SetHost("::1");  // IPv4 requested: not a literal of that family
  client.SetPort(80);
  try {
    client.Connect();
    FAIL();
  } catch (const EIdSocketError& E) {
    // The same code as an unresolvable name: with IPv4 selected, an IPv6 literal is treated as not
    // found instead of being connected to.
    EXPECT_EQ(E.LastError(), 11001);
  }
}

TEST(TCPClient, IPv6Loopback) {
  // The test skips instead of failing where the machine has no ::1.
  if (!wpkloop::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  // The bare and the bracketed literal must both connect and be announced as plain ::1.
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    TEvent stop;
    // The server listens on the IPv6 family, matching SetIPVersion(Id_IPv6) below.
    TTestServer server([&stop](int fd) { wpkloop::EchoUntilClosed(fd, stop); }, AF_INET6);
    ASSERT_TRUE(server.Valid());
    TIdTCPClient client;
    std::vector<std::string> statuses;
    client.OnStatus = [&](const std::string& s) { statuses.push_back(s); };
    client.SetIPVersion(Id_IPv6);
    client.SetHost(host);
    client.SetPort(server.Port());
    client.SetReadTimeout(5000);
    client.Connect();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses[0], "Connecting to ::1.");  // a literal: no look-up
    EXPECT_EQ(client.IOHandler()->PeerIP(), "::1");
    client.IOHandler()->Write(std::string("v6"));
    TBytes got;
    client.IOHandler()->ReadBytes(got, 2);
    EXPECT_EQ(S(got), "v6");
    client.Disconnect();
    stop.Set();
  }
}

namespace {

// Closes the accepted connection with a reset once aGo is set.
void ResetWhen(int aFd, TEvent& aGo) {
  // Waits up to 10 s for the test's signal before preparing the reset.
  aGo.WaitFor(10000);
  // SO_LINGER on with a zero linger time makes a later close of this socket send a reset instead
  // of an orderly shutdown.
  linger l{1, 0};
  setsockopt(aFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

TEST(TCPClient, ResetByPeerRaises10054WhileReadingAndMeansNotConnectedWhenAsked) {
  {
    TEvent go;
    TTestServer server([&go](int fd) { ResetWhen(fd, go); });
    TIdTCPClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(server.Port());
    client.SetReadTimeout(5000);
    client.Connect();
    // Triggers the reset while the client is about to block in its read.
    go.Set();
    TBytes got;
    try {
      // The read must fail with the reset error. Afterwards the handler is closed, so Opened and
      // Connected both report false.
      client.IOHandler()->ReadBytes(got, 1);
      FAIL() << "no error";
    } catch (const EIdSocketError& E) {
      EXPECT_EQ(E.LastError(), 10054);
      EXPECT_STREQ(E.what(), "Socket Error # 10054\r\nConnection reset by peer.");
    }
    EXPECT_FALSE(client.IOHandler()->Opened());
    EXPECT_FALSE(client.Connected());
  }
  {
    TEvent go;
    TTestServer server([&go](int fd) { ResetWhen(fd, go); });
    TIdTCPClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(server.Port());
    client.Connect();
    go.Set();
    // Waits until the server handler has returned, so the reset has been issued before polling
    // starts.
    ASSERT_TRUE(server.WaitDone(5000));
    bool connected = true;
    // Polls up to 100 times. Each pass lets CheckForDataOnSource wait up to 20 ms so the reset
    // gets read. Connected must never throw, only turn false once the reset is seen.
    for (int i = 0; i < 100 && connected; ++i) {
      EXPECT_NO_THROW(connected = client.Connected());
      if (connected) client.IOHandler()->CheckForDataOnSource(20);
    }
    EXPECT_FALSE(connected);
  }
}

// --------------------------------------------------------------- binding

TEST(TCPClient, InvalidPortRange) {
  TIdTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(wpkloop::UnusedPort());
  // Min above max is rejected with both numbers in the message, and the client stays unconnected.
  client.SetBoundPortMin(5000);
  client.SetBoundPortMax(4000);
  try {
    client.Connect();
    FAIL();
  } catch (const EIdInvalidPortRange& E) {
    EXPECT_STREQ(E.what(), "Invalid Port Range (5000 - 4000)");
  }
  EXPECT_FALSE(client.Connected());
}

namespace {

// Two consecutive free loopback ports, or 0.
uint16_t FreePortPair() {
  // Binds an ephemeral loopback port p, then tries p+1. Both sockets are closed before returning,
  // so the pair is only likely free, not reserved. Port 65535 has no successor, so that case
  // retries; 50 attempts at most.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int a = wpkloop::BindLoopback();
    const uint16_t p = wpkloop::LocalPortOf(a);
    const int b = p < 65535 ? wpkloop::BindLoopback(AF_INET, p + 1) : -1;
    ::close(a);
    if (b >= 0) {
      ::close(b);
      return p;
    }
  }
  // 0 reports failure, and callers assert against it.
  return 0;
}

}  // namespace

TEST(TCPClient, PortRangeIsScannedFromTheTopAndAFullRangeFails) {
  TTestServer server([](int) {});
  const uint16_t low = FreePortPair();
  ASSERT_NE(low, 0);
  TIdTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(server.Port());
  client.SetBoundPortMin(low);
  client.SetBoundPortMax(low + 1);
  client.Connect();
  // With both ports free the client ends up on low+1, the top of the range, so the scan starts
  // from the maximum.
  EXPECT_EQ(client.IOHandler()->LocalPort(), low + 1);
  client.Disconnect();

  // Both ports of a range taken (a fresh range: the used port lingers in
  // TIME_WAIT).
  const uint16_t taken = FreePortPair();
  ASSERT_NE(taken, 0);
  // Holding both ports of the fresh range makes every bind attempt inside it fail.
  const int a = wpkloop::BindLoopback(AF_INET, taken);
  const int b = wpkloop::BindLoopback(AF_INET, taken + 1);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  client.SetBoundPortMin(taken);
  client.SetBoundPortMax(taken + 1);
  try {
    client.Connect();
    FAIL();
  } catch (const EIdCanNotBindPortInRange& E) {
    EXPECT_EQ(std::string(E.what()), "Can not bind in port range (" + std::to_string(taken) + " - " +
                                         std::to_string(taken + 1) + ")");
  }
  ::close(a);
  ::close(b);
}

TEST(TCPClient, BoundIPAndPortAreUsedAndATakenPortFails) {
  TTestServer server([](int) {});
  // A port with nothing bound, for the client to bind as its local port.
  const uint16_t port = wpkloop::UnusedPort();
  TIdTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(server.Port());
  client.SetBoundIP("127.0.0.1");
  client.SetBoundPort(port);
  client.Connect();
  EXPECT_EQ(client.IOHandler()->LocalPort(), port);
  EXPECT_EQ(client.IOHandler()->LocalIP(), "127.0.0.1");
  client.Disconnect();

  // holder keeps a port bound, so binding that exact port fails. A single bound port gives
  // EIdCouldNotBindSocket, whereas an exhausted range gives EIdCanNotBindPortInRange.
  const int holder = wpkloop::BindLoopback();
  ASSERT_GE(holder, 0);
  client.SetBoundPort(wpkloop::LocalPortOf(holder));
  try {
    client.Connect();
    FAIL();
  } catch (const EIdCouldNotBindSocket& E) {
    EXPECT_STREQ(E.what(), "Could not bind socket.");
  }
  ::close(holder);
}

// ------------------------------------------------------- socket options

TEST(TCPClient, SocketOptionsFollowTheSettings) {
  TTestServer server([](int) {});
  TIdTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(server.Port());
  // Nagle off must set TCP_NODELAY, rsTrue must set SO_REUSEADDR, and linger state 0 must give
  // SO_LINGER on with zero time; all are checked after Connect.
  client.SetUseNagle(false);
  client.SetReuseSocket(rsTrue);
  client.SetLingerState(0);
  client.Connect();
  const int fd = Socket(client)->Handle();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  linger l{};
  socklen_t len = sizeof l;
  getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 0);

  // Times are given in milliseconds and the kernel options hold seconds: 7200000 ms becomes 7200 s
  // idle and 1000 ms becomes a 1 s interval.
  Socket(client)->SetKeepAlive(true, 7200000, 1000);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 7200);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 1);
  Socket(client)->SetKeepAlive(true, 1500, 2001);  // whole seconds, rounded up
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 2);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 3);
  // Disabling keep-alive clears SO_KEEPALIVE on the same descriptor.
  Socket(client)->SetKeepAlive(false, 0, 0);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);

  // 1500 ms splits into 1 s plus 500000 µs in the SO_SNDTIMEO timeval.
  Socket(client)->SetWriteTimeout(1500);
  timeval tv{};
  len = sizeof tv;
  getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);
  client.Disconnect();

  TIdTCPClient plain;  // defaults: Nagle on, no reuse
  plain.SetHost("127.0.0.1");
  TTestServer second([](int) {});
  plain.SetPort(second.Port());
  plain.Connect();
  EXPECT_EQ(IntOption(Socket(plain)->Handle(), IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(IntOption(Socket(plain)->Handle(), SOL_SOCKET, SO_REUSEADDR), 0);
}

// --------------------------------------------------------- connect time-out

TEST(TCPClient, ConnectTimeoutAgainstAFullAcceptQueueThenReusable) {
  // Backlog 0: one finished handshake fills the accept queue and later SYNs
  // are dropped, so further connects stay pending.
  const int listener = wpkloop::ListenLoopback(AF_INET, 0);
  ASSERT_GE(listener, 0);
  const uint16_t port = wpkloop::LocalPortOf(listener);
  std::vector<int> fillers;
  // Three nonblocking connects are started and never completed or checked. Their only job is to
  // fill the accept queue so the client's SYN goes unanswered.
  for (int i = 0; i < 3; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(s);
  }
  TIdTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(port);
  // The client gives up after 300 ms of pending connect.
  client.SetConnectTimeout(300);
  const auto start = TClock::now();
  bool timedOut = false;
  try {
    client.Connect();
  } catch (const EIdConnectTimeout& E) {
    timedOut = true;
    EXPECT_STREQ(E.what(), "Connect timed out.");
  }
  const int64_t elapsed = MsSince(start);
  for (int s : fillers) ::close(s);
  ::close(listener);
  // Some kernels finish the handshake anyway, which leaves nothing to time. In that case the test
  // cleans up and skips.
  if (!timedOut) {
    client.Disconnect();
    GTEST_SKIP() << "the kernel completed the handshake despite a full accept queue";
  }
  // At least 250 ms (300 ms less scheduling slack) and under 3000 ms shows the attempt ended near
  // the configured time-out.
  EXPECT_GE(elapsed, 250);
  EXPECT_LT(elapsed, 3000);
  EXPECT_FALSE(client.Connected());

  // The same client connects normally afterwards.
  TEvent hold;
  // A fresh server shows the client is reusable after the time-out.
  TTestServer server([&hold](int) { hold.WaitFor(10000); });
  client.SetPort(server.Port());
  client.Connect();
  EXPECT_TRUE(client.Connected());
  client.Disconnect();
  hold.Set();
}

// --------------------------------------------------------- reading thread

namespace {

// A TwpkIdTCPClient whose events are logged.
struct ReadingClient {
  TLog Log;
  TEvent ExceptionSeen;
  std::string ExceptionText;
  // These two flags record which exception type the reader reported, so tests can tell a peer's
  // graceful close from a local close.
  bool ExceptionSilent = false;
  bool ExceptionClosedSocket = false;
  // Atomic because OnThread runs on the reading thread while the test thread reads the count.
  std::atomic<int> Passes{0};
  TwpkIdTCPClient Client;  // last: destroyed (its thread stopped) first

  explicit ReadingClient(uint16_t aPort) {
    Client.SetHost("127.0.0.1");
    Client.SetPort(aPort);
    Client.OnThread = [this] { ++Passes; };
    Client.OnStatus = [this](const std::string& s) { Log.Add("status " + s); };
    // Runs on the reading thread. The fields are written before ExceptionSeen is set, so the test
    // reads them only after waiting on that event.
    Client.OnReadException = [this](const std::exception& E) {
      ExceptionText = E.what();
      ExceptionSilent = dynamic_cast<const EIdSilentException*>(&E) != nullptr;
      ExceptionClosedSocket = dynamic_cast<const EIdClosedSocket*>(&E) != nullptr;
      Log.Add(std::string("exception ") + E.what());
      ExceptionSeen.Set();
    };
  }
};

}  // namespace

TEST(ReadingThread, FinalMessageReachesOnReadBeforeTheGracefulClose) {
  // The server sends the text and returns, so the peer's close follows the message directly.
  TTestServer server([](int fd) { wpkloop::SendAllBytes(fd, "final message"); });
  ReadingClient rc(server.Port());
  rc.Client.OnRead = [&] {
    TBytes got;
    // Each OnRead logs what ReadBytes(-1) delivers; the message may take several calls, which is
    // why the reads are joined below.
    rc.Client.IOHandler()->ReadBytes(got, -1);
    rc.Log.Add("read " + S(got));
  };
  rc.Client.Connect();
  ASSERT_TRUE(rc.ExceptionSeen.WaitFor(5000)) << "no read exception";
  EXPECT_TRUE(rc.ExceptionSilent);
  EXPECT_EQ(rc.ExceptionText, "Connection Closed Gracefully.");
  std::vector<std::string> reads, rest;
  // Splits the log into "read " lines and everything else; the reads are concatenated to rebuild
  // the message.
  for (const auto& line : rc.Log.Lines()) (line.rfind("read ", 0) == 0 ? reads : rest).push_back(line);
  std::string all;
  for (const auto& r : reads) all += r.substr(5);
  EXPECT_EQ(all, "final message");
  const auto lines = rc.Log.Lines();
  EXPECT_EQ(lines.back(), "exception Connection Closed Gracefully.");
  // The close was seen (and announced) only after the message was read.
  auto pos = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s) - lines.begin(); };
  // The last read comes before the Disconnected status, so buffered data is handed to OnRead
  // before the close is acted on.
  EXPECT_LT(pos(reads.back()), pos("status Disconnected."));
  ASSERT_NE(rc.Client.TCPRead(), nullptr);
  // After the graceful close the reading thread is marked terminated and the client no longer
  // counts as connected.
  EXPECT_TRUE(rc.Client.TCPRead()->Terminated());
  EXPECT_FALSE(rc.Client.Connected());
}

TEST(ReadingThread, EchoDeliveredThroughOnReadAndDisconnectIsQuiet) {
  TEvent stop;
  TTestServer server([&stop](int fd) { wpkloop::EchoUntilClosed(fd, stop); });
  ReadingClient rc(server.Port());
  std::string received;
  std::mutex m;
  TEvent complete;
  rc.Client.OnRead = [&] {
    TBytes got;
    rc.Client.IOHandler()->ReadBytes(got, -1);
    std::lock_guard<std::mutex> g(m);
    received += S(got);
    // 9 is the length of "ping pong"; the echo may arrive over several OnRead calls.
    if (received.size() >= 9) complete.Set();
  };
  rc.Client.Connect();
  rc.Client.IOHandler()->Write(std::string("ping pong"));
  ASSERT_TRUE(complete.WaitFor(5000));
  EXPECT_EQ(received, "ping pong");
  // OnThread must have run at least once on the reading thread.
  EXPECT_GT(rc.Passes.load(), 0);
  rc.Client.Disconnect();
  // In default mode Disconnect leaves the reading thread finished.
  EXPECT_TRUE(rc.Client.TCPRead()->Finished());
  EXPECT_FALSE(rc.ExceptionSeen.IsSet());  // a local disconnect of an idle reader is not an error
  stop.Set();
  server.Stop.Set();
}

TEST(ReadingThread, DisconnectFromAnotherThreadEndsAReaderWaitingForData) {
  TEvent stop;
  TTestServer server([&stop](int fd) {
    wpkloop::SendAllBytes(fd, "x");  // makes OnRead run; the rest never comes
    stop.WaitFor(10000);
  });
  ReadingClient rc(server.Port());
  TEvent inRead;
  rc.Client.SetReadTimeout(-1);
  rc.Client.OnRead = [&] {
    inRead.Set();
    TBytes got;
    rc.Client.IOHandler()->ReadBytes(got, 100);  // waits without limit
  };
  rc.Client.Connect();
  ASSERT_TRUE(inRead.WaitFor(5000));
  const auto start = TClock::now();
  // Disconnect from the test thread must wake the reader that is blocked in ReadBytes with no time
  // limit.
  rc.Client.Disconnect();
  EXPECT_LT(MsSince(start), 2000);
  // The reader wakes at once and the thread ends.
  auto finished = std::async(std::launch::async, [&] { rc.Client.TCPRead()->WaitFor(); });
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_LT(MsSince(start), 2000);
  ASSERT_TRUE(rc.ExceptionSeen.WaitFor(1000));
  EXPECT_TRUE(rc.ExceptionClosedSocket) << rc.ExceptionText;  // a local close, not the peer's
  stop.Set();
}

TEST(ReadingThread, PeerCloseWithoutDataIsReportedOnceAsSilent) {
  TEvent accepted;
  TTestServer server([&accepted](int) { accepted.Set(); });  // closes at once
  ReadingClient rc(server.Port());
  rc.Client.Connect();
  ASSERT_TRUE(rc.ExceptionSeen.WaitFor(5000));
  EXPECT_TRUE(rc.ExceptionSilent);
  EXPECT_EQ(rc.ExceptionText, "Connection Closed Gracefully.");
  rc.Client.TCPRead()->WaitFor();
  int exceptions = 0;
  // Counts lines starting with "exception". The close must be reported once, not again on later
  // passes or on the Disconnect below.
  for (const auto& l : rc.Log.Lines()) exceptions += l.rfind("exception", 0) == 0;
  EXPECT_EQ(exceptions, 1);
  rc.Client.Disconnect();  // already closed: harmless
}

TEST(ReadingThread, ReconnectMakesAFreshThreadInDefaultModeAndKeepsItInCommandsMode) {
  // The same sequence runs in both modes; they differ only in what Disconnect does to the thread.
  for (TwpkTCPMode mode : {tcpmDefault, tcpmCommands}) {
    SCOPED_TRACE(mode == tcpmDefault ? "default" : "commands");
    TTestServer first([](int fd) { wpkloop::ReadExactly(fd, 1, 5000); });
    ReadingClient rc(first.Port());
    rc.Client.SetTCPMode(mode);
    rc.Client.Connect();
    ASSERT_NE(rc.Client.TCPRead(), nullptr);
    // The thread reads the socket while connected, in either mode.
    EXPECT_TRUE(rc.Client.TCPRead()->ReadSocket());
    rc.Client.Disconnect();
    if (mode == tcpmCommands) {
      // In commands mode Disconnect only stops socket reading; the thread stays alive to be
      // reused.
      EXPECT_FALSE(rc.Client.TCPRead()->ReadSocket());
      EXPECT_FALSE(rc.Client.TCPRead()->Terminated());
    } else {
      EXPECT_TRUE(rc.Client.TCPRead()->Finished());
    }
    // Kept so the reconnect can be checked for reusing the same thread object.
    const TwpkTCPReadThread* before = rc.Client.TCPRead();

    TEvent stop;
    TTestServer second([&stop](int fd) { wpkloop::EchoUntilClosed(fd, stop); });
    rc.Client.SetPort(second.Port());
    TEvent got;
    rc.Client.OnRead = [&] {
      TBytes b;
      rc.Client.IOHandler()->ReadBytes(b, -1);
      got.Set();
    };
    rc.Client.Connect();
    if (mode == tcpmCommands) {
      // Commands mode must reuse the identical thread. Identity is not checked in default mode.
      EXPECT_EQ(rc.Client.TCPRead(), before);
    }
    // Whichever thread is current must read the socket again after the reconnect.
    EXPECT_TRUE(rc.Client.TCPRead()->ReadSocket());
    rc.Client.IOHandler()->Write(std::string("again"));
    EXPECT_TRUE(got.WaitFor(5000));
    rc.Client.Disconnect();
    stop.Set();
  }
}

TEST(ReadingThread, UnconsumedBytesDoNotMakeTheThreadSpin) {
  TEvent stop;
  TTestServer server([&stop](int fd) {
    // Sends bytes that OnRead will never consume, then keeps the connection open.
    wpkloop::SendAllBytes(fd, "ignored");
    stop.WaitFor(10000);
  });
  ReadingClient rc(server.Port());
  std::atomic<int> reads{0};
  TEvent firstRead;
  rc.Client.OnRead = [&] {
    ++reads;
    firstRead.Set();
  };  // never consumes
  rc.Client.Connect();
  ASSERT_TRUE(firstRead.WaitFor(5000));
  TEvent never;
  // never is never set, so this only waits 300 ms while the reader runs.
  never.WaitFor(300);  // observation window
  // An untouched buffer makes each pass wait ~10 ms first: far fewer than a
  // spinning loop's hundreds of thousands of calls.
  EXPECT_LT(reads.load(), 200);
  // Disconnect must still end the reading thread even though unread bytes remain buffered.
  rc.Client.Disconnect();
  stop.Set();
}

TEST(ReadingThread, TerminateBeforeTheFirstPassTakesEffectAfterIt) {
  // A thread with no client: the Terminate requested before its first pass must still end it.
  auto thread = std::make_unique<TwpkTCPReadThread>(nullptr, tcpmDefault);
  thread->Terminate();
  thread->WaitFor();  // must end (the request is deferred, not lost)
  // Executed shows the first pass did run before the deferred terminate took effect.
  EXPECT_TRUE(thread->Executed());
  EXPECT_TRUE(thread->Finished());
}

TEST(ReadingThread, FailedConnectCreatesNoThread) {
  TwpkIdTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(wpkloop::UnusedPort());
  EXPECT_THROW(client.Connect(), EIdSocketError);
  // Because the connect failed, no reading thread was created.
  EXPECT_EQ(client.TCPRead(), nullptr);
  EXPECT_FALSE(client.Connected());
}

TEST(ReadingThread, ClientLockExcludesOtherThreadsUnlessDisabled) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    TwpkIdTCPClient client;
    // The lock is tested enabled, then disabled.
    client.SetDisableCS(disabled);
    TEvent entered;
    // The test thread takes the lock first; the other thread then tries to enter.
    client.EnterCS();
    std::thread other([&] {
      client.EnterCS();
      entered.Set();
      client.LeaveCS();
    });
    // Enabled, the other thread must still be blocked after 200 ms, so WaitFor returns false.
    // Disabled, it must enter (up to 5 s is allowed), so WaitFor returns true.
    EXPECT_EQ(entered.WaitFor(disabled ? 5000 : 200), disabled);
    // Releasing lets a blocked thread in, so entered is set after the join in both modes.
    client.LeaveCS();
    other.join();
    EXPECT_TRUE(entered.IsSet());
  }
}
