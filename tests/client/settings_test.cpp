// The client's defaults, the URL setter and the loading phase.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/dispatcher.h"
#include "base/exceptions.h"
#include "client/ws_client.h"
#include "support/test_support.h"

namespace wpk {
namespace {

// Pins the values a freshly constructed client reports before any setter runs; a change to a
// constructor default has to be mirrored here.
TEST(ClientSettings, Defaults) {
  TwpkWebSocketClient client;
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(client.Host(), "");
  EXPECT_EQ(client.Port(), 80);
  EXPECT_FALSE(client.TLS());
  EXPECT_EQ(client.ConnectTimeout(), 0);
  EXPECT_EQ(client.ReadTimeout(), -1);
  EXPECT_EQ(client.WriteTimeout(), 0);
  EXPECT_EQ(client.LingerState(), -1);
  EXPECT_FALSE(client.UseNagle());
  EXPECT_EQ(client.BoundPortMin(), 0);
  EXPECT_EQ(client.BoundPortMax(), 0);
  EXPECT_EQ(client.IPVersion(), Id_IPv4);
  EXPECT_EQ(client.NotifyEvents(), neAsynchronous);
  EXPECT_FALSE(client.FreeConnectionOnDestroy());
  EXPECT_FALSE(client.QueueMessages());
  EXPECT_EQ(client.Version(), "2025.5.0");
  EXPECT_EQ(client.Connection(), nullptr);
  EXPECT_EQ(client.Protocol(), "");
  // Option objects.
  EXPECT_FALSE(client.Proxy().Enabled());
  EXPECT_EQ(client.Proxy().Port(), 8080);
  EXPECT_EQ(client.Proxy().ProxyType(), pxyHTTP);
  EXPECT_FALSE(client.HeartBeat().Enabled());
  EXPECT_EQ(client.HeartBeat().HearBeatType(), hbtAlways);
  EXPECT_EQ(client.HeartBeat().Interval(), 300);
  EXPECT_EQ(client.HeartBeat().Timeout(), 0);
  EXPECT_FALSE(client.WatchDog().Enabled());
  EXPECT_EQ(client.WatchDog().Interval(), 10);
  EXPECT_EQ(client.WatchDog().Attempts(), 0);
  EXPECT_FALSE(client.TCPKeepAlive().Enabled());
  EXPECT_EQ(client.TCPKeepAlive().Time(), 7200000);
  EXPECT_EQ(client.TCPKeepAlive().Interval(), 1000);
  EXPECT_FALSE(client.Authentication().Enabled());
  EXPECT_TRUE(client.Authentication().URL().Enabled());
  EXPECT_FALSE(client.Authentication().Session().Enabled());
  EXPECT_FALSE(client.Authentication().Basic().Enabled());
  EXPECT_FALSE(client.Authentication().Token().Enabled());
  EXPECT_EQ(client.Authentication().Token().AuthName(), "Bearer");
  EXPECT_FALSE(client.Options().CleanDisconnect());
  EXPECT_EQ(client.Options().FragmentedMessages(), frgOnlyBuffer);
  EXPECT_EQ(client.Options().Origin(), "");
  EXPECT_EQ(client.Options().Parameters(), "/");
  EXPECT_TRUE(client.Options().RaiseDisconnectExceptions());
  EXPECT_FALSE(client.Options().ValidateUTF8());
  EXPECT_TRUE(client.Specifications().RFC6455());
  EXPECT_FALSE(client.Specifications().Drafts().Hixie76());
  EXPECT_EQ(client.Extensions().Mode(), appClient);
  EXPECT_EQ(client.QueueOptions().Text().Level(), qmNone);
  EXPECT_EQ(client.QueueOptions().Binary().Level(), qmNone);
  EXPECT_EQ(client.QueueOptions().Ping().Level(), qmNone);
  EXPECT_FALSE(client.LogFile().Enabled());
  EXPECT_FALSE(client.Throttle().Enabled());
  EXPECT_EQ(client.Throttle().BitsPerSec(), 0);
  EXPECT_FALSE(client.LoadBalancer().Enabled());
  EXPECT_EQ(client.LoadBalancer().Port(), 0);
  // Switching notifications to neNoSync also turns FreeConnectionOnDestroy on; the false seen
  // above belongs to the default neAsynchronous.
  client.SetNotifyEvents(neNoSync);
  EXPECT_TRUE(client.FreeConnectionOnDestroy());
}

// SetOptions and SetHeartBeat copy the objects they get: changing options after the call leaves
// the client's Origin as it was.
TEST(ClientSettings, OptionSettersCopy) {
  TwpkWebSocketClient client;
  TwpkWSOptionsClient options;
  options.SetParameters("chat");
  options.SetOrigin("https://origin.test");
  client.SetOptions(options);
  options.SetOrigin("changed later");
  EXPECT_EQ(client.Options().Origin(), "https://origin.test");
  // "chat" was set without a slash and reads back as "/chat", so the path gets a leading slash.
  EXPECT_EQ(client.Options().Parameters(), "/chat");
  TwpkWSHeartBeat_Options heartBeat;
  heartBeat.SetInterval(30);
  client.SetHeartBeat(heartBeat);
  EXPECT_EQ(client.HeartBeat().Interval(), 30);
}

// One URL and the parts SetURL is expected to derive from it.
struct TURLCase {
  std::string URL;
  std::string Host;
  int32_t Port;
  bool TLS;
  bool RFC6455;
  std::string Parameters;
};

TEST(ClientSettings, URLSetter) {
  // wss and tcps turn TLS on, and wss without a port gives 443 while ws, tcp and http give 80; tcp
  // and tcps turn RFC6455 off; the fragment after '#' is dropped; the brackets of an IPv6 host are
  // removed; "WSS" is not taken as wss, so TLS stays off on port 80.
  const std::vector<TURLCase> cases = {
      {"wss://api.test/v1/realtime?model=m", "api.test", 443, true, true, "/v1/realtime?model=m"},
      {"ws://127.0.0.1:8080", "127.0.0.1", 8080, false, true, "/"},
      {"tcps://feed.test:9000/x", "feed.test", 9000, true, false, "/x"},
      {"tcp://feed.test", "feed.test", 80, false, false, "/"},
      {"http://plain.test/a?b=c#frag", "plain.test", 80, false, true, "/a?b=c"},
      {"wss://[::1]:9443/p", "::1", 9443, true, true, "/p"},
      {"WSS://upper.test/", "upper.test", 80, false, true, "/"},  // schemes compare exactly
  };
  for (const auto& c : cases) {
    // A fresh client for each case, so values from the previous URL cannot carry over.
    TwpkWebSocketClient client;
    client.SetURL(c.URL);
    EXPECT_EQ(client.Host(), c.Host) << c.URL;
    EXPECT_EQ(client.Port(), c.Port) << c.URL;
    EXPECT_EQ(client.TLS(), c.TLS) << c.URL;
    EXPECT_EQ(client.Specifications().RFC6455(), c.RFC6455) << c.URL;
    EXPECT_EQ(client.Options().Parameters(), c.Parameters) << c.URL;
  }
}

// A port of "https" cannot be converted: SetURL throws EwpkConvertError after storing the new host
// and TLS but before the port and path, which keep 81 and "/old" from the first URL.
TEST(ClientSettings, URLWithANonNumericPortRaisesAfterHostAndTLS) {
  TwpkWebSocketClient client;
  client.SetURL("ws://before.test:81/old");
  EXPECT_THROW(client.SetURL("wss://after.test:https/new"), EwpkConvertError);
  EXPECT_EQ(client.Host(), "after.test");
  EXPECT_TRUE(client.TLS());
  EXPECT_EQ(client.Port(), 81);
  EXPECT_EQ(client.Options().Parameters(), "/old");
}

// Between BeginLoading and Loaded, SetActive(true) only records the flag; Loaded then connects
// once, so OnBeforeConnect fires once.
TEST(ClientSettings, StoredActiveConnectsOnceAfterLoading) {
  TwpkWebSocketClient client;
  int beforeConnect = 0;
  std::vector<std::string> exceptions;
  client.OnBeforeConnect = [&](TwpkWSClient*) { ++beforeConnect; };
  client.OnException = [&](TwpkWSConnectionPtr c, const std::exception& E) {
    exceptions.push_back(std::string(c ? "with connection: " : "") + E.what());
  };
  client.BeginLoading();
  // UnusedPort gives a port with no listener, so the connection is refused.
  client.SetURL("ws://127.0.0.1:" + std::to_string(test::UnusedPort()) + "/");
  client.SetActive(true);
  EXPECT_TRUE(client.Active());  // stored while loading
  EXPECT_EQ(beforeConnect, 0);
  client.Loaded();
  EXPECT_EQ(beforeConnect, 1);
  // The refusal reaches OnException with a null connection, hence no "with connection: " prefix,
  // and Active falls back to false.
  ASSERT_EQ(exceptions.size(), 1u);  // refused: reported without a connection
  EXPECT_NE(exceptions[0].find("Connection refused"), std::string::npos) << exceptions[0];
  EXPECT_FALSE(client.Active());
}

// A port of 70000 lies above 65535: SetActive does not throw but reports "Port 70000 out of range"
// through OnException, and a later Connect returns false.
TEST(ClientSettings, PortOutOfRangeIsReportedNotRaised) {
  TwpkWebSocketClient client;
  std::vector<std::string> exceptions;
  client.OnException = [&](TwpkWSConnectionPtr, const std::exception& E) {
    exceptions.push_back(E.what());
  };
  client.SetHost("127.0.0.1");
  client.SetPort(70000);
  EXPECT_NO_THROW(client.SetActive(true));
  EXPECT_EQ(exceptions, std::vector<std::string>{"Port 70000 out of range"});
  EXPECT_FALSE(client.Connect(1000));  // fails at once
  EXPECT_NO_THROW(client.SetActive(false));
}

// The TCP client's read time-out becomes 100 only when RFC6455 is off, ReadTimeout is -1 and the
// TLS version is 1.3; each other row changes one of the three and keeps the value as set.
TEST(ClientSettings, ReadTimeoutSpecialCaseForPlainTCPWithTLS13) {
  struct TCase {
    bool RFC6455;
    int32_t ReadTimeout;
    TwsTLSVersions Version;
    int32_t Expected;
  };
  for (const auto& c : {TCase{false, -1, tls1_3, 100}, TCase{true, -1, tls1_3, -1},
                        TCase{false, 0, tls1_3, 0}, TCase{false, -1, tls1_2, -1}}) {
    TwpkWebSocketClient client;
    // The port has no listener; the refusal is reported to this empty handler.
    client.OnException = [](TwpkWSConnectionPtr, const std::exception&) {};  // refused
    client.SetHost("127.0.0.1");
    client.SetPort(test::UnusedPort());
    client.Specifications().SetRFC6455(c.RFC6455);
    client.SetReadTimeout(c.ReadTimeout);
    client.TLSOptions().SetVersion(c.Version);
    client.SetActive(true);
    // Read after SetActive, which hands the settings to the inner TCP client.
    EXPECT_EQ(client.TCPClient()->ReadTimeout(), c.Expected)
        << c.RFC6455 << " " << c.ReadTimeout << " " << int(c.Version);
  }
}

TEST(ClientSettings, TCPClientGetsTheConnectSettings) {
  TwpkWebSocketClient client;
  client.OnException = [](TwpkWSConnectionPtr, const std::exception&) {};
  client.SetHost("127.0.0.1");
  client.SetPort(test::UnusedPort());
  client.SetConnectTimeout(1234);
  client.SetBoundPortMin(0);
  client.SetLingerState(5);
  client.SetIPVersion(Id_IPv4);
  client.SetActive(true);
  // After SetActive the inner TCP client holds the host, the port, the connect time-out, the
  // linger state and the Nagle setting.
  TwpkWSCustomClient* tcp = client.TCPClient();
  EXPECT_EQ(tcp->Host(), "127.0.0.1");
  EXPECT_EQ(tcp->Port(), client.Port());
  EXPECT_EQ(tcp->ConnectTimeout(), 1234);
  EXPECT_EQ(tcp->LingerState(), 5);
  EXPECT_FALSE(tcp->UseNagle());
  // Connect(aTimeout) connects with the TCP client's own time-out and
  // restores the property.
  client.Connect(100);
  // After the call the inner time-out reads 0, neither 100 nor 1234, while the client's own
  // property keeps 1234.
  EXPECT_EQ(client.TCPClient()->ConnectTimeout(), 0);
  EXPECT_EQ(client.ConnectTimeout(), 1234);
}

}  // namespace
}  // namespace wpk
