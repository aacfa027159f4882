// The client with Throttle enabled against the Python echo peer on
// 127.0.0.1: the throttle heads the interceptor chain (in front of the
// traffic log), echoes still work, the rate slows the round trip at least
// as much as it should, and disconnecting does not wait for a throttled write.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "base/dispatcher.h"
#include "base/streams.h"
#include "client/ws_client.h"
#include "support/peer.h"
#include "support/test_support.h"

namespace wpk {
namespace {

namespace fs = std::filesystem;
using test::TEventLog;
using test::TPeer;
using TClock = std::chrono::steady_clock;

int64_t MsSince(TClock::time_point aStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - aStart).count();
}

class ClientThrottle : public test::TPeerSuite {
protected:
  void SetUp() override {
    TPeerSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string pattern = (fs::temp_directory_path() / "wpk-throttle-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    FDir = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    if (!FDir.empty()) fs::remove_all(FDir, ec);
  }

  void Prepare(TwpkWSClient& aClient) {
    aClient.SetURL("ws://127.0.0.1:" + std::to_string(FPeer->Port()) + "/echo");
    aClient.OnConnect = [this](TwpkWSConnectionPtr) { FLog.Add("connect"); };
    aClient.OnMessage = [this](TwpkWSConnectionPtr, const std::string& aText) {
      FLog.Add("message " + aText);
    };
    aClient.OnBinary = [this](TwpkWSConnectionPtr, TwpkMemoryStream& aData) {
      FLog.Add("binary " + std::to_string(aData.Size()));
    };
    aClient.OnDisconnect = [this](TwpkWSConnectionPtr, int) { FLog.Add("disconnect"); };
    aClient.OnException = [this](TwpkWSConnectionPtr, const std::exception& E) {
      FLog.Add(std::string("exception ") + E.what());
    };
  }
  bool WaitForLine(const std::string& aLine, int aTimeoutMs = 10000) {
    return wpkRunUntil([&] { return FLog.Contains(aLine); }, aTimeoutMs);
  }

  TEventLog FLog;
  std::string FDir;
};

// Which interceptors make up the chain for each combination of the Throttle
// and LogFile switches, and that an echo works through every one of them.
TEST_F(ClientThrottle, ChainOrderAndEchoForEachCombination) {
  struct Case {
    bool Throttle;
    bool Log;
  };
  for (const Case c : {Case{true, false}, Case{true, true}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(std::string("throttle ") + (c.Throttle ? "on" : "off") + ", log " +
                 (c.Log ? "on" : "off"));
    FLog.Clear();
    TwpkWebSocketClient client;
    Prepare(client);
    client.Throttle().SetEnabled(c.Throttle);
    client.Throttle().SetBitsPerSec(0);
    client.LogFile().SetEnabled(c.Log);
    client.LogFile().SetFileName(FDir + "/wsclient.txt");
    client.SetActive(true);
    ASSERT_TRUE(WaitForLine("connect")) << FLog.Text();

    TIdConnectionIntercept* head = client.TCPClient()->Intercept();
    TIdConnectionIntercept* log = c.Log ? client.InterceptLogFile() : nullptr;
    if (c.Throttle) {
      ASSERT_NE(client.InterceptThrottle(), nullptr);
      EXPECT_EQ(head, client.InterceptThrottle());
      EXPECT_EQ(client.InterceptThrottle()->BitsPerSec(), 0);
      EXPECT_EQ(head->Intercept(), log) << "the traffic log follows the throttle";
    } else {
      EXPECT_EQ(head, log);
    }

    client.WriteData("through the chain");
    ASSERT_TRUE(WaitForLine("message through the chain")) << FLog.Text();
    client.SetActive(false);
    EXPECT_TRUE(FLog.Contains("disconnect")) << FLog.Text();
  }
}

// At 64 kbit/s a 4000-byte echo is throttled twice (on the way out and on
// the way back): 2 * 4000 * 8 / 64000 s = 1000 ms, less the catch-up each
// direction may take after the idle time since the handshake.
TEST_F(ClientThrottle, RateSlowsTheEchoRoundTrip) {
  TwpkWebSocketClient client;
  Prepare(client);
  client.Throttle().SetEnabled(true);
  client.Throttle().SetBitsPerSec(64000);
  client.SetActive(true);
  ASSERT_TRUE(WaitForLine("connect")) << FLog.Text();
  ASSERT_NE(client.InterceptThrottle(), nullptr);
  EXPECT_EQ(client.InterceptThrottle()->SendBitsPerSec(), 64000);
  EXPECT_EQ(client.InterceptThrottle()->RecvBitsPerSec(), 64000);

  TBytes bytes(4000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  TwpkBytesStream stream(bytes);
  const auto start = TClock::now();
  client.WriteData(stream);
  ASSERT_TRUE(WaitForLine("binary 4000")) << FLog.Text();
  EXPECT_GE(MsSince(start), 1000 - 2 * kThrottleCatchUp.count());
  client.SetActive(false);
  EXPECT_TRUE(FLog.Contains("disconnect")) << FLog.Text();
}

// A write held for about a minute by the throttle (64 KiB at 8 kbit/s)
// does not hold up the disconnect, with or without a close frame to send
// after it.
class ClientThrottleDisconnect : public ClientThrottle,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(ClientThrottleDisconnect, DisconnectDoesNotWaitForAThrottledWrite) {
  TwpkWebSocketClient client;
  Prepare(client);
  TwpkWSOptionsClient options;
  options.Assign(client.Options());
  options.SetCleanDisconnect(GetParam());
  client.SetOptions(options);
  client.Throttle().SetEnabled(true);
  client.Throttle().SetBitsPerSec(8000);
  client.SetActive(true);
  ASSERT_TRUE(WaitForLine("connect", 20000)) << FLog.Text();  // the handshake is throttled too

  std::string big(65536, 'x');
  auto writer = std::async(std::launch::async, [&] {
    try {
      client.WriteData(big);
    } catch (const std::exception&) {
      // the connection went while writing: fine here
    }
  });
  ASSERT_EQ(writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the write was not throttled";
  const auto start = TClock::now();
  client.SetActive(false);
  EXPECT_LT(MsSince(start), 10000) << "the disconnect waited for the throttle";
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the throttled write did not end";
  EXPECT_FALSE(client.Active());
}

INSTANTIATE_TEST_SUITE_P(CleanDisconnect, ClientThrottleDisconnect, ::testing::Bool());

}  // namespace
}  // namespace wpk
