// Close and ping handling: received close frames, Close/Disconnect, the
// once-only close sequence across threads, the ping list, pong matching and
// Ping with a time-out; the Disconnected setter and the send queues.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/memory_connection.h"
#include "transport/id_exceptions.h"
#include "websocket/ws_exception.h"

using namespace wpk;
using namespace wpktest;

namespace {

// Before each test, C is made a client. Closes() picks the close frames (opcode 8) out of
// everything written.
class CloseAndPing : public ::testing::Test {
protected:
  void SetUp() override { TMemoryConnection::MakeClient(C); }
  // Decodes all written bytes on every call, so each call sees every close written so far.
  std::vector<TFrame> Closes() {
    std::vector<TFrame> closes;
    for (const TFrame& f : C.WrittenFrames())
      if (f.OpCode == 8) closes.push_back(f);
    return closes;
  }
  TMemoryConnection C;
};

// A one-shot signal with a bounded wait.
class TSignal {
public:
  void Set() {
    std::lock_guard<std::mutex> g(FLock);
    FSet = true;
    // FSet stays true after this, so a Wait that starts later returns at once.
    FCond.notify_all();
  }
  // Returns true once Set has run and false if aMs passes first. The predicate also absorbs
  // spurious wake-ups.
  bool Wait(int aMs) {
    std::unique_lock<std::mutex> lk(FLock);
    return FCond.wait_for(lk, std::chrono::milliseconds(aMs), [this] { return FSet; });
  }

private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FSet = false;
};

}  // namespace

// Each accepted close payload is read by a fresh client. Whatever code the peer sent, the client
// answers with one close frame coded 1000 and drops the peer exactly once.
TEST(ReceivedClose, AcceptedFramesAreAnsweredWith1000AndDropThePeer) {
  struct TCase {
    const char* Name;
    TBytes Payload;
    int CloseCode;
    std::string Reason;
  };
  // The first two payload bytes are the big-endian code: 0x03, 0xE8 is 3*256 + 232 = 1000, and
  // 0x13, 0x87 is 4999.
  const std::vector<TCase> cases = {
      {"empty", {}, 0, ""},
      {"1000", {0x03, 0xE8}, 1000, ""},
      {"1001", {0x03, 0xE9}, 1001, ""},
      {"3000", {0x0B, 0xB8}, 3000, ""},
      {"4999", {0x13, 0x87}, 4999, ""},
      {"1000 with reason", {0x03, 0xE8, 'b', 'y', 'e'}, 1000, "bye"},
      {"code not tested when a reason follows", {0x00, 0x00, 'x'}, 0, "x"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryConnection conn;
    TMemoryConnection::MakeClient(conn);
    const std::string payload(c.Payload.begin(), c.Payload.end());
    EXPECT_NO_THROW(conn.FeedAndRead(ServerFrame(0x88, payload), 1));
    EXPECT_EQ(conn.CloseCode(), c.CloseCode);
    EXPECT_EQ(conn.CloseReason(), c.Reason);
    EXPECT_TRUE(conn.Disconnected());
    EXPECT_EQ(conn.DisconnectCalls, 1);
    const auto frames = conn.WrittenFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].OpCode, 8);
    EXPECT_EQ(CloseCodeOf(frames[0]), 1000);
  }
}

// Header 0x88 (final close frame) and 0x80 (mask bit set, length 0), then the four key bytes, with
// no payload after them. The reply from this server side is not masked.
TEST(ReceivedClose, MaskedEmptyCloseEndsAtItsKey) {
  TMemoryConnection server;  // bare connection, reading masked client frames
  server.SetEnabled(true);
  server.SetTransport(trpRFC6455);
  server.FeedAndRead({0x88, 0x80, 9, 8, 7, 6}, 1, true);
  EXPECT_TRUE(server.Disconnected());
  EXPECT_EQ(server.DisconnectCalls, 1);
  const auto frames = server.WrittenFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].Masked);
  EXPECT_EQ(CloseCodeOf(frames[0]), 1000);
}

// With CleanDisconnect off, nothing is written back, but the peer is still dropped once and its
// code 1000 is recorded.
TEST_F(CloseAndPing, WithoutCleanDisconnectThePeerIsDroppedSilently) {
  C.SetCleanDisconnect(false);
  C.FeedAndRead(ServerFrame(0x88, "\x03\xE8"), 100);
  EXPECT_TRUE(C.Written().empty());
  EXPECT_EQ(C.DisconnectCalls, 1);
  EXPECT_EQ(C.CloseCode(), 1000);
}

// Close(4000) sends 0x0F, 0xA0 (15*256 + 160 = 4000) and marks the connection disconnected, but
// DisconnectCalls stays 0.
TEST_F(CloseAndPing, CloseWritesTheCodeAndKeepsTheTcpConnection) {
  C.Close(4000);
  auto closes = Closes();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].Payload, (TBytes{0x0F, 0xA0}));
  EXPECT_TRUE(C.Disconnected());
  EXPECT_EQ(C.DisconnectCalls, 0);
  // The peer's answer is no longer read.
  C.Feed(ServerFrame(0x88, "\x03\xE8"));
  C.ReadData(false);
  // The close frame fed after Close is not processed, so CloseCode stays 0.
  EXPECT_EQ(C.CloseCode(), 0);

  TMemoryConnection empty;
  TMemoryConnection::MakeClient(empty);
  // A negative code gives a close frame with an empty payload.
  empty.Close(-1);
  const auto frames = empty.WrittenFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].Payload.empty());
}

// Later Close and Disconnect calls write no second frame; the first code (1000) stands. Disconnect
// still drops the transport, once.
TEST_F(CloseAndPing, AtMostOneCloseFrameIsWritten) {
  C.Close(1000);
  C.Close(1001);
  C.Disconnect(1002);  // the close sequence still drops the peer
  EXPECT_EQ(Closes().size(), 1u);
  EXPECT_EQ(CloseCodeOf(Closes()[0]), 1000);
  EXPECT_EQ(C.DisconnectCalls, 1);
}

TEST_F(CloseAndPing, DisconnectRunsTheSequenceOnce) {
  C.Disconnect();
  C.Disconnect(1001);
  const auto closes = Closes();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(CloseCodeOf(closes[0]), 1000);
  EXPECT_EQ(C.DisconnectCalls, 1);
  // DoDisconnect still returns true after both calls.
  EXPECT_TRUE(C.DoDisconnect());
}

// Eight threads mixing Close and Disconnect are released together, over 50 rounds, so their calls
// overlap. Every round must end with exactly one close frame and one drop.
TEST(CloseSequence, ConcurrentCallersRunItExactlyOnce) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    TMemoryConnection conn;
    TMemoryConnection::MakeClient(conn);
    std::mutex lock;
    std::condition_variable go;
    bool start = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        {
          std::unique_lock<std::mutex> lk(lock);
          // The flag is checked under the lock, so a thread that reaches the wait after notify_all
          // still sees start and proceeds.
          go.wait(lk, [&] { return start; });
        }
        // Even threads call Disconnect and odd threads call Close, each with a distinct code.
        if (t % 2 == 0) conn.Disconnect(1000 + t);
        else conn.Close(1000 + t);
      });
    {
      std::lock_guard<std::mutex> g(lock);
      start = true;
    }
    go.notify_all();
    for (auto& th : threads) th.join();
    int closes = 0;
    for (const TFrame& f : conn.WrittenFrames()) closes += f.OpCode == 8;
    ASSERT_EQ(closes, 1) << "round " << round;
    ASSERT_EQ(conn.DisconnectCalls, 1) << "round " << round;
  }
}

// The error path drops the peer without writing a close frame. A second error drop and a later
// Disconnect neither drop again nor write.
TEST_F(CloseAndPing, DisconnectOnErrorWritesNoCloseFrame) {
  C.DoDisconnectOnError();
  EXPECT_TRUE(C.Written().empty());
  EXPECT_EQ(C.DisconnectCalls, 1);
  C.DoDisconnectOnError();
  C.Disconnect();
  EXPECT_EQ(C.DisconnectCalls, 1);
  EXPECT_TRUE(C.Written().empty());
  // A transport that is already closed only gets the status notification.
  TMemoryConnection closed;
  TMemoryConnection::MakeClient(closed);
  // Marks the transport as already closed: only the status hook runs, and nothing is dropped.
  closed.Opened = false;
  closed.DoDisconnectOnError();
  EXPECT_EQ(closed.StatusCalls, 1);
  EXPECT_EQ(closed.DisconnectCalls, 0);
}

// DisconnectTransport throws. By default the exception reaches the caller of Disconnect. With
// RaiseDisconnectExceptions off it is swallowed, and the connection still ends up disconnected.
TEST_F(CloseAndPing, SilentTransportErrorsWhileDroppingFollowRaiseDisconnectExceptions) {
  struct TFailing : TMemoryConnection {
    void DisconnectTransport() override { throw EIdConnClosedGracefully("Connection Closed Gracefully."); }
  };
  TFailing raising;
  TMemoryConnection::MakeClient(raising);
  EXPECT_THROW(raising.Disconnect(), EIdConnClosedGracefully);
  TFailing quiet;
  TMemoryConnection::MakeClient(quiet);
  quiet.SetRaiseDisconnectExceptions(false);
  EXPECT_NO_THROW(quiet.Disconnect());
  EXPECT_TRUE(quiet.Disconnected());
}

TEST_F(CloseAndPing, PingIsAnsweredWithTheSamePayloadBeforeTheNextFrame) {
  TRecorder r;
  r.Attach(C);
  // The ping is answered with a pong (opcode 10) carrying the same payload. The text frame after
  // it is still delivered, and it is the only message the recorder sees.
  C.FeedAndRead(Join({ServerFrame(0x89, "abc"), ServerFrame(0x81, "after")}), 1000);
  const auto frames = C.WrittenFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].OpCode, 10);
  EXPECT_EQ(frames[0].Text(), "abc");
  EXPECT_EQ(r.Messages, (std::vector<std::string>{"after"}));
}

TEST_F(CloseAndPing, PongsAreMatchedAgainstTheSentPings) {
  C.Ping("a");
  C.Ping("b");
  // FirstPing is set by the first ping, and LastPing is not earlier than it.
  EXPECT_NE(C.FirstPing(), TwpkDateTime{});
  EXPECT_GE(C.LastPing(), C.FirstPing());
  const auto pings = C.WrittenFrames();
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].OpCode, 9);
  EXPECT_EQ(pings[1].Text(), "b");

  C.FeedAndRead(ServerFrame(0x8A, "b"), 100);
  // Pong "b" removes only the matching pending ping and leaves "a" queued.
  EXPECT_EQ(C.QueuePingList().Texts(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(C.Pong(), "b");
  EXPECT_NE(C.LastPong(), TwpkDateTime{});
  EXPECT_FALSE(C.Disconnected());

  try {
    // "c" matches no pending ping while "a" is still queued: this raises, and a close coded 1000
    // is written.
    C.FeedAndRead(ServerFrame(0x8A, "c"), 100);
    ADD_FAILURE() << "no exception";
  } catch (const TwpkWSException& e) {
    EXPECT_STREQ(e.what(), "Received Pong is different from Sent Ping");
  }
  const auto closes = Closes();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(CloseCodeOf(closes[0]), 1000);
}

TEST_F(CloseAndPing, UnsolicitedPongIsAccepted) {
  // With no pings pending, any pong is accepted and only LastPong is updated.
  C.FeedAndRead(ServerFrame(0x8A, "nobody asked"), 100);
  EXPECT_FALSE(C.Disconnected());
  EXPECT_NE(C.LastPong(), TwpkDateTime{});
}

TEST_F(CloseAndPing, PingWithTimeOut) {
  // The pong comes while Ping waits on another thread.
  TSignal pingWritten;
  // The hook fires when the ping is written, so the pong is fed only after the waiting Ping has
  // sent its frame.
  C.OnWrite = [&] { pingWritten.Set(); };
  bool answered = false;
  std::thread waiter([&] { answered = C.Ping("x", 10000); });
  ASSERT_TRUE(pingWritten.Wait(5000)) << "the ping was not written";
  // Cleared so later writes no longer touch the signal.
  C.OnWrite = nullptr;
  C.FeedAndRead(ServerFrame(0x8A, "x"), 100);
  waiter.join();
  EXPECT_TRUE(answered);

  // The pong matched above satisfies a second wait for the same text at once.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(C.Ping("x", 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  // No answer: false after about the time-out.
  start = std::chrono::steady_clock::now();
  // With no pong, Ping returns false after about its 300 ms time-out.
  EXPECT_FALSE(C.Ping("y", 300));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_LT(waited, std::chrono::seconds(5));

  // A zero time-out returns false.
  EXPECT_FALSE(C.Ping("z", 0));
}

TEST_F(CloseAndPing, DisconnectedSetterDropsQueuedMessages) {
  // The three message kinds go to separate queue levels, so nothing reaches the transport.
  C.QueueOptions().Text().SetLevel(qmLevel0);
  C.QueueOptions().Binary().SetLevel(qmLevel1);
  C.QueueOptions().Ping().SetLevel(qmLevel2);
  TwpkStringStream stream("bin");
  C.WriteData("one");
  C.WriteData("two");
  C.WriteData(stream);
  C.Ping("p");
  EXPECT_TRUE(C.Written().empty());
  ASSERT_NE(C.QueueLevel(qmLevel0), nullptr);
  EXPECT_EQ(C.QueueLevel(qmLevel0)->Count(), 2);
  EXPECT_EQ(C.QueueLevel(qmLevel1)->Count(), 1);
  EXPECT_EQ(C.QueueLevel(qmLevel2)->Count(), 1);
  // The queued binary is a copy: changing the caller's stream changes nothing.
  stream.SetSize(0);
  auto items = C.QueueLevel(qmLevel1)->TakeAll();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->Stream()->Bytes(), Bytes("bin"));
  // Queues the now-empty stream again, so level 1 holds an item when the setter clears the queues.
  C.WriteData(stream);

  C.SetDisconnected(true);
  EXPECT_EQ(C.QueueLevel(qmLevel0)->Count(), 0);
  EXPECT_EQ(C.QueueLevel(qmLevel1)->Count(), 0);
  EXPECT_EQ(C.QueueLevel(qmLevel2)->Count(), 0);
  // A second SetDisconnected(true) changes nothing, and a later write is neither queued nor sent.
  C.SetDisconnected(true);
  C.WriteData("late");  // nothing is queued once disconnected
  EXPECT_EQ(C.QueueLevel(qmLevel0)->Count(), 0);
  EXPECT_TRUE(C.Written().empty());
}
