// The questions a client asks its attached API component: the activation
// hook before a connect and the keep-alive hook when a heartbeat is due.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/ws_client.h"
#include "support/test_support.h"

namespace wpk {
namespace {

using test::NewConnection;
using test::TEventLog;

class THookAPI : public TwpkWSAPI_client {
public:
  explicit THookAPI(TEventLog& aLog) : FLog(aLog) {}
  ~THookAPI() override { Destroying(); }
  void DoClientActivating() override { FLog.Add("activating"); }
  bool DoKeepAlive() override {
    FLog.Add("keep-alive");
    return FKeepAlive;
  }
  bool FKeepAlive = false;

private:
  TEventLog& FLog;
};

// A client whose Active a test decides.
class TStateClient : public TwpkWSComponent_WSClient {
public:
  ~TStateClient() override { Destroying(); }
  bool Active() const override { return FActive; }
  bool FActive = false;
};

TEST(APIHooks, ActivationHookRunsBeforeTheConnectAttempt) {
  TEventLog log;
  TwpkWebSocketClient client;
  client.SetNotifyEvents(neNoSync);
  client.SetURL("ws://127.0.0.1:" + std::to_string(test::UnusedPort()) + "/");
  client.OnBeforeConnect = [&log](TwpkWSClient*) { log.Add("before connect"); };
  client.OnException = [&log](TwpkWSConnectionPtr, const std::exception&) { log.Add("refused"); };

  client.SetActive(true);  // nothing attached: no hook
  THookAPI api(log);
  api.SetClient(&client);
  client.SetActive(true);
  api.SetClient(nullptr);
  client.SetActive(true);  // detached again: no hook
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"before connect", "refused", "activating", "before connect",
                                      "refused", "before connect", "refused"}));
  EXPECT_FALSE(client.Active());
}

TEST(APIHooks, ActivationHookOnlyWhileTheClientIsNotActive) {
  TEventLog log;
  TStateClient client;
  THookAPI api(log);
  api.SetClient(&client);
  client.FActive = true;
  client.SetActive(true);
  EXPECT_EQ(log.Count(), 0u);
  client.FActive = false;
  client.SetActive(false);  // deactivating asks nothing
  EXPECT_EQ(log.Count(), 0u);
  client.SetActive(true);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"activating"});
}

TEST(APIHooks, KeepAliveIsAskedForConnectionsWithoutSubProtocol) {
  TEventLog log;
  TStateClient client;
  auto plain = NewConnection();
  auto chat = NewConnection();
  chat->SetProtocol("chat");
  EXPECT_FALSE(client.DoAPIKeepAlive(plain)) << "no API component: the client pings";

  THookAPI api(log);
  api.SetClient(&client);
  EXPECT_FALSE(client.DoAPIKeepAlive(plain));  // the API component sent nothing
  api.FKeepAlive = true;
  EXPECT_TRUE(client.DoAPIKeepAlive(plain));
  EXPECT_FALSE(client.DoAPIKeepAlive(chat));     // a sub-protocol: not asked
  EXPECT_FALSE(client.DoAPIKeepAlive(nullptr));  // no connection: not asked
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"keep-alive", "keep-alive"}));

  // The base answer is false.
  struct TBaseAPI : TwpkWSAPI_client {
    ~TBaseAPI() override { Destroying(); }
  } base;
  base.SetClient(&client);
  EXPECT_FALSE(client.DoAPIKeepAlive(plain));
}

}  // namespace
}  // namespace wpk
