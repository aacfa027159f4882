// The client against a real WebSocket server on 127.0.0.1 (the Python test
// peer): connect, echo, server close, refused and rejected connects,
// write-and-wait, the waiting connect and disconnect, and redirects.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/dispatcher.h"
#include "client/ws_client.h"
#include "support/peer.h"
#include "support/raw_server.h"
#include "support/test_support.h"
#include "transport/id_exceptions.h"
#include "transport/io_handler_stack.h"

namespace wpk {
namespace {

using test::TEventLog;
using test::TPeer;

class ClientE2E : public test::TPeerSuite {
protected:
  std::string URL(const std::string& aPath) const {
    return "ws://127.0.0.1:" + std::to_string(FPeer->Port()) + aPath;
  }

  // Every event of the client into the log, with a mark for handlers that
  // did not run on the main thread.
  void Record(TwpkWSClient& aClient) {
    // Yields an empty suffix on the main thread and " [worker]" elsewhere, so an expected line
    // without the mark asserts that the handler ran on the main thread.
    auto where = [] { return wpkIsMainThread() ? std::string() : std::string(" [worker]"); };
    aClient.OnBeforeConnect = [this, where](TwpkWSClient*) {
      FLog.Add("before connect" + where());
    };
    // Only logs; it adds no header lines, so the handshake request stays as the client builds it.
    aClient.OnHandshake = [this, where](TwpkWSConnectionPtr, TwpkStringList&) {
      FLog.Add("handshake" + where());
    };
    aClient.OnConnect = [this, where](TwpkWSConnectionPtr) { FLog.Add("connect" + where()); };
    aClient.OnMessage = [this, where](TwpkWSConnectionPtr, const std::string& aText) {
      FLog.Add("message " + aText + where());
    };
    aClient.OnBinary = [this, where](TwpkWSConnectionPtr, TwpkMemoryStream& aData) {
      FLog.Add("binary " + std::to_string(aData.Size()) + where());
      // Keeps the payload of the last binary message so the test can compare its bytes after the
      // handler has returned.
      FBinary = aData.Bytes();
    };
    aClient.OnDisconnect = [this, where](TwpkWSConnectionPtr, int aCode) {
      FLog.Add("disconnect " + std::to_string(aCode) + where());
    };
    aClient.OnError = [this, where](TwpkWSConnectionPtr, const std::string& aError) {
      FLog.Add("error " + aError + where());
    };
    aClient.OnException = [this, where](TwpkWSConnectionPtr c, const std::exception& E) {
      // The "(no connection) " mark sets failures that happen before any connection object exists,
      // such as a refused TCP connect or a rejected TLS peer, apart from failures on a live
      // connection.
      FLog.Add(std::string("exception ") + (c ? "" : "(no connection) ") + E.what() + where());
    };
  }

  // Repeats the check until the line is in the log or aTimeoutMs runs out, and returns false on
  // time-out. Contains matches whole lines, as the redirect test relies on, so "before connect"
  // does not satisfy a wait for "connect".
  bool WaitForLine(const std::string& aLine, int aTimeoutMs = 5000) {
    return wpkRunUntil([&] { return FLog.Contains(aLine); }, aTimeoutMs);
  }

  TEventLog FLog;
  TBytes FBinary;
};

// Runs a whole session against the echo path. The exact list at the end checks the order of
// events. Because no line carries the " [worker]" mark, it also shows that every handler ran on
// the main thread.
TEST_F(ClientE2E, ConnectEchoAndDisconnect) {
  TwpkWebSocketClient client;
  Record(client);
  client.SetURL(URL("/echo"));
  client.SetActive(true);
  EXPECT_TRUE(client.Active());  // from the TCP connect on
  ASSERT_TRUE(WaitForLine("connect")) << FLog.Text();

  client.WriteData("hello");
  ASSERT_TRUE(WaitForLine("message hello")) << FLog.Text();
  // The 256 bytes hold every value from 0 to 255 once, so the echo proves no byte is altered or
  // dropped on the way.
  TBytes bytes(256);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  TwpkBytesStream stream(bytes);
  client.WriteData(stream);
  ASSERT_TRUE(WaitForLine("binary 256")) << FLog.Text();
  EXPECT_EQ(FBinary, bytes);

  client.SetActive(false);  // on the main thread: delivered before it returns
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(FLog.Lines(),
            (std::vector<std::string>{"before connect", "handshake", "connect", "message hello",
                                      "binary 256", "disconnect 0"}));
  // The peer prints a line for each session it sees closed; waiting for it shows that the close
  // frame reached the server.
  EXPECT_TRUE(FPeer->WaitForOutput("CLOSE /echo ", 5000));
}

// The peer closes with the code taken from the query, and that code must reach OnDisconnect
// unchanged.
TEST_F(ClientE2E, ServerCloseReportsItsCode) {
  TwpkWebSocketClient client;
  Record(client);
  client.SetURL(URL("/close?code=4001&reason=bye"));
  client.SetActive(true);
  ASSERT_TRUE(WaitForLine("disconnect 4001")) << FLog.Text();
  EXPECT_FALSE(client.Active());
  // Gives queued calls up to 200 ms to drain, so a late duplicate event would still show up in the
  // log. The result is ignored on purpose.
  wpkRunUntil([] { return wpkPendingCallCount() == 0; }, 200);
  EXPECT_EQ(FLog.Lines(), (std::vector<std::string>{"before connect", "handshake", "connect",
                                                    "disconnect 4001"}));
}

TEST_F(ClientE2E, RefusedConnectIsReportedWithoutAConnection) {
  TwpkWebSocketClient client;
  Record(client);
  // UnusedPort supplies a port with no listener, so the TCP connect is refused.
  client.SetURL("ws://127.0.0.1:" + std::to_string(test::UnusedPort()) + "/");
  std::string kind;
  // Replaces the recording handler so the test can also capture the type of the exception.
  client.OnException = [&](TwpkWSConnectionPtr c, const std::exception& E) {
    FLog.Add(std::string("exception ") + (c ? "" : "(no connection)"));
    // Any exception of the EIdSocketError family counts as a socket error; anything else records
    // its type name, which then shows in the failure message.
    kind = dynamic_cast<const EIdSocketError*>(&E) ? "socket error" : typeid(E).name();
  };
  // The refusal is reported only through OnException; nothing is thrown to the caller, and the
  // client ends up inactive.
  EXPECT_NO_THROW(client.SetActive(true));
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(FLog.Lines(),
            (std::vector<std::string>{"before connect", "exception (no connection)"}));
  EXPECT_EQ(kind, "socket error");
  EXPECT_FALSE(client.Connect(2000));  // fails at once, not after the time-out
}

// The peer answers 401. The handshake error reaches OnException with a connection (no mark), and a
// disconnect with code 0 still follows.
TEST_F(ClientE2E, RejectedHandshake) {
  TwpkWebSocketClient client;
  Record(client);
  client.SetURL(URL("/status/401"));
  client.SetActive(true);
  ASSERT_TRUE(WaitForLine("disconnect 0")) << FLog.Text();
  EXPECT_EQ(FLog.Lines(),
            (std::vector<std::string>{
                "before connect", "handshake",
                "exception Error Decoding Header: Switching Protocols [HTTP/1.1 401 Unauthorized]",
                "disconnect 0"}));
}

// WriteAndWaitData blocks until the answer comes or the time runs out. The text form returns the
// reply string and the stream form returns a stream pointer.
TEST_F(ClientE2E, WriteAndWaitData) {
  TwpkWebSocketClient client;
  client.SetURL(URL("/echo"));
  ASSERT_TRUE(client.Connect(5000));
  EXPECT_EQ(client.WriteAndWaitData("question", 5000), "question");
  TwpkBytesStream out(TBytes{5, 6, 7});
  TwpkMemoryStream* answer = client.WriteAndWaitData(out, 0, stmNone, 5000);
  // The test only requires a non-null stream holding the echoed bytes.
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Bytes(), (TBytes{5, 6, 7}));
  EXPECT_TRUE(client.Disconnect(5000));
  EXPECT_EQ(client.WriteAndWaitData("nobody", 100), "");  // no connection: empty at once
}

// Connect with a time-out returns true once the session is up; Disconnect with a time-out returns
// true once it is down.
TEST_F(ClientE2E, WaitingConnectAndDisconnect) {
  TwpkWebSocketClient client;
  client.SetURL(URL("/echo"));
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_NE(client.Connection(), nullptr);
  EXPECT_TRUE(client.Connection()->Enabled());
  EXPECT_TRUE(client.Connected());
  client.SetActive(true);  // connected already: nothing happens
  EXPECT_TRUE(client.Connection()->Enabled());
  EXPECT_FALSE(client.Disconnect(0));  // disconnects, but does not wait
  EXPECT_FALSE(client.Active());
  // The same client connects again after a disconnect, using the settings it already has.
  EXPECT_TRUE(client.Connect(5000));
  EXPECT_TRUE(client.Disconnect(5000));
}

TEST_F(ClientE2E, StartAndStopRunOnAThreadOfTheirOwn) {
  TwpkWebSocketClient client;
  Record(client);
  client.SetURL(URL("/echo"));
  // Start returns at once. The "[worker]" mark on "before connect" shows that connecting happens
  // on another thread.
  client.Start();
  ASSERT_TRUE(WaitForLine("connect")) << FLog.Text();
  client.Stop();
  ASSERT_TRUE(WaitForLine("disconnect 0")) << FLog.Text();
  // Handshake and every event still ran on the main thread.
  EXPECT_EQ(FLog.Lines(), (std::vector<std::string>{"before connect [worker]", "handshake",
                                                    "connect", "disconnect 0"}));
}

// With neNoSync, handlers are not passed to the main thread. The " [worker]" mark on the echoed
// message shows the reading thread ran them.
TEST_F(ClientE2E, NoSyncRunsHandlersOnTheReadingThread) {
  TwpkWebSocketClient client;
  client.SetNotifyEvents(neNoSync);
  Record(client);
  TwpkWSConnectionPtr disconnected;
  // Replaces the recording handler to keep the connection pointer beyond the event.
  client.OnDisconnect = [&](TwpkWSConnectionPtr c, int aCode) {
    disconnected = c;
    FLog.Add("disconnect " + std::to_string(aCode));
  };
  client.SetURL(URL("/echo"));
  ASSERT_TRUE(client.Connect(5000));
  client.WriteData("x");
  ASSERT_TRUE(WaitForLine("message x [worker]")) << FLog.Text();
  client.SetActive(false);
  ASSERT_TRUE(WaitForLine("disconnect 0"));
  ASSERT_NE(disconnected, nullptr);
  EXPECT_FALSE(disconnected->Freed());  // kept until the next disconnect
}

// The inner scope destroys the client while it is still connected.
TEST_F(ClientE2E, DestroyingWhileConnectedRaisesNoDisconnect) {
  {
    TwpkWebSocketClient client;
    Record(client);
    client.SetURL(URL("/echo"));
    ASSERT_TRUE(client.Connect(5000));
  }
  // Lets any queued call run, so a disconnect raised during destruction would reach the log.
  wpkRunUntil([] { return wpkPendingCallCount() == 0; }, 200);
  EXPECT_FALSE(FLog.Contains("disconnect 0")) << FLog.Text();
}

TEST_F(ClientE2E, SilentServerLeavesTheConnectWaitingAndDeactivationEndsIt) {
  // A listener that accepts TCP but never answers the handshake.
  const int listener = test::ListenSocket();
  ASSERT_GE(listener, 0);
  TwpkWebSocketClient client;
  Record(client);
  client.SetURL("ws://127.0.0.1:" + std::to_string(test::SocketPort(listener)) + "/");
  const auto start = std::chrono::steady_clock::now();
  // Connect waits the full 500 ms for a handshake that never comes and then returns false; the
  // check at the next line allows 50 ms of timer slack.
  EXPECT_FALSE(client.Connect(500));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  // The client stays active, because the TCP connect itself succeeded.
  EXPECT_TRUE(client.Active());
  client.SetActive(false);  // the reading thread waits inside the handshake read
  EXPECT_FALSE(client.Active());
  // No "connect" line appears, since the handshake never finished, yet deactivation still raises a
  // disconnect with code 0.
  EXPECT_EQ(FLog.Lines(),
            (std::vector<std::string>{"before connect", "handshake", "disconnect 0"}));
  test::CloseSocket(listener);
}

TEST_F(ClientE2E, QueuedMessagesLeaveByLevel) {
  TwpkWebSocketClient client;
  Record(client);
  // Text goes at qmLevel2 and binary at qmLevel0. The binary echo arrives first although it was
  // written second, so level 0 leaves ahead of level 2 here.
  client.QueueOptions().Text().SetLevel(qmLevel2);
  client.QueueOptions().Binary().SetLevel(qmLevel0);
  // The peer holds its answer back, so that both are queued before the
  // handshake is done and leave together after it, by level.
  client.SetURL(URL("/echo?delay=200"));
  // SetActive returns before the delayed handshake ends, so both writes that follow are queued
  // rather than sent.
  client.SetActive(true);
  client.WriteData("text first");
  TwpkBytesStream binary(TBytes{1, 2});
  client.WriteData(binary);
  // Five lines are expected: before connect, handshake, connect and the two echoes.
  ASSERT_TRUE(wpkRunUntil([&] { return FLog.Count() >= 5; }, 5000)) << FLog.Text();
  EXPECT_EQ(FLog.Lines(), (std::vector<std::string>{"before connect", "handshake", "connect",
                                                    "binary 2", "message text first"}));
  client.SetActive(false);
}

TEST_F(ClientE2E, FragmentsReachOnFragmented) {
  TwpkWebSocketClient client;
  Record(client);
  // frgOnlyFragmented sends each frame of a fragmented message to OnFragmented instead of
  // assembling it.
  client.Options().SetFragmentedMessages(frgOnlyFragmented);
  std::vector<std::string> fragments;
  client.OnFragmented = [&](TwpkWSConnectionPtr, TwpkMemoryStream& aData, TOpcode aOpCode, bool) {
    // Each entry reads "opcode:payload"; the test expects opcode 1 on the first text frame and,
    // per RFC 6455, 0 on the continuation frames.
    fragments.push_back(std::to_string(aOpCode) + ":" +
                        std::string(reinterpret_cast<const char*>(aData.Memory()), aData.Size()));
  };
  client.SetURL(URL("/fragments?mode=text"));
  ASSERT_TRUE(client.Connect(5000));
  // The fragments as they came, each delivered on its own.
  ASSERT_TRUE(wpkRunUntil(
      [&] {
        std::string all;
        // substr(2) removes the two-character "N:" prefix, which fits because the opcodes here are
        // single digits.
        for (const auto& f : fragments) all += f.substr(2);
        return all == "Hello fragmented world";
      },
      5000))
      << FLog.Text() << fragments.size();
  EXPECT_GE(fragments.size(), 3u);
  EXPECT_EQ(fragments[0], "1:Hello ");
  EXPECT_FALSE(FLog.Contains("message Hello fragmented world"));  // no assembled message
  client.SetActive(false);
}

// An API component that adds its own handshake line and receives the
// client's notifications.
class THeaderAPI : public TwpkWSAPI_client {
public:
  // Calls Destroying from the most derived destructor, while this class's overrides are still
  // reachable through virtual calls.
  ~THeaderAPI() override { Destroying(); }
  // The client takes its address from this override; the test never calls SetURL on the client.
  std::string URL() const override { return FURL; }
  void DoClientActivating() override {
    // Activation replaces the client's OnHandshake, which is why Record's "handshake" line never
    // appears in that test.
    Client()->OnHandshake = [](TwpkWSConnectionPtr, TwpkStringList& aHeaders) {
      // The /headers path answers with the request headers it received, so this line comes back
      // inside a text message.
      aHeaders.Add("X-Api: 42");
    };
  }
  std::string FURL;
};

TEST_F(ClientE2E, AttachedAPIComponentGetsTheSession) {
  TwpkWebSocketClient client;
  Record(client);
  THeaderAPI api;
  api.FURL = URL("/headers");
  std::vector<std::string> seen;
  api.OnConnect = [&](TwpkWSConnectionPtr) { seen.push_back("api connect"); };
  api.OnMessage = [&](TwpkWSConnectionPtr, const std::string& aText) {
    seen.push_back(aText.find("X-Api: 42") != std::string::npos ? "api headers" : aText);
  };
  api.OnDisconnect = [&](TwpkWSConnectionPtr, int) { seen.push_back("api disconnect"); };
  api.SetClient(&client);
  client.SetActive(true);
  // Waits for the API's connect and headers events. The disconnect is appended by the synchronous
  // SetActive(false) at the next line.
  ASSERT_TRUE(wpkRunUntil([&] { return seen.size() == 2; }, 5000));
  client.SetActive(false);
  EXPECT_EQ(seen, (std::vector<std::string>{"api connect", "api headers", "api disconnect"}));
  // The client's own connect, message and disconnect handlers did not run either; the API
  // component received those events instead.
  EXPECT_EQ(FLog.Lines(), (std::vector<std::string>{"before connect"}));  // handler replaced
}

TEST_F(ClientE2E, TLSPeerVerificationGoesThroughOnSSLVerifyPeer) {
  if (TPeer::CertificateFolder().empty()) GTEST_SKIP() << "no test certificates (openssl)";
  TPeer tls;
  ASSERT_TRUE(tls.Start(true));
  // Runs the same TLS connect twice: once accepting the peer in the handler and once rejecting it.
  for (bool accept : {true, false}) {
    TwpkWebSocketClient client;
    Record(client);
    client.SetURL("wss://127.0.0.1:" + std::to_string(tls.Port()) + "/echo");
    client.TLSOptions().SetVerifyCertificate(true);
    client.TLSOptions().SetRootCertFile(TPeer::CertificateFolder() + "/ca.pem");
    int calls = 0;
    bool allOk = true;
    client.OnSSLVerifyPeer = [&](TwpkWSClient*, TIdX509&, bool AOk, int32_t ADepth, int32_t,
                                 bool& Accept) {
      ++calls;
      if (ADepth == 0) allOk = allOk && AOk;  // the server certificate verifies
      // The value left in Accept decides whether the TLS session goes on, and so whether Connect
      // returns true.
      Accept = accept;
    };
    const bool connected = client.Connect(5000);
    EXPECT_EQ(connected, accept);
    EXPECT_GT(calls, 0);
    EXPECT_TRUE(allOk);
    if (!accept) {
      // A rejected peer leaves only two lines: before connect, then an exception without a
      // connection. No handshake line appears, because TLS failed before the WebSocket handshake.
      ASSERT_EQ(FLog.Count(), 2u) << FLog.Text();
      // rfind with position 0 is a prefix test; it returns 0 only when the line starts with the
      // given text.
      EXPECT_EQ(FLog.Lines()[1].rfind("exception (no connection) ", 0), 0u) << FLog.Text();
    }
    client.SetActive(false);
    // Empties the log so the next pass is compared on its own.
    FLog.Clear();
  }
}

// The peer sends one message and drops the TCP connection without a close
// frame.
class ClientDrop : public ::testing::Test {
protected:
  void SetUp() override {
    // For each accepted socket the callback sends one unmasked text frame; the request text passed
    // as the second argument is ignored.
    ASSERT_TRUE(FServer.Start([](int aSocket, const std::string&) {
      test::TRawServer::SendAll(aSocket, test::TRawServer::TextFrame("last words"));
    }));
  }
  test::TRawServer FServer;
};

TEST_F(ClientDrop, DroppedConnectionGivesExceptionThenDisconnect) {
  // The exception line is expected only when RaiseDisconnectExceptions is on; the disconnect with
  // code 0 comes in both cases.
  for (bool raise : {true, false}) {
    TwpkWebSocketClient client;
    client.Options().SetRaiseDisconnectExceptions(raise);
    TEventLog log;
    client.OnConnect = [&](TwpkWSConnectionPtr) { log.Add("connect"); };
    client.OnMessage = [&](TwpkWSConnectionPtr, const std::string& t) { log.Add("message " + t); };
    client.OnException = [&](TwpkWSConnectionPtr c, const std::exception& E) {
      log.Add(std::string("exception ") + (c ? "" : "(no connection) ") + E.what());
    };
    client.OnDisconnect = [&](TwpkWSConnectionPtr, int aCode) {
      log.Add("disconnect " + std::to_string(aCode));
    };
    client.SetURL("ws://127.0.0.1:" + std::to_string(FServer.Port()) + "/");
    client.SetActive(true);
    ASSERT_TRUE(wpkRunUntil([&] { return log.Contains("disconnect 0"); }, 5000)) << log.Text();
    std::vector<std::string> expected = {"connect", "message last words"};
    if (raise) expected.push_back("exception Connection Closed Gracefully.");
    expected.push_back("disconnect 0");
    EXPECT_EQ(log.Lines(), expected) << "RaiseDisconnectExceptions " << raise;
    EXPECT_FALSE(client.Active());
  }
}

TEST_F(ClientE2E, PingWaitsForTheMatchingPong) {
  TwpkWebSocketClient client;
  client.SetURL(URL("/echo"));
  ASSERT_TRUE(client.Connect(5000));
  // Ping sends a ping and returns true only if the matching pong arrives within the time-out.
  EXPECT_TRUE(client.Ping(5000, "are you there"));
  EXPECT_TRUE(client.Ping(5000));  // payload: the local time
  client.SetActive(false);
  // Without a connection, Ping returns false.
  EXPECT_FALSE(client.Ping(100, "nobody"));
}

TEST_F(ClientE2E, SocketOptionsAfterConnecting) {
  TwpkWebSocketClient client;
  client.SetWriteTimeout(1500);
  client.TCPKeepAlive().SetEnabled(true);
  client.TCPKeepAlive().SetTime(60000);
  client.TCPKeepAlive().SetInterval(5000);
  client.SetURL(URL("/echo"));
  ASSERT_TRUE(client.Connect(5000));
  // The handle is reached through the I/O handler stack so the options can be read back with
  // getsockopt.
  auto* socket = dynamic_cast<TIdIOHandlerStack*>(client.TCPClient()->IOHandler());
  ASSERT_NE(socket, nullptr);
  const int fd = socket->Handle();
  timeval sendTimeout{};
  socklen_t length = sizeof(sendTimeout);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, &length), 0);
  // SO_SNDTIMEO is a timeval; 1500 ms appears as 1 s plus 500000 µs, which gives 1000 + 500 =
  // 1500.
  EXPECT_EQ(sendTimeout.tv_sec * 1000 + sendTimeout.tv_usec / 1000, 1500);
  int value = 0;
  length = sizeof(value);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
  EXPECT_EQ(value, 1);
  // The keep-alive settings are given in milliseconds but set in seconds: 60000 ms becomes 60. The
  // int-sized length from the earlier call is reused here.
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &length), 0);
  EXPECT_EQ(value, 60);
  // 5000 ms becomes an interval of 5 seconds.
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &value, &length), 0);
  EXPECT_EQ(value, 5);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
  EXPECT_NE(value, 0);  // UseNagle false
  client.SetActive(false);
}

// ---- Redirects and credentials ----

class ClientRedirect : public ClientE2E {
protected:
  // Connects through aURL (a redirect) with credential lines added by the
  // handshake handler and by token authentication; returns the request
  // header lines the final server saw.
  std::string HeadersAfterRedirect(const std::string& aURL) {
    TwpkWebSocketClient client;
    client.Authentication().SetEnabled(true);
    client.Authentication().Token().SetEnabled(true);
    client.Authentication().Token().SetAuthToken("test-key-123");
    // The lowercase "authorization" is still found as "Authorization", because HasHeader compares
    // names without regard to case.
    client.OnHandshake = [](TwpkWSConnectionPtr, TwpkStringList& aHeaders) {
      aHeaders.Add("authorization: Bearer test-key-456");
      aHeaders.Add("Cookie: session=test-cookie");
      aHeaders.Add("X-Keep: 1");
    };
    std::string headers;
    client.OnMessage = [&](TwpkWSConnectionPtr, const std::string& aText) { headers = aText; };
    client.SetURL(aURL);
    client.SetActive(true);
    // Waits up to 10 s and ignores the result; an empty return tells the caller no answer came.
    wpkRunUntil([&] { return !headers.empty(); }, 10000);
    client.SetActive(false);
    return headers;
  }
};

// Splits the text on '\n' and matches a line whose name, compared case-insensitively with
// wpkSameText, is followed at once by ':'. For example, "cookie: a" matches "Cookie", but
// "Cookies: a" does not, because the character after six letters is 's'. A trailing '\r' does not
// matter, since only the start of the line is checked.
bool HasHeader(const std::string& aHeaders, const std::string& aName) {
  size_t start = 0;
  while (start < aHeaders.size()) {
    size_t end = aHeaders.find('\n', start);
    if (end == std::string::npos) end = aHeaders.size();
    const std::string line = aHeaders.substr(start, end - start);
    if (line.size() > aName.size() && line[aName.size()] == ':' &&
        wpkSameText(line.substr(0, aName.size()), aName))
      return true;
    // After the last line, end equals the size, so start moves past it and the loop ends.
    start = end + 1;
  }
  return false;
}

// With the same scheme, host and port, all three credential and custom lines reach the final
// server.
TEST_F(ClientRedirect, SameServerKeepsCredentials) {
  const std::string headers = HeadersAfterRedirect(URL("/redirect?to=/headers"));
  ASSERT_FALSE(headers.empty()) << "no answer from /headers";
  EXPECT_TRUE(HasHeader(headers, "Authorization")) << headers;
  EXPECT_TRUE(HasHeader(headers, "Cookie")) << headers;
  EXPECT_TRUE(HasHeader(headers, "X-Keep")) << headers;
}

TEST_F(ClientRedirect, AnotherHostGetsNoCredentials) {
  const std::string target = "ws://localhost:" + std::to_string(FPeer->Port()) + "/headers";
  const std::string headers = HeadersAfterRedirect(URL("/redirect?to=" + target));
  ASSERT_FALSE(headers.empty()) << "no answer from /headers";
  EXPECT_FALSE(HasHeader(headers, "Authorization")) << headers;
  EXPECT_FALSE(HasHeader(headers, "Cookie")) << headers;
  EXPECT_TRUE(HasHeader(headers, "X-Keep")) << headers;
  EXPECT_NE(headers.find("Host: localhost:"), std::string::npos) << headers;
}

// Going from wss to ws on the same address still drops the credentials.
TEST_F(ClientRedirect, FromTLSToPlainGetsNoCredentials) {
  TPeer tls;
  if (TPeer::CertificateFolder().empty()) GTEST_SKIP() << "no test certificates (openssl)";
  ASSERT_TRUE(tls.Start(true));
  const std::string target = URL("/headers");  // ws://, same address
  const std::string headers = HeadersAfterRedirect("wss://127.0.0.1:" + std::to_string(tls.Port()) +
                                                   "/redirect?to=" + target);
  ASSERT_FALSE(headers.empty()) << "no answer from /headers";
  EXPECT_FALSE(HasHeader(headers, "Authorization")) << headers;
  EXPECT_FALSE(HasHeader(headers, "Cookie")) << headers;
  EXPECT_TRUE(HasHeader(headers, "X-Keep")) << headers;
}

TEST_F(ClientRedirect, EndlessRedirectsAreReported) {
  TwpkWebSocketClient client;
  Record(client);
  // Twelve redirects in a row: ten are followed, the next one is reported.
  std::string path = "/echo";
  // Each pass wraps the path once more; after two passes it reads
  // "/redirect?to=/redirect?to=/echo".
  for (int i = 0; i < 12; ++i) path = "/redirect?to=" + path;
  client.SetURL(URL(path));
  client.SetActive(true);
  ASSERT_TRUE(wpkRunUntil(
      [&] {
        for (const auto& l : FLog.Lines())
          if (l.rfind("exception Redirect to: ", 0) == 0) return true;
        return false;
      },
      20000))
      << FLog.Text();
  // Contains matches whole lines, so "before connect" does not count; no session was ever
  // established.
  EXPECT_FALSE(FLog.Contains("connect")) << FLog.Text();
  client.SetActive(false);
}

}  // namespace
}  // namespace wpk
