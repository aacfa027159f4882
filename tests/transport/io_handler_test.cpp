// The I/O handler's read and write rules, over a connected socket pair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/dispatcher.h"
#include "support/loopback.h"
#include "transport/io_handler_stack.h"
#include "transport/socket_errors.h"

using namespace wpk;
using wpkloop::SendAllBytes;

namespace {

using TClock = std::chrono::steady_clock;

int64_t MsSince(TClock::time_point aStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - aStart).count();
}

std::string S(const TBytes& b) { return std::string(b.begin(), b.end()); }

// A handler on one end of a stream socket pair; the test plays the peer.
class HandlerPair : public ::testing::Test {
protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Peer = fds[1];
    Handler.OpenHandle(fds[0]);
    Handler.OnStatus = [this](TIdStatus, const std::string& aText) { Statuses.push_back(aText); };
  }
  void TearDown() override {
    Handler.Close();
    ClosePeer();
  }
  void ClosePeer() {
    if (Peer >= 0) ::close(Peer);
    Peer = -1;
  }
  bool PeerHasNothing() {
    char c;
    return ::recv(Peer, &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  TIdIOHandlerStack Handler;
  int Peer = -1;
  std::vector<std::string> Statuses;
};

// Counts and records every Send the chain sees.
class TSendCounter : public TIdConnectionIntercept {
public:
  void Send(TBytes& aBuffer) override {
    Sends.push_back(S(aBuffer));
    TIdConnectionIntercept::Send(aBuffer);
  }
  std::vector<std::string> Sends;
};

}  // namespace

TEST_F(HandlerPair, ReadBytesWaitsForExactlyTheCountAndKeepsTheRest) {
  Handler.SetReadTimeout(100);
  SendAllBytes(Peer, "abc");
  TBytes out;
  // Three bytes are not five: the read waits (and here times out) instead
  // of returning short, and the bytes stay buffered.
  EXPECT_THROW(Handler.ReadBytes(out, 5), EIdReadTimeout);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(Handler.InputBuffer().Size(), 3u);

  SendAllBytes(Peer, "defgh");
  Handler.ReadBytes(out, 5);
  EXPECT_EQ(S(out), "abcde");
  Handler.ReadBytes(out, 2);  // appends
  EXPECT_EQ(S(out), "abcdefg");
  Handler.ReadBytes(out, 1, false);  // replaces
  EXPECT_EQ(S(out), "h");
  EXPECT_TRUE(Handler.InputBufferIsEmpty());
}

TEST_F(HandlerPair, ReadTimeoutRaisesReadTimedOutInBoundedTime) {
  Handler.SetReadTimeout(100);
  TBytes out;
  const auto start = TClock::now();
  try {
    Handler.ReadBytes(out, 1);
    FAIL() << "no time-out";
  } catch (const EIdReadTimeout& E) {
    EXPECT_STREQ(E.what(), "Read timed out.");
  }
  const int64_t elapsed = MsSince(start);
  EXPECT_GE(elapsed, 90);
  EXPECT_LT(elapsed, 3000);
  EXPECT_TRUE(Handler.Opened());  // a time-out does not close
}

class NoLimitReadTimeout : public HandlerPair, public ::testing::WithParamInterface<int32_t> {};

TEST_P(NoLimitReadTimeout, ReadBytesWaitsUntilDataComes) {
  Handler.SetReadTimeout(GetParam());
  std::promise<std::string> result;
  auto done = result.get_future();
  std::thread reader([&] {
    try {
      TBytes out;
      Handler.ReadBytes(out, 4);
      result.set_value(S(out));
    } catch (const std::exception& E) {
      result.set_value(std::string("exception: ") + E.what());
    }
  });
  // Well past any short limit, the reader is still waiting.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
  SendAllBytes(Peer, "data");
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(done.get(), "data");
  reader.join();
}

INSTANTIATE_TEST_SUITE_P(ZeroAndMinusOne, NoLimitReadTimeout, ::testing::Values(0, -1));

TEST_F(HandlerPair, UnreadBytesKeepItConnectedAfterThePeerClosed) {
  SendAllBytes(Peer, "last");
  ClosePeer();
  // Connected picks up the bytes and the close without waiting...
  for (int i = 0; i < 3 && !Handler.ClosedGracefully(); ++i) EXPECT_TRUE(Handler.Connected());
  EXPECT_TRUE(Handler.ClosedGracefully());
  EXPECT_EQ(Handler.InputBuffer().Size(), 4u);
  // ...and stays true while they are unread.
  Handler.CheckForDisconnect(true, false);  // no raise: bytes remain
  EXPECT_TRUE(Handler.Connected());
  TBytes out;
  Handler.ReadBytes(out, 4);
  EXPECT_EQ(S(out), "last");
  EXPECT_FALSE(Handler.Connected());
  try {
    Handler.CheckForDisconnect(true, false);
    FAIL() << "no exception";
  } catch (const EIdConnClosedGracefully& E) {
    EXPECT_STREQ(E.what(), "Connection Closed Gracefully.");
  }
  EXPECT_FALSE(Handler.Opened());
  EXPECT_EQ(Statuses, std::vector<std::string>{"Disconnected."});
}

TEST_F(HandlerPair, PeerCloseBeforeEnoughBytesRaisesClosedGracefully) {
  SendAllBytes(Peer, "abc");
  ClosePeer();
  TBytes out;
  EXPECT_THROW(Handler.ReadBytes(out, 10), EIdConnClosedGracefully);
  EXPECT_FALSE(Handler.Opened());  // the close was taken in
  Handler.ReadBytes(out, 3);       // what came is still there
  EXPECT_EQ(S(out), "abc");
  EXPECT_THROW(Handler.ReadBytes(out, 1), EIdNotConnected);
}

TEST_F(HandlerPair, NegativeCountTakesWhatIsAvailable) {
  Handler.SetReadTimeout(100);
  SendAllBytes(Peer, "some bytes");
  ASSERT_TRUE(Handler.CheckForDataOnSource(2000));
  TBytes out;
  Handler.ReadBytes(out, -1);
  EXPECT_EQ(S(out), "some bytes");
  Handler.ReadBytes(out, -1, false);  // nothing within the limit: empty, no raise
  EXPECT_TRUE(out.empty());
}

TEST_F(HandlerPair, CheckForDataOnSourceReportsGrowth) {
  const auto start = TClock::now();
  EXPECT_FALSE(Handler.CheckForDataOnSource(50));
  EXPECT_GE(MsSince(start), 40);
  SendAllBytes(Peer, "x");
  EXPECT_TRUE(Handler.CheckForDataOnSource(2000));
  EXPECT_FALSE(Handler.CheckForDataOnSource(0));  // nothing new
}

// A thread that holds back the main thread's wake-up (large messages it
// handed over) gives it before it waits for data or sends, not after.
TEST_F(HandlerPair, WaitsAndSendsGiveTheThreadsHeldWakeUpFirst) {
  std::atomic<int> wakeUps{0};
  wpkloop::TEvent woken;
  wpkSetMainThreadWakeUp([&] {
    ++wakeUps;
    woken.Set();
  });
  auto reader = std::async(std::launch::async, [&] {
    TwpkWakeUpBatch batch;
    wpkQueueMethodHeld([] {});
    const bool data = Handler.CheckForDataOnSource(5000);
    wpkQueueMethodHeld([] {});
    Handler.Write(std::string("y"));
    return data && wakeUps == 2;  // before the batch's end
  });
  EXPECT_TRUE(woken.WaitFor(2000)) << "the held wake-up waited for the data";
  SendAllBytes(Peer, "x");
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(reader.get());
  wpkSetMainThreadWakeUp(nullptr);
  EXPECT_EQ(wpkProcessPendingCalls(), 2);
}

// InterruptWait ends a waiting CheckForDataOnSource or ReceiveDirect as if
// its time had run out, also when it comes before the wait (the reading
// thread may be between two waits when it is told to end).  The limits are
// far longer than the test's bounds, so a wait that is not cut short fails.
TEST_F(HandlerPair, InterruptWaitEndsTheWaitsThatReportNothing) {
  const auto waitedBriefly = [](auto aWait) {
    const auto start = TClock::now();
    auto done = std::async(std::launch::async, aWait);
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the wait ended before the interrupt";
    return std::make_pair(std::move(done), start);
  };
  {
    auto [done, start] = waitedBriefly([&] { return Handler.CheckForDataOnSource(20000); });
    Handler.InterruptWait();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "CheckForDataOnSource did not end at the interrupt";
    EXPECT_FALSE(done.get());
    EXPECT_LT(MsSince(start), 5000);
  }
  {
    uint8_t payload[16];
    auto [done, start] = waitedBriefly([&] { return Handler.ReceiveDirect(payload, 16, 20000); });
    Handler.InterruptWait();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "ReceiveDirect did not end at the interrupt";
    EXPECT_EQ(done.get(), 0u);
  }
  // Before the wait: the next one returns at once, the one after waits again.
  Handler.InterruptWait();
  auto start = TClock::now();
  EXPECT_FALSE(Handler.CheckForDataOnSource(20000));
  EXPECT_LT(MsSince(start), 5000);
  start = TClock::now();
  EXPECT_FALSE(Handler.CheckForDataOnSource(150));
  EXPECT_GE(MsSince(start), 100) << "one interrupt ended two waits";
  // Data still comes through an interruptible wait.
  SendAllBytes(Peer, "x");
  EXPECT_TRUE(Handler.CheckForDataOnSource(20000));
}

// A read that raises on time-out is not cut short: it gets its data.
TEST_F(HandlerPair, InterruptWaitLeavesReadsThatRaiseAlone) {
  Handler.SetReadTimeout(20000);
  auto line = std::async(std::launch::async, [&] { return Handler.ReadLn(); });
  ASSERT_EQ(line.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  Handler.InterruptWait();
  ASSERT_EQ(line.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "ReadLn ended at the interrupt";
  SendAllBytes(Peer, "after\n");
  ASSERT_EQ(line.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(line.get(), "after");
}

// An interrupt meant for the last connection does not reach the next one.
TEST_F(HandlerPair, ANewConnectionForgetsAnEarlierInterrupt) {
  Handler.InterruptWait();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Handler.OpenHandle(fds[0]);
  ClosePeer();
  Peer = fds[1];
  const auto start = TClock::now();
  EXPECT_FALSE(Handler.CheckForDataOnSource(150));
  EXPECT_GE(MsSince(start), 100);
}

// Each receive asks for about what the last ones brought: small messages
// are taken a few at a time, a backed-up socket in growing receives, and a
// limited receive (a reader that expects a large payload) changes nothing.
TEST_F(HandlerPair, ReceivesFollowWhatTheLastOnesBrought) {
  auto take = [this] {
    const size_t before = Handler.InputBuffer().Size();
    EXPECT_TRUE(Handler.CheckForDataOnSource(2000));
    const size_t taken = Handler.InputBuffer().Size() - before;
    Handler.InputBuffer().Clear();
    return taken;
  };
  auto takes = [&](size_t aCount) {
    std::vector<size_t> result;
    for (size_t i = 0; i < aCount; ++i) result.push_back(take());
    return result;
  };
  ASSERT_EQ(Handler.RecvBufferSize(), 32768);

  SendAllBytes(Peer, std::string(40000, 'a'));
  EXPECT_EQ(takes(2), (std::vector<size_t>{32768, 7232}));  // the second halves the size

  // Small pieces: 16384, 8192, ... down to the floor (256), never below it:
  // the last piece, a quarter of the floor, leaves it where it is.
  std::vector<size_t> small;
  for (int i = 0; i < 7; ++i) {
    SendAllBytes(Peer, std::string(i < 6 ? 100 : 64, 'b'));
    small.push_back(take());
  }
  EXPECT_EQ(small, (std::vector<size_t>{100, 100, 100, 100, 100, 100, 64}));
  SendAllBytes(Peer, std::string(10000, 'c'));
  EXPECT_EQ(takes(6), (std::vector<size_t>{256, 512, 1024, 2048, 4096, 2064}));  // full ones double

  // 2064 of 8192 keeps 8192; a limited receive neither uses nor changes it.
  SendAllBytes(Peer, std::string(9000, 'd'));
  Handler.LimitNextReceive(10);
  EXPECT_EQ(take(), 10u);
  EXPECT_EQ(takes(2), (std::vector<size_t>{8192, 798}));

  // A smaller RecvBufferSize caps the next receive at once.
  Handler.SetRecvBufferSize(1500);
  SendAllBytes(Peer, std::string(4000, 'e'));
  EXPECT_EQ(takes(3), (std::vector<size_t>{1500, 1500, 1000}));
  EXPECT_TRUE(PeerHasNothing());
}

TEST_F(HandlerPair, ReadLnSplitsLines) {
  Handler.SetReadTimeout(2000);
  SendAllBytes(Peer, "HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\n\r\nrest");
  EXPECT_EQ(Handler.ReadLn(), "HTTP/1.1 101 Switching");
  EXPECT_EQ(Handler.ReadLn(), "Upgrade: websocket");
  EXPECT_EQ(Handler.ReadLn(), "");
  EXPECT_EQ(Handler.InputBuffer().ExtractToString(10), "rest");
}

TEST_F(HandlerPair, NotOpenedRaisesNotConnected) {
  Handler.Close();
  TBytes out;
  try {
    Handler.ReadBytes(out, 1);
    FAIL();
  } catch (const EIdNotConnected& E) {
    EXPECT_STREQ(E.what(), "Not Connected");
  }
  EXPECT_THROW(Handler.Write(std::string("x")), EIdNotConnected);
  EXPECT_FALSE(Handler.Connected());
  EXPECT_FALSE(Handler.CheckForDataOnSource(0));
}

TEST_F(HandlerPair, CloseFromAnotherThreadEndsAReaderWaitingWithoutLimit) {
  Handler.SetReadTimeout(-1);
  std::promise<std::string> result;
  auto done = result.get_future();
  std::thread reader([&] {
    try {
      TBytes out;
      Handler.ReadBytes(out, 1);
      result.set_value("returned");
    } catch (const EIdClosedSocket& E) {
      result.set_value(std::string("closed: ") + E.what());
    } catch (const std::exception& E) {
      result.set_value(std::string("other: ") + E.what());
    }
  });
  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  const auto start = TClock::now();
  Handler.Close();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_EQ(done.get(), "closed: Disconnected.");
  reader.join();
  EXPECT_FALSE(Handler.ClosedGracefully());  // a local close, not the peer's
}

TEST_F(HandlerPair, WriteBufferSendsCollectedBytesInOneGo) {
  TSendCounter counter;
  Handler.SetIntercept(&counter);
  Handler.InterceptConnect(nullptr);
  Handler.WriteBufferOpen();
  Handler.Write(std::string("\x81\x05"));
  Handler.Write(std::string("hello"));
  EXPECT_TRUE(PeerHasNothing());
  Handler.WriteBufferFlush();
  Handler.Write(std::string("!"));
  Handler.WriteBufferClose();
  EXPECT_FALSE(Handler.WriteBufferingActive());
  EXPECT_EQ(counter.Sends, (std::vector<std::string>{"\x81\x05hello", "!"}));
  EXPECT_EQ(wpkloop::ReadExactly(Peer, 8), "\x81\x05hello!");

  Handler.WriteBufferOpen();
  Handler.Write(std::string("dropped"));
  Handler.WriteBufferCancel();
  Handler.WriteLn("line");
  EXPECT_EQ(wpkloop::ReadExactly(Peer, 6), "line\r\n");
  Handler.SetIntercept(nullptr);
}

TEST_F(HandlerPair, InterceptorsChangeTheBytesBothWaysAndHearDisconnectOnce) {
  TIdConnectionIntercept first, second;
  first.SetIntercept(&second);
  int disconnects = 0;
  first.OnSend = [](TIdConnectionIntercept*, TBytes& b) { b.insert(b.begin(), '['); };
  second.OnSend = [](TIdConnectionIntercept*, TBytes& b) { b.push_back(']'); };
  second.OnReceive = [](TIdConnectionIntercept*, TBytes& b) { for (auto& c : b) c = static_cast<uint8_t>(toupper(c)); };
  first.OnReceive = [](TIdConnectionIntercept*, TBytes& b) { b.push_back('.'); };
  first.OnDisconnect = [&](TIdConnectionIntercept*) { ++disconnects; };
  Handler.SetIntercept(&first);
  Handler.InterceptConnect(this);
  EXPECT_EQ(first.Connection(), this);

  Handler.Write(std::string("out"));
  EXPECT_EQ(wpkloop::ReadExactly(Peer, 5), "[out]");
  SendAllBytes(Peer, "in");
  TBytes got;
  Handler.SetReadTimeout(2000);
  Handler.ReadBytes(got, 3);
  EXPECT_EQ(S(got), "IN.");

  Handler.Close();
  Handler.Close();
  EXPECT_EQ(disconnects, 1);
  Handler.SetIntercept(nullptr);
}

TEST_F(HandlerPair, SendTimeoutRaises10060AndLeavesTheConnectionOpen) {
  int small = 4096;
  setsockopt(Handler.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(Peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Handler.SetWriteTimeout(100);
  const std::string block(1 << 20, 'x');
  const auto start = TClock::now();
  try {
    for (int i = 0; i < 64; ++i) Handler.Write(block);  // nobody reads: the send stalls
    FAIL() << "the send never stalled";
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.LastError(), 10060);
    EXPECT_STREQ(E.what(), "Socket Error # 10060\r\nConnection timed out.");
  }
  EXPECT_LT(MsSince(start), 5000);
  EXPECT_TRUE(Handler.Opened());
  EXPECT_FALSE(Handler.ClosedGracefully());

  // Still usable once the peer drains.
  char sink[65536];
  while (::recv(Peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  Handler.SetWriteTimeout(0);
  Handler.Write(std::string("ok"));
  SUCCEED();
}

TEST_F(HandlerPair, SendToAClosedPeerClosesTheHandlerWithTheSocketError) {
  ClosePeer();
  try {
    Handler.Write(std::string("x"));
    // The first send may still be accepted by the kernel; the next cannot.
    Handler.Write(std::string("y"));
    FAIL() << "no error";
  } catch (const EIdSocketError& E) {
    EXPECT_TRUE(E.LastError() == 10058 || E.LastError() == 10054) << E.LastError();
  }
  EXPECT_FALSE(Handler.Opened());
}
