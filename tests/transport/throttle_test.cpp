// The throttling interceptor: the wait arithmetic (with carried fractions),
// its rate properties, and the interceptor on a real socket: transfers take
// at least as long as the rate allows, idle time is not saved up, rate 0
// never waits, and a disconnect ends a running wait at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/dispatcher.h"
#include "support/loopback.h"
#include "transport/io_handler_stack.h"
#include "transport/throttle.h"

using namespace wpk;

namespace {

using TClock = std::chrono::steady_clock;

int64_t UsSince(TClock::time_point aStart) {
  return std::chrono::duration_cast<std::chrono::microseconds>(TClock::now() - aStart).count();
}

// ---- arithmetic ----

struct DelayCase {
  const char* Name;
  uint64_t Bytes;
  int32_t Rate;
  int64_t Carry;
  int64_t WantUs;
  int64_t WantCarry;
};

const DelayCase kDelayCases[] = {
    {"4096 bytes at 64 kbit/s", 4096, 64000, 0, 512000, 0},
    {"100 bytes at 1 Mbit/s", 100, 1000000, 0, 800, 0},
    {"largest read chunk at 8 kbit/s", 32768, 8000, 0, 32768000, 0},
    {"one byte at 1 bit/s", 1, 1, 0, 8000000, 0},
    {"thirds leave a remainder", 1, 3, 0, 2666666, 2},
    {"the remainder is carried in", 1, 3, 2, 2666667, 1},
    {"a carry of one rate's worth adds one microsecond", 0, 3, 3, 1, 0},
    {"nothing sent keeps the carry", 0, 1000, 999, 0, 999},
    {"one byte at the highest rate", 1, 2147483647, 0, 0, 8000000},
    {"negative carry counts as 0", 4096, 64000, -5, 512000, 0},
    {"rate 0 never waits", 32768, 0, 7, 0, 0},
    {"negative rate never waits", 32768, -64000, 7, 0, 0},
    {"huge transfer is cut to the longest wait",
     std::numeric_limits<uint64_t>::max(), 1, 0, kThrottleMaxDelayUs, 0},
};

class ThrottleDelayTable : public ::testing::TestWithParam<DelayCase> {};

TEST_P(ThrottleDelayTable, WaitAndCarry) {
  const DelayCase& c = GetParam();
  const TwpkThrottleDelay d = ThrottleDelay(c.Bytes, c.Rate, c.Carry);
  EXPECT_EQ(d.Microseconds, c.WantUs) << c.Name;
  if (c.Bytes != std::numeric_limits<uint64_t>::max()) {
    EXPECT_EQ(d.Carry, c.WantCarry) << c.Name;
  }
  if (c.Rate > 0) {
    EXPECT_GE(d.Carry, 0) << c.Name;
    EXPECT_LT(d.Carry, c.Rate) << c.Name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ThrottleDelayTable, ::testing::ValuesIn(kDelayCases));

// Many small transfers with the carry add up to the wait of one large one,
// where dropping the fractions would let them through without any wait.
TEST(ThrottleDelay, SmallTransfersWithCarryAddUpToOneLargeTransfer) {
  struct Case {
    int32_t Rate;
    uint64_t Piece;
    int Pieces;
  };
  for (const Case c : {Case{1000000, 100, 1000}, Case{3000, 1, 4096}, Case{64000, 7, 999},
                       Case{2147483647, 1, 10000}, Case{44100, 13, 777}}) {
    int64_t total = 0;
    int64_t carry = 0;
    for (int i = 0; i < c.Pieces; ++i) {
      const TwpkThrottleDelay d = ThrottleDelay(c.Piece, c.Rate, carry);
      total += d.Microseconds;
      carry = d.Carry;
    }
    const TwpkThrottleDelay whole = ThrottleDelay(c.Piece * static_cast<uint64_t>(c.Pieces), c.Rate);
    EXPECT_EQ(total, whole.Microseconds) << "rate " << c.Rate << " piece " << c.Piece;
    EXPECT_EQ(carry, whole.Carry) << "rate " << c.Rate << " piece " << c.Piece;
  }
}

TEST(ThrottleProperties, BitsPerSecSetsBothDirectionsAndOverwritesSeparateRates) {
  TIdInterceptThrottler t;
  EXPECT_EQ(t.BitsPerSec(), 0);
  EXPECT_EQ(t.RecvBitsPerSec(), 0);
  EXPECT_EQ(t.SendBitsPerSec(), 0);
  t.SetRecvBitsPerSec(1000);
  t.SetSendBitsPerSec(2000);
  EXPECT_EQ(t.BitsPerSec(), 0);
  EXPECT_EQ(t.RecvBitsPerSec(), 1000);
  EXPECT_EQ(t.SendBitsPerSec(), 2000);
  t.SetBitsPerSec(64000);
  EXPECT_EQ(t.BitsPerSec(), 64000);
  EXPECT_EQ(t.RecvBitsPerSec(), 64000);
  EXPECT_EQ(t.SendBitsPerSec(), 64000);
}

// ---- on a socket ----

// A handler with a throttle followed by a recording interceptor on one end of
// a stream socket pair; the test plays the peer.
class ThrottlePair : public ::testing::Test {
protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Peer = fds[1];
    Handler.OpenHandle(fds[0]);
    Next.OnSend = [this](TIdConnectionIntercept*, TBytes& b) {
      SentThroughChain += b.size();
      SendSeen.Set();
    };
    Next.OnReceive = [this](TIdConnectionIntercept*, TBytes&) { ReceiveSeen.Set(); };
    Throttle.SetIntercept(&Next);
    Handler.SetIntercept(&Throttle);
    Handler.InterceptConnect(this);
  }
  void TearDown() override {
    Handler.Close();
    Handler.SetIntercept(nullptr);
    if (Peer >= 0) ::close(Peer);
  }
  // Writes aTotal bytes in pieces of aPiece while a thread reads them at the
  // peer; returns the microseconds the writes took and checks the bytes.
  int64_t TimedWrite(size_t aTotal, size_t aPiece) {
    std::string data(aTotal, '\0');
    for (size_t i = 0; i < aTotal; ++i) data[i] = static_cast<char>(i * 7);
    auto got = std::async(std::launch::async,
                          [this, aTotal] { return wpkloop::ReadExactly(Peer, aTotal, 30000); });
    const auto start = TClock::now();
    for (size_t at = 0; at < aTotal; at += aPiece) Handler.Write(data.substr(at, aPiece));
    const int64_t us = UsSince(start);
    EXPECT_EQ(got.get(), data) << "the bytes arrive unchanged";
    return us;
  }

  TIdIOHandlerStack Handler;
  TIdInterceptThrottler Throttle;
  TIdConnectionIntercept Next;
  std::atomic<size_t> SentThroughChain{0};
  wpkloop::TEvent SendSeen;
  wpkloop::TEvent ReceiveSeen;
  int Peer = -1;
};

struct RateCase {
  int32_t Rate;
  size_t Total;
  size_t Piece;
};

class ThrottleSendRate : public ThrottlePair, public ::testing::WithParamInterface<RateCase> {};

// Sending N bytes at R bit/s takes at least N*8/R seconds (the wait comes
// before each socket write).  Only the lower bound is checked.
TEST_P(ThrottleSendRate, SendingTakesAtLeastTheTimeTheRateAllows) {
  const RateCase c = GetParam();
  Throttle.SetSendBitsPerSec(c.Rate);
  const int64_t us = TimedWrite(c.Total, c.Piece);
  const int64_t least = static_cast<int64_t>(c.Total) * 8 * 1000000 / c.Rate;
  EXPECT_GE(us, least) << c.Total << " bytes at " << c.Rate << " bit/s";
  EXPECT_EQ(SentThroughChain.load(), c.Total) << "the next interceptor saw every byte";
}

INSTANTIATE_TEST_SUITE_P(Rates, ThrottleSendRate,
                         ::testing::Values(RateCase{64000, 2000, 500},     // 250 ms, 4 writes
                                           RateCase{512000, 16000, 100},   // 250 ms, small writes
                                           RateCase{4000000, 100000, 4096}  // 200 ms
                                           ));

class ThrottleReceiveRate : public ThrottlePair, public ::testing::WithParamInterface<RateCase> {};

// Receiving N bytes at R bit/s takes at least N*8/R seconds: the reading
// thread waits after each chunk before the bytes reach the input buffer.
TEST_P(ThrottleReceiveRate, ReceivingTakesAtLeastTheTimeTheRateAllows) {
  const RateCase c = GetParam();
  Throttle.SetRecvBitsPerSec(c.Rate);
  Handler.SetRecvBufferSize(static_cast<int32_t>(c.Piece));
  Handler.SetReadTimeout(30000);
  std::string data(c.Total, 'r');
  std::thread peer([&] { wpkloop::SendAllBytes(Peer, data); });
  const auto start = TClock::now();
  TBytes got;
  Handler.ReadBytes(got, c.Total);
  const int64_t us = UsSince(start);
  peer.join();
  EXPECT_EQ(std::string(got.begin(), got.end()), data);
  const int64_t least = static_cast<int64_t>(c.Total) * 8 * 1000000 / c.Rate;
  EXPECT_GE(us, least) << c.Total << " bytes at " << c.Rate << " bit/s";
}

INSTANTIATE_TEST_SUITE_P(Rates, ThrottleReceiveRate,
                         ::testing::Values(RateCase{64000, 2000, 500}, RateCase{512000, 16000, 1000},
                                           RateCase{4000000, 100000, 8192}));

// Rate 0 (and below) means no limit: 256 KiB go through at once, where even
// 1 Mbit/s would need two seconds.  The bound is a generous hang guard.
TEST_F(ThrottlePair, RateZeroOrBelowNeverWaits) {
  for (const int32_t rate : {0, -1}) {
    Throttle.SetBitsPerSec(rate);
    const int64_t us = TimedWrite(256 * 1024, 16384);
    EXPECT_LT(us, 1500000) << "rate " << rate;
  }
}

// A send waiting 32 s (32768 bytes at 8 kbit/s) ends as soon as the handler
// closes, and the throttle passes transfers unthrottled until the next
// connect, which throttles again.
TEST_F(ThrottlePair, CloseEndsARunningSendWaitAndConnectRearms) {
  Throttle.SetBitsPerSec(8000);
  auto writer = std::async(std::launch::async, [this] {
    try {
      Handler.Write(std::string(32768, 'w'));
    } catch (const std::exception&) {
      // the handler was closed under the write: that is fine here
    }
  });
  ASSERT_TRUE(SendSeen.WaitFor(5000)) << "the send did not reach the chain";
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the send did not wait";
  const auto start = TClock::now();
  Handler.Close();
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the wait outlived the close";
  EXPECT_LT(UsSince(start), 5000000);
  EXPECT_TRUE(Throttle.Interrupted());

  Throttle.Connect(nullptr);
  EXPECT_FALSE(Throttle.Interrupted());
  Throttle.SetBitsPerSec(8000000);
  TBytes b(10000, 'x');  // 10 ms at 8 Mbit/s
  const auto again = TClock::now();
  Throttle.Send(b);
  EXPECT_GE(UsSince(again), 10000) << "throttling again after the new connect";
  Throttle.Disconnect();
}

// The same for the reading thread waiting after a 32 KiB chunk.
TEST_F(ThrottlePair, CloseEndsARunningReceiveWait) {
  Throttle.SetBitsPerSec(8000);
  Handler.SetRecvBufferSize(32768);
  Handler.SetReadTimeout(60000);
  wpkloop::SendAllBytes(Peer, std::string(32768, 'r'));
  auto reader = std::async(std::launch::async, [this] {
    TBytes got;
    try {
      Handler.ReadBytes(got, 32768);
    } catch (const std::exception&) {
    }
    return got.size();
  });
  ASSERT_TRUE(ReceiveSeen.WaitFor(5000)) << "nothing was received";
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the receive did not wait";
  Handler.Close();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the wait outlived the close";
}

// Idle time is not saved up: after a pause longer than the catch-up, a
// transfer still waits for its own time less at most the catch-up.
TEST(ThrottleSchedule, IdleTimeEarnsAtMostTheCatchUp) {
  TIdInterceptThrottler t;
  t.Connect(nullptr);
  t.SetBitsPerSec(80000);  // 1000 bytes: 100 ms
  TBytes b(1000, 'i');
  auto start = TClock::now();
  t.Send(b);
  EXPECT_GE(UsSince(start), 100000) << "the first transfer waits its whole time";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // idle, not synchronisation
  start = TClock::now();
  t.Send(b);
  const int64_t least =
      100000 - std::chrono::duration_cast<std::chrono::microseconds>(kThrottleCatchUp).count();
  EXPECT_GE(UsSince(start), least) << "idle time was saved up";
  t.Disconnect();
}

// Interrupt from another thread ends a wait of the interceptor used alone.
TEST(ThrottleInterrupt, InterruptEndsAWaitFromAnotherThread) {
  TIdInterceptThrottler t;
  t.Connect(nullptr);
  t.SetBitsPerSec(8);  // one second per byte
  wpkloop::TEvent passed;
  t.OnSend = [&](TIdConnectionIntercept*, TBytes&) { passed.Set(); };
  auto sender = std::async(std::launch::async, [&] {
    TBytes b(3600, 's');  // an hour
    t.Send(b);
    return b.size();
  });
  ASSERT_TRUE(passed.WaitFor(5000));
  t.Interrupt();
  ASSERT_EQ(sender.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(sender.get(), 3600u) << "the bytes are never changed";
}

// A thread that holds back the main thread's wake-up (large messages it
// handed over) gives it before a pause, not after.
TEST(ThrottleInterrupt, APauseGivesTheThreadsHeldWakeUpFirst) {
  TIdInterceptThrottler t;
  t.Connect(nullptr);
  t.SetBitsPerSec(8);  // one second per byte
  wpkloop::TEvent woken;
  wpkSetMainThreadWakeUp([&] { woken.Set(); });
  bool ran = false;
  auto receiver = std::async(std::launch::async, [&] {
    TwpkWakeUpBatch batch;
    wpkQueueMethodHeld([&] { ran = true; });
    TBytes b(3600, 'r');  // an hour
    t.Receive(b);
  });
  EXPECT_TRUE(woken.WaitFor(5000)) << "the held wake-up waited for the pause";
  t.Interrupt();
  EXPECT_EQ(receiver.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  wpkSetMainThreadWakeUp(nullptr);
  EXPECT_EQ(wpkProcessPendingCalls(), 1);
  EXPECT_TRUE(ran);
}

}  // namespace
