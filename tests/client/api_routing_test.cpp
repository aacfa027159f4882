// Routing of a client's notifications to an attached API component, with
// and without RawMessages, and the attachment rules on the client's side.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "client/ws_component.h"
#include "support/test_support.h"

namespace wpk {
namespace {

using test::NewConnection;
using test::TEventLog;

// An API component that records what reaches it.
class TTestAPI : public TwpkWSAPI_client {
public:
  explicit TTestAPI(TEventLog& aLog) : FLog(aLog) {
    OnConnect = [this](TwpkWSConnectionPtr) { FLog.Add("api connect"); };
    OnDisconnect = [this](TwpkWSConnectionPtr, int aCode) {
      FLog.Add("api disconnect " + std::to_string(aCode));
    };
    OnMessage = [this](TwpkWSConnectionPtr, const std::string& t) { FLog.Add("api message " + t); };
    OnBinary = [this](TwpkWSConnectionPtr, TwpkMemoryStream&) { FLog.Add("api binary"); };
    OnFragmented = [this](TwpkWSConnectionPtr, TwpkMemoryStream&, TOpcode, bool) {
      FLog.Add("api fragment");
    };
    OnError = [this](TwpkWSConnectionPtr, const std::string& e) { FLog.Add("api error " + e); };
    OnException = [this](TwpkWSConnectionPtr c, const std::exception& E) {
      FLog.Add(std::string("api exception ") + E.what() + (c ? "" : " (no connection)"));
    };
  }
  ~TTestAPI() override { Destroying(); }
  std::string URL() const override { return FURL; }
  bool DoRawMessage(const std::string& aText) override {
    FLog.Add("api raw " + aText);
    return true;
  }
  std::string FURL = "wss://api.test/v1/stream?x=1";

private:
  TEventLog& FLog;
};

class TTestClient : public TwpkWSComponent_WSClient {
public:
  ~TTestClient() override { Destroying(); }
};

void RecordClient(TwpkWSComponent_Base& aClient, TEventLog& aLog) {
  aClient.OnConnect = [&aLog](TwpkWSConnectionPtr) { aLog.Add("client connect"); };
  aClient.OnDisconnect = [&aLog](TwpkWSConnectionPtr, int aCode) {
    aLog.Add("client disconnect " + std::to_string(aCode));
  };
  aClient.OnMessage = [&aLog](TwpkWSConnectionPtr, const std::string& t) {
    aLog.Add("client message " + t);
  };
  aClient.OnBinary = [&aLog](TwpkWSConnectionPtr, TwpkMemoryStream&) { aLog.Add("client binary"); };
  aClient.OnFragmented = [&aLog](TwpkWSConnectionPtr, TwpkMemoryStream&, TOpcode, bool) {
    aLog.Add("client fragment");
  };
  aClient.OnError = [&aLog](TwpkWSConnectionPtr, const std::string& e) {
    aLog.Add("client error " + e);
  };
  aClient.OnException = [&aLog](TwpkWSConnectionPtr c, const std::exception& E) {
    aLog.Add(std::string("client exception ") + E.what() + (c ? "" : " (no connection)"));
  };
}

void ProduceAll(TwpkWSComponent_Base& aClient) {
  auto connection = NewConnection();
  aClient.DoNotifyConnect(connection);
  connection->SetMsgReceived("hi");
  aClient.DoNotifyMessage(connection);
  aClient.DoNotifyBinary(connection);
  TwpkBytesStream data(TBytes{1});
  aClient.DoNotifyFragmented(connection, data, opText, false);
  aClient.DoError(connection, "bad");
  const EwpkException e("boom");
  aClient.DoException(NewConnection(), "boom", true, &e);
  aClient.DoException(nullptr, "refused", true, &e);
  connection->SetCloseCode(1000);
  aClient.DoNotifyDisconnect(connection);
}

struct TRoutingCase {
  const char* Name;
  bool Attach;
  bool RawMessages;
  std::vector<std::string> Expected;
};

TEST(APIRouting, Table) {
  const std::vector<TRoutingCase> cases = {
      {"no API",
       false,
       false,
       {"client connect", "client message hi", "client binary", "client fragment",
        "client error bad", "client exception boom", "client exception boom (no connection)",
        "client disconnect 1000"}},
      {"API",
       true,
       false,
       {"api connect", "api message hi", "api binary", "api fragment", "api error bad",
        "api exception boom", "client exception boom (no connection)", "api disconnect 1000"}},
      {"API with raw messages",
       true,
       true,
       {"client connect", "api raw hi", "client message hi", "client binary", "client fragment",
        "client error bad", "client exception boom", "client exception boom (no connection)",
        "client disconnect 1000"}},
  };
  for (const auto& c : cases) {
    TEventLog log;
    TTestClient client;
    client.SetNotifyEvents(neNoSync);
    RecordClient(client, log);
    TTestAPI api(log);
    api.SetRawMessages(c.RawMessages);
    if (c.Attach) api.SetClient(&client);
    ProduceAll(client);
    EXPECT_EQ(log.Lines(), c.Expected) << c.Name;
  }
}

TEST(APIRouting, ReportsReachTheAPIWhenOnlyItHasHandlers) {
  TEventLog log;
  TTestClient client;
  client.SetNotifyEvents(neNoSync);
  TTestAPI api(log);
  api.SetClient(&client);
  auto connection = NewConnection();
  const EwpkException e("Error Decoding Header: Switching Protocols [HTTP/1.1 401 Unauthorized]");
  client.DoException(connection, e.what(), true, &e);
  client.DoError(NewConnection(), "bad");
  client.DoException(nullptr, "refused", true, &e);  // without a connection: the client's own only
  EXPECT_EQ(
      log.Lines(),
      (std::vector<std::string>{
          "api exception Error Decoding Header: Switching Protocols [HTTP/1.1 401 Unauthorized]",
          "api error bad"}));
  EXPECT_TRUE(connection->Disconnected());
}

TEST(APIRouting, RegistrationTakesTheEndpointAndTheNotifyMode) {
  TEventLog log;
  TTestClient client;
  client.SetNotifyEvents(neSynchronous);
  TTestAPI api(log);
  api.SetClient(&client);
  EXPECT_EQ(client.API(), &api);
  EXPECT_EQ(api.NotifyEvents(), neSynchronous);
  EXPECT_EQ(client.Host(), "api.test");
  EXPECT_EQ(client.Port(), 443);
  EXPECT_TRUE(client.TLS());
  EXPECT_EQ(client.Options().Parameters(), "/v1/stream?x=1");
  api.SetClient(nullptr);
  EXPECT_EQ(client.API(), nullptr);
}

TEST(APIRouting, ClientDestroyedFirstIsForgotten) {
  TEventLog log;
  TTestAPI api(log);
  {
    TTestClient client;
    api.SetClient(&client);
  }
  EXPECT_EQ(api.Client(), nullptr);
}

TEST(APIRouting, PlainAPIObjectsAreRefused) {
  struct TPlain : TwpkWSAPI {
    ~TPlain() override { Destroying(); }
  };
  TTestClient client;
  TPlain plain;
  try {
    client.RegisterAPI(&plain);
    ADD_FAILURE() << "accepted";
  } catch (const EwpkException& E) {
    EXPECT_STREQ(E.what(), "Error API: TPlain not supported.");
  }
  EXPECT_EQ(client.API(), nullptr);
}

}  // namespace
}  // namespace wpk
