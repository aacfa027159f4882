// Heartbeat and watchdog of the client against a real peer on 127.0.0.1
// (tests/peers/keepalive_peer.py: it answers pings or not, sends data on its
// own, drops its connections and stops and resumes listening on its port):
// pings per interval and type, OnBeforeHeartBeat, the pong time-out, and the
// watchdog's reconnects, attempt limit, stop points and interval changes,
// also with an API component attached.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/dispatcher.h"
#include "client/ws_api.h"
#include "client/ws_client.h"
#include "support/child_process.h"
#include "support/test_support.h"

extern char** environ;

namespace wpk {
namespace {

using test::TEventLog;
using TClock = std::chrono::steady_clock;

const std::string kPython = "/usr/bin/python3";

// The keep-alive peer as a child process: its stdout lines are collected,
// commands go to its stdin.
class TKeepAlivePeer {
public:
  TKeepAlivePeer() = default;
  ~TKeepAlivePeer() { Stop(); }
  TKeepAlivePeer(const TKeepAlivePeer&) = delete;
  TKeepAlivePeer& operator=(const TKeepAlivePeer&) = delete;

  static std::string Unavailable() {
    if (::access(kPython.c_str(), X_OK) != 0) return "no " + kPython;
    return std::string();
  }

  bool Start() {
    if (!test::SpawnWithPipes(
            {kPython, std::string(WPK_SOURCE_DIR) + "/tests/peers/keepalive_peer.py"}, FPid,
            FStdin, FStdout))
      return false;
    FReader = std::thread([this] {
      std::string line;
      char c;
      while (::read(FStdout, &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        std::lock_guard<std::mutex> guard(FLock);
        if (line.rfind("PORT ", 0) == 0) FPort = std::stoi(line.substr(5));
        FLines.push_back(line);
        line.clear();
      }
    });
    return wpkRunUntil([this] { return FPort.load() != 0; }, 10000);
  }

  void Stop() {
    if (FStdin >= 0) {
      ::close(FStdin);  // the end of stdin ends the peer
      FStdin = -1;
    }
    test::EndChild(FPid, 1000);
    if (FReader.joinable()) FReader.join();
    if (FStdout >= 0) {
      ::close(FStdout);
      FStdout = -1;
    }
  }

  int32_t Port() const { return FPort.load(); }
  std::string URL(const std::string& aPath) const {
    return "ws://127.0.0.1:" + std::to_string(Port()) + aPath;
  }

  // "drop", "down" or "up"; waits (running the dispatcher) until it is done.
  bool Command(const std::string& aCommand) {
    const size_t before = Count("OK " + aCommand);
    const std::string line = aCommand + "\n";
    if (::write(FStdin, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return false;
    return wpkRunUntil([&] { return Count("OK " + aCommand) > before; }, 5000);
  }

  size_t Count(const std::string& aPrefix) const {
    std::lock_guard<std::mutex> guard(FLock);
    size_t n = 0;
    for (const auto& l : FLines)
      if (l.rfind(aPrefix, 0) == 0) ++n;
    return n;
  }
  std::vector<std::string> Lines(const std::string& aPrefix) const {
    std::lock_guard<std::mutex> guard(FLock);
    std::vector<std::string> found;
    for (const auto& l : FLines)
      if (l.rfind(aPrefix, 0) == 0) found.push_back(l);
    return found;
  }
  std::string Text() const {
    std::lock_guard<std::mutex> guard(FLock);
    std::string text;
    for (const auto& l : FLines) text += "  " + l + "\n";
    return text;
  }

private:
  pid_t FPid = -1;
  int FStdin = -1;
  int FStdout = -1;
  std::atomic<int32_t> FPort{0};
  std::thread FReader;
  mutable std::mutex FLock;
  std::vector<std::string> FLines;
};

// An API component that records what reaches it.
class TRecordingAPI : public TwpkWSAPI_client {
public:
  explicit TRecordingAPI(TEventLog& aLog) : FLog(aLog) {
    OnConnect = [this](TwpkWSConnectionPtr) { FLog.Add("api connect"); };
    OnDisconnect = [this](TwpkWSConnectionPtr, int) { FLog.Add("api disconnect"); };
    OnException = [this](TwpkWSConnectionPtr, const std::exception& E) {
      FLog.Add(std::string("api exception ") + E.what());
    };
  }
  ~TRecordingAPI() override { Destroying(); }

private:
  TEventLog& FLog;
};

const char* ModeName(TwsNotifyEvent aMode) {
  switch (aMode) {
    case neNoSync: return "neNoSync";
    case neAsynchronous: return "neAsynchronous";
    case neSynchronous: return "neSynchronous";
  }
  return "?";
}

class KeepAlive : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string missing = TKeepAlivePeer::Unavailable();
    if (!missing.empty()) {
      if (std::getenv("CI")) FAIL() << "the keep-alive peer cannot run: " << missing;
      GTEST_SKIP() << missing;
    }
    ASSERT_TRUE(FPeer.Start()) << "the keep-alive peer did not start\n" << FPeer.Text();
  }

  // Every event of the client into the log; "[main]" marks handlers that ran
  // on the main thread.
  void Record(TwpkWSClient& aClient) {
    auto where = [] { return wpkIsMainThread() ? std::string(" [main]") : std::string(); };
    aClient.OnBeforeConnect = [this, where](TwpkWSClient*) { FLog.Add("before connect" + where()); };
    aClient.OnConnect = [this](TwpkWSConnectionPtr) { FLog.Add("connect"); };
    aClient.OnDisconnect = [this](TwpkWSConnectionPtr, int) { FLog.Add("disconnect"); };
    aClient.OnMessage = [this](TwpkWSConnectionPtr, const std::string& aText) {
      FLog.Add("message " + aText);
    };
    aClient.OnException = [this](TwpkWSConnectionPtr c, const std::exception& E) {
      FLog.Add(std::string("exception ") + (c ? "" : "(no connection) ") + E.what());
    };
    aClient.OnBeforeWatchDog = [this](TwpkWSClient*, bool&) {
      std::lock_guard<std::mutex> guard(FTimesLock);
      FWatchDogTimes.push_back(TClock::now());
      FLog.Add("watchdog");
    };
  }

  static void EnableHeartBeat(TwpkWSClient& aClient, TwpkHeartBeatType aType, int32_t aInterval,
                              int32_t aTimeout) {
    TwpkWSHeartBeat_Options options;
    options.SetEnabled(true);
    options.SetHearBeatType(aType);
    options.SetInterval(aInterval);
    options.SetTimeout(aTimeout);
    aClient.SetHeartBeat(options);
  }

  static void EnableWatchDog(TwpkWSClient& aClient, int32_t aInterval, int32_t aAttempts) {
    TwpkWSWatchDogClient_Options options;
    options.SetEnabled(true);
    options.SetInterval(aInterval);
    options.SetAttempts(aAttempts);
    aClient.SetWatchDog(options);
  }

  size_t Count(const std::string& aLine) const {
    size_t n = 0;
    for (const auto& l : FLog.Lines())
      if (l.rfind(aLine, 0) == 0) ++n;
    return n;
  }
  bool WaitForCount(const std::string& aLine, size_t aCount, int aTimeoutMs) {
    return wpkRunUntil([&] { return Count(aLine) >= aCount; }, aTimeoutMs);
  }
  // Runs the dispatcher for aMs milliseconds (the time a thing must NOT happen in).
  static void Idle(int aMs) {
    wpkRunUntil([] { return false; }, aMs);
  }
  std::string Report() const { return "client events:\n" + FLog.Text() + "peer:\n" + FPeer.Text(); }
  std::vector<TClock::time_point> WatchDogTimes() {
    std::lock_guard<std::mutex> guard(FTimesLock);
    return FWatchDogTimes;
  }
  // Closes the client and lets its last events through.
  static void Close(TwpkWSClient& aClient) {
    aClient.SetActive(false);
    wpkRunUntil([&] { return !aClient.Active(); }, 5000);
    Idle(50);
  }

  TKeepAlivePeer FPeer;
  TEventLog FLog;
  std::mutex FTimesLock;
  std::vector<TClock::time_point> FWatchDogTimes;
};

// ---- heartbeat ----

TEST_F(KeepAlive, PingsFollowTheHeartBeatTypeAndTheTraffic) {
  struct TCase {
    const char* Name;
    TwsNotifyEvent Mode;
    TwpkHeartBeatType Type;
    const char* Path;
    bool ExpectPings;
  };
  const TCase cases[] = {
      {"always, answered", neAsynchronous, hbtAlways, "/pong", true},
      {"always, on the timer thread", neNoSync, hbtAlways, "/pong", true},
      {"always, chatty peer", neAsynchronous, hbtAlways, "/chatty?every=200", true},
      {"only if idle, silent peer", neAsynchronous, hbtOnlyIfNoMsgRcvInterval, "/silent", true},
      {"only if idle, chatty peer", neAsynchronous, hbtOnlyIfNoMsgRcvInterval, "/chatty?every=200",
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FLog.Clear();
    const size_t before = FPeer.Count("PING ");
    {
      TwpkWebSocketClient client;
      client.SetNotifyEvents(c.Mode);
      Record(client);
      EnableHeartBeat(client, c.Type, 1, 0);
      client.SetURL(FPeer.URL(c.Path));
      client.SetActive(true);
      ASSERT_TRUE(WaitForCount("connect", 1, 5000)) << Report();
      if (c.ExpectPings) {
        // One ping a second: three within five seconds.
        EXPECT_TRUE(wpkRunUntil([&] { return FPeer.Count("PING ") >= before + 3; }, 5000))
            << Report();
      } else {
        Idle(3500);
        EXPECT_EQ(FPeer.Count("PING "), before) << Report();
        EXPECT_GE(Count("message tick"), 5u) << Report();
      }
      EXPECT_EQ(Count("exception"), 0u) << Report();
      EXPECT_EQ(Count("disconnect"), 0u) << Report();
      Close(client);
    }
    // The payload of a standard ping is the local time, yyyymmddhhnnsszzz;
    // the pings of one connection are at least an interval apart.
    const std::vector<std::string> pings = FPeer.Lines("PING ");
    int64_t previous = -1;
    for (size_t i = 0; i < pings.size(); ++i) {
      const std::string payload = pings[i].substr(5);
      ASSERT_EQ(payload.size(), 17u) << pings[i];
      ASSERT_EQ(payload.find_first_not_of("0123456789"), std::string::npos) << pings[i];
      const int64_t ms = std::stoll(payload.substr(8, 2)) * 3600000 +
                         std::stoll(payload.substr(10, 2)) * 60000 +
                         std::stoll(payload.substr(12, 2)) * 1000 + std::stoll(payload.substr(14, 3));
      if (i >= before && previous >= 0 && ms > previous) {
        EXPECT_GE(ms - previous, 900) << "pings closer than the interval\n" << Report();
      }
      previous = i >= before ? ms : -1;
    }
  }
}

TEST_F(KeepAlive, OnBeforeHeartBeatHandledSuppressesPingAndTimeout) {
  TwpkWebSocketClient client;
  Record(client);
  EnableHeartBeat(client, hbtAlways, 1, 1);
  std::atomic<int> calls{0};
  std::atomic<bool> handle{true};
  client.OnBeforeHeartBeat = [&](TwpkWSClient* aSender, TwpkWSConnectionPtr aConnection,
                                 bool& aHandled) {
    EXPECT_EQ(aSender, &client);
    EXPECT_EQ(aConnection, client.Connection());
    EXPECT_FALSE(aHandled);
    ++calls;
    aHandled = handle.load();
  };
  client.SetURL(FPeer.URL("/silent"));  // never answers a ping
  client.SetActive(true);
  ASSERT_TRUE(WaitForCount("connect", 1, 5000)) << Report();
  ASSERT_TRUE(wpkRunUntil([&] { return calls.load() >= 3; }, 6000)) << Report();
  EXPECT_EQ(FPeer.Count("PING "), 0u) << Report();
  EXPECT_EQ(Count("exception"), 0u) << Report();
  EXPECT_TRUE(client.Active());

  // Not handled any more: the pings go out and, unanswered, time out.
  handle = false;
  EXPECT_TRUE(WaitForCount("disconnect", 1, 6000)) << Report();
  EXPECT_GE(FPeer.Count("PING "), 1u) << Report();
  EXPECT_EQ(Count("exception HeartBeat Timeout exceeded."), 1u) << Report();
}

// The heartbeat timer can fire while a disconnect (a pong time-out on the
// other timer, an error) is already under way; the ping it then fails to
// write is part of that disconnect, not an error of its own.
TEST_F(KeepAlive, APingCutShortByADisconnectUnderWayIsNotAnError) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous}) {
    SCOPED_TRACE(mode == neNoSync ? "timer thread" : "main thread");
    FLog.Clear();
    TwpkWebSocketClient client;
    client.SetNotifyEvents(mode);
    Record(client);
    EnableHeartBeat(client, hbtAlways, 1, 0);
    std::atomic<int> calls{0};
    client.OnBeforeHeartBeat = [&](TwpkWSClient*, TwpkWSConnectionPtr aConnection, bool&) {
      // The disconnect begins between the heartbeat's checks and its ping.
      if (++calls == 1) aConnection->DoDisconnectOnError();
    };
    client.SetURL(FPeer.URL("/pong"));
    client.SetActive(true);
    ASSERT_TRUE(WaitForCount("connect", 1, 5000)) << Report();
    ASSERT_TRUE(WaitForCount("disconnect", 1, 5000)) << Report();
    Idle(200);
    EXPECT_EQ(Count("exception"), 0u) << Report();
  }
}

TEST_F(KeepAlive, NotifyEventsChangeReachesTheRunningTimers) {
  TwpkWebSocketClient client;  // neAsynchronous: ticks on the main thread
  Record(client);
  EnableHeartBeat(client, hbtAlways, 1, 0);
  std::atomic<int> onMain{0}, offMain{0};
  client.OnBeforeHeartBeat = [&](TwpkWSClient*, TwpkWSConnectionPtr, bool& aHandled) {
    ++(wpkIsMainThread() ? onMain : offMain);
    aHandled = true;
  };
  client.SetURL(FPeer.URL("/pong"));
  client.SetActive(true);
  ASSERT_TRUE(WaitForCount("connect", 1, 5000)) << Report();
  ASSERT_TRUE(wpkRunUntil([&] { return onMain.load() >= 1; }, 5000)) << Report();
  EXPECT_EQ(offMain.load(), 0);
  client.SetNotifyEvents(neNoSync);  // from now on on the timer's own thread
  const int mainCalls = onMain.load();
  EXPECT_TRUE(wpkRunUntil([&] { return offMain.load() >= 2; }, 5000)) << Report();
  EXPECT_EQ(onMain.load(), mainCalls);
  client.SetNotifyEvents(neAsynchronous);
  Close(client);
}

TEST_F(KeepAlive, MissingPongDropsTheConnection) {
  struct TCase {
    const char* Name;
    TwsNotifyEvent Mode;
    int32_t Interval, Timeout;
    const char* Path;
    bool ExpectTimeout;
    size_t MinPings;  // pings the peer saw before the time-out
  };
  const TCase cases[] = {
      {"one ping per time-out", neAsynchronous, 1, 1, "/silent", true, 1},
      {"one ping per time-out, timer thread", neNoSync, 1, 1, "/silent", true, 1},
      {"one ping per time-out, synchronous", neSynchronous, 1, 1, "/silent", true, 1},
      {"several pings per time-out", neAsynchronous, 1, 3, "/silent", true, 3},
      {"answered pings", neAsynchronous, 1, 1, "/pong", false, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FLog.Clear();
    const size_t pingsBefore = FPeer.Count("PING ");
    const size_t endsBefore = FPeer.Count("END");
    TwpkWebSocketClient client;
    client.SetNotifyEvents(c.Mode);
    Record(client);
    EnableHeartBeat(client, hbtAlways, c.Interval, c.Timeout);
    client.SetURL(FPeer.URL(c.Path));
    client.SetActive(true);
    ASSERT_TRUE(WaitForCount("connect", 1, 5000)) << Report();
    if (c.ExpectTimeout) {
      ASSERT_TRUE(WaitForCount("disconnect", 1, 4000 + 1000 * c.Timeout)) << Report();
      Idle(50);
      // The time-out is reported with the connection, then the connection goes.
      const std::vector<std::string> lines = FLog.Lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
                (std::vector<std::string>{"connect", "exception HeartBeat Timeout exceeded.",
                                          "disconnect"}))
          << Report();
      EXPECT_FALSE(client.Active());
      EXPECT_TRUE(wpkRunUntil([&] { return FPeer.Count("END") > endsBefore; }, 3000))
          << "the peer still sees the connection\n"
          << Report();
      EXPECT_GE(FPeer.Count("PING ") - pingsBefore, c.MinPings) << Report();
      // No more pings once the connection is gone.
      const size_t pings = FPeer.Count("PING ");
      Idle(1500);
      EXPECT_EQ(FPeer.Count("PING "), pings) << Report();
    } else {
      EXPECT_TRUE(wpkRunUntil([&] { return FPeer.Count("PING ") >= pingsBefore + c.MinPings; },
                              6000))
          << Report();
      EXPECT_EQ(Count("exception"), 0u) << Report();
      EXPECT_TRUE(client.Active());
      Close(client);
    }
  }
}

// ---- watchdog ----

TEST_F(KeepAlive, WatchDogReconnectsAfterTheConnectionDropped) {
  struct TCase {
    TwsNotifyEvent Mode;
    bool UseStart;  // the application connects through Start (off its thread)
  };
  const TCase cases[] = {
      {neAsynchronous, false},
      {neAsynchronous, true},
      {neSynchronous, false},
      {neNoSync, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(ModeName(c.Mode)) + (c.UseStart ? " with Start" : ""));
    FLog.Clear();
    TwpkWebSocketClient client;
    client.SetNotifyEvents(c.Mode);
    Record(client);
    EnableWatchDog(client, 1, 3);
    client.SetURL(FPeer.URL("/pong"));
    if (c.UseStart)
      client.Start();
    else
      client.SetActive(true);
    ASSERT_TRUE(WaitForCount("connect", 1, 5000)) << Report();
    EXPECT_FALSE(client.WatchDogRunning());

    ASSERT_TRUE(FPeer.Command("drop"));
    ASSERT_TRUE(WaitForCount("disconnect", 1, 5000)) << Report();
    ASSERT_TRUE(WaitForCount("connect", 2, 6000)) << "no reconnect\n" << Report();
    EXPECT_EQ(Count("watchdog"), 1u) << Report();
    // The connect stopped the watchdog and reset its count.
    EXPECT_TRUE(wpkRunUntil([&] { return !client.WatchDogRunning(); }, 2000)) << Report();
    EXPECT_EQ(client.WatchDogAttempts(), 0);
    EXPECT_TRUE(client.Active());
    // Where the reconnect ran: never on the main thread when the application
    // uses Start or with neNoSync; on the main thread otherwise.
    const std::vector<std::string> lines = FLog.Lines();
    std::vector<std::string> connects;
    for (const auto& l : lines)
      if (l.rfind("before connect", 0) == 0) connects.push_back(l);
    ASSERT_EQ(connects.size(), 2u) << Report();
    const bool offMain = c.UseStart || c.Mode == neNoSync;
    EXPECT_EQ(connects[1], offMain ? "before connect" : "before connect [main]") << Report();

    // The application's own disconnect is not followed by reconnects.
    Close(client);
    EXPECT_FALSE(client.WatchDogRunning());
    Idle(1500);
    EXPECT_EQ(Count("watchdog"), 1u) << Report();
    EXPECT_EQ(Count("connect"), 2u) << Report();
  }
}

TEST_F(KeepAlive, WatchDogStopsAfterItsAttempts) {
  struct TCase {
    const char* Name;
    TwsNotifyEvent Mode;
    bool PeerDownAtFirst;  // the watchdog starts from a failed connect
  };
  const TCase cases[] = {
      {"after a drop", neAsynchronous, false},
      {"after a drop, timer thread", neNoSync, false},
      {"after a failed connect", neAsynchronous, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FLog.Clear();
    TwpkWebSocketClient client;
    client.SetNotifyEvents(c.Mode);
    Record(client);
    EnableWatchDog(client, 1, 2);
    client.SetURL(FPeer.URL("/pong"));
    if (c.PeerDownAtFirst) {
      ASSERT_TRUE(FPeer.Command("down"));
      client.SetActive(true);
      ASSERT_TRUE(WaitForCount("exception (no connection)", 1, 5000)) << Report();
    } else {
      client.SetActive(true);
      ASSERT_TRUE(WaitForCount("connect", 1, 5000)) << Report();
      ASSERT_TRUE(FPeer.Command("down"));
      ASSERT_TRUE(WaitForCount("disconnect", 1, 5000)) << Report();
    }
    const size_t failuresBefore = Count("exception (no connection)");
    // Two attempts a second apart, each failing; then the watchdog stops.
    ASSERT_TRUE(WaitForCount("watchdog", 2, 6000)) << Report();
    EXPECT_TRUE(wpkRunUntil([&] { return !client.WatchDogRunning(); }, 3000)) << Report();
    EXPECT_TRUE(wpkRunUntil(
        [&] { return Count("exception (no connection)") >= failuresBefore + 2; }, 5000))
        << Report();
    Idle(2500);
    EXPECT_EQ(Count("watchdog"), 2u) << Report();
    EXPECT_FALSE(client.Active());

    // A later connect resets the count: the next loss gets two attempts again.
    ASSERT_TRUE(FPeer.Command("up"));
    client.SetActive(true);
    ASSERT_TRUE(WaitForCount("connect", c.PeerDownAtFirst ? 1 : 2, 5000)) << Report();
    EXPECT_EQ(client.WatchDogAttempts(), 0);
    ASSERT_TRUE(FPeer.Command("down"));
    ASSERT_TRUE(WaitForCount("watchdog", 4, 8000)) << Report();
    EXPECT_TRUE(wpkRunUntil([&] { return !client.WatchDogRunning(); }, 3000)) << Report();
    Idle(1500);
    EXPECT_EQ(Count("watchdog"), 4u) << Report();
    ASSERT_TRUE(FPeer.Command("up"));
  }
}

TEST_F(KeepAlive, ActiveFalseStopsTheWatchDog) {
  TwpkWebSocketClient client;
  Record(client);
  EnableWatchDog(client, 1, 0);  // no limit
  client.SetURL(FPeer.URL("/pong"));
  client.SetActive(true);
  ASSERT_TRUE(WaitForCount("connect", 1, 5000)) << Report();
  ASSERT_TRUE(FPeer.Command("down"));
  ASSERT_TRUE(WaitForCount("watchdog", 2, 6000)) << Report();
  EXPECT_TRUE(client.WatchDogRunning());

  client.SetActive(false);
  EXPECT_FALSE(client.WatchDogRunning());
  EXPECT_FALSE(client.WatchDogEnabled());
  const size_t attempts = Count("watchdog");
  ASSERT_TRUE(FPeer.Command("up"));
  Idle(2500);
  EXPECT_EQ(Count("watchdog"), attempts) << Report();
  EXPECT_EQ(Count("connect"), 1u) << Report();
  EXPECT_FALSE(client.Active());
}

TEST_F(KeepAlive, OnExceptionMayLengthenThePauseBetweenAttempts) {
  struct TCase {
    TwsNotifyEvent Mode;
    bool UseStart;
  };
  const TCase cases[] = {{neAsynchronous, false}, {neAsynchronous, true}, {neNoSync, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(ModeName(c.Mode)) + (c.UseStart ? " with Start" : ""));
    FLog.Clear();
    {
      std::lock_guard<std::mutex> guard(FTimesLock);
      FWatchDogTimes.clear();
    }
    ASSERT_TRUE(FPeer.Command("down"));
    TwpkWebSocketClient client;
    client.SetNotifyEvents(c.Mode);
    Record(client);
    EnableWatchDog(client, 1, 0);
    // After the first failed watchdog attempt: three seconds between attempts.
    client.OnException = [&](TwpkWSConnectionPtr, const std::exception& E) {
      FLog.Add(std::string("exception ") + E.what());
      if (Count("watchdog") == 1) client.WatchDog().SetInterval(3);
    };
    client.SetURL(FPeer.URL("/pong"));
    if (c.UseStart)
      client.Start();
    else
      client.SetActive(true);
    ASSERT_TRUE(WaitForCount("watchdog", 3, 12000)) << Report();
    const auto times = WatchDogTimes();
    ASSERT_GE(times.size(), 3u);
    const auto ms = [](TClock::duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // The changed interval counts from the failed attempt on.
    EXPECT_GE(ms(times[1] - times[0]), 2800) << Report();
    EXPECT_GE(ms(times[2] - times[1]), 2800) << Report();
    client.SetActive(false);
    EXPECT_FALSE(client.WatchDogRunning());
    ASSERT_TRUE(FPeer.Command("up"));
  }
}

TEST_F(KeepAlive, WatchDogReconnectReachesTheAttachedApiComponent) {
  for (TwsNotifyEvent mode : {neAsynchronous, neNoSync}) {
    SCOPED_TRACE(ModeName(mode));
    FLog.Clear();
    TwpkWebSocketClient client;
    client.SetNotifyEvents(mode);
    Record(client);
    TRecordingAPI api(FLog);
    api.SetClient(&client);
    EnableWatchDog(client, 1, 2);
    EnableHeartBeat(client, hbtAlways, 1, 0);
    client.SetURL(FPeer.URL("/pong"));
    client.SetActive(true);
    ASSERT_TRUE(WaitForCount("api connect", 1, 5000)) << Report();

    ASSERT_TRUE(FPeer.Command("drop"));
    ASSERT_TRUE(WaitForCount("api disconnect", 1, 5000)) << Report();
    ASSERT_TRUE(WaitForCount("api connect", 2, 6000)) << "no reconnect\n" << Report();
    EXPECT_TRUE(wpkRunUntil([&] { return !client.WatchDogRunning(); }, 2000)) << Report();
    EXPECT_EQ(client.WatchDogAttempts(), 0);
    // The attached component takes the notifications, not the client.
    EXPECT_EQ(Count("connect"), 0u) << Report();
    EXPECT_EQ(Count("disconnect"), 0u) << Report();
    // The new connection has its heartbeat.
    const size_t pings = FPeer.Count("PING ");
    EXPECT_TRUE(wpkRunUntil([&] { return FPeer.Count("PING ") >= pings + 2; }, 5000)) << Report();

    // The application's own disconnect: no reconnects on the API path either.
    client.SetActive(false);
    ASSERT_TRUE(WaitForCount("api disconnect", 2, 5000)) << Report();
    EXPECT_FALSE(client.WatchDogRunning());
    Idle(1500);
    EXPECT_EQ(Count("watchdog"), 1u) << Report();
    EXPECT_EQ(Count("api connect"), 2u) << Report();
  }
}

}  // namespace
}  // namespace wpk
