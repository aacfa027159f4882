// The connection object: defaults, options, subscriptions, write-and-wait.
#include <gtest/gtest.h>

#include <chrono>

#include "support/memory_connection.h"

using namespace wpk;
using namespace wpktest;

TEST(Connection, Defaults) {
  TMemoryConnection c;
  EXPECT_FALSE(c.Enabled());
  EXPECT_FALSE(c.Disconnected());
  EXPECT_EQ(c.CloseCode(), 0);
  EXPECT_EQ(c.ReadTimeOut(), 10);
  EXPECT_EQ(c.ReadBufferSize(), 16384);
  EXPECT_FALSE(c.ValidateUTF8());
  EXPECT_EQ(c.FragmentedMessages(), frgOnlyBuffer);
  EXPECT_TRUE(c.RaiseDisconnectExceptions());
  EXPECT_TRUE(c.CleanDisconnect());
  EXPECT_FALSE(c.Masked());
  EXPECT_EQ(c.Specification(), spRFC6455);
  EXPECT_EQ(c.Transport(), trpUndefined);
  EXPECT_EQ(c.Software(), "Vexlo 2025.5.0");
  EXPECT_EQ(c.MaxMessageSize(), 67108864);
  EXPECT_TRUE(c.NotifyConnection());
  EXPECT_TRUE(c.NotifyDisconnection());
  EXPECT_EQ(c.FirstPing(), TwpkDateTime{});
  EXPECT_FALSE(c.Extensions().ExtensionNegotiated());
  EXPECT_FALSE(c.Extensions().Compression());
  EXPECT_EQ(c.QueueOptions().Text().Level(), qmNone);
  EXPECT_EQ(c.QueueLevel(qmLevel0), nullptr);
  EXPECT_FALSE(c.DoDisconnect());
}

TEST(Connection, OptionObjectsAreCopiedNotReplaced) {
  TMemoryConnection c;
  TwpkWSQueueOptions queues;
  queues.Text().SetLevel(qmLevel2);
  queues.Ping().SetLevel(qmLevel1);
  TwpkWSQueueOptions* before = &c.QueueOptions();
  c.SetQueueOptions(queues);
  EXPECT_EQ(&c.QueueOptions(), before);
  EXPECT_EQ(c.QueueOptions().Text().Level(), qmLevel2);
  EXPECT_EQ(c.QueueOptions().Ping().Level(), qmLevel1);
  EXPECT_EQ(c.QueueOptions().Binary().Level(), qmNone);
  TwpkWSExtensions extensions;
  extensions.SetMode(appClient);
  c.SetExtensions(extensions);
  EXPECT_EQ(c.Extensions().Mode(), appClient);
  c.SetMaxMessageSize(1234);
  EXPECT_EQ(c.Extensions().MaxInflateSize(), 1234);
}

TEST(Connection, Subscriptions) {
  TMemoryConnection c;
  std::vector<std::string> added, removed;
  c.OnSubscription = [&](TwpkWSConnection*, const std::string& s) { added.push_back(s); };
  c.OnUnSubscription = [&](TwpkWSConnection*, const std::string& s) { removed.push_back(s); };
  EXPECT_TRUE(c.Subscribed(""));
  c.DoSubscribe("a,b,a");
  EXPECT_EQ(added, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.Subscriptions().Count(), 2);
  EXPECT_TRUE(c.Subscribed("B"));
  EXPECT_TRUE(c.Subscribed("x,b"));
  EXPECT_FALSE(c.Subscribed("x,y"));
  c.DoUnSubscribe("b,zz");
  EXPECT_EQ(removed, (std::vector<std::string>{"b"}));
  EXPECT_FALSE(c.Subscribed("b"));
}

TEST(Connection, WriteAndWaitData) {
  TMemoryConnection c;
  TMemoryConnection::MakeClient(c);
  c.SetMsgReceived("stale");
  // Time-out 0: sent, nothing awaited.
  EXPECT_EQ(c.WriteAndWaitData("question", 0), "");
  EXPECT_EQ(c.MsgReceived(), "");
  ASSERT_EQ(c.WrittenFrames().size(), 1u);
  EXPECT_EQ(c.WrittenFrames()[0].Text(), "question");
  // An answer stored by the reader ends the wait.
  c.OnWrite = [&] { c.SetMsgReceived("answer"); };
  EXPECT_EQ(c.WriteAndWaitData("question", 5000), "answer");
  // No answer: empty after the time-out; a disconnected connection stops at once.
  c.OnWrite = nullptr;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.WriteAndWaitData("q", 100), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
  c.SetDisconnected(true);
  EXPECT_EQ(c.WriteAndWaitData("q", 60000), "");

  TMemoryConnection b;
  TMemoryConnection::MakeClient(b);
  b.OnWrite = [&] { b.SetMsgBinaryReceived(Bytes("reply")); };
  TwpkStringStream request("req");
  TwpkMemoryStream* reply = b.WriteAndWaitData(request, 0, stmNone, 5000);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Position(), 0);
  EXPECT_EQ(reply->Bytes(), Bytes("reply"));
  EXPECT_EQ(b.WriteAndWaitData(request, 0, stmNone, 0), nullptr);
}

TEST(Connection, MessageEventsCarryTheConnection) {
  TMemoryConnection c;
  TMemoryConnection::MakeClient(c);
  TwpkWSConnection* seen = nullptr;
  c.OnMessage = [&](TwpkWSConnection* Connection, const std::string&) { seen = Connection; };
  c.FeedAndRead(ServerFrame(0x81, "x"), 10);
  EXPECT_EQ(seen, &c);
  EXPECT_NE(c.LastMsgRcv(), TwpkDateTime{});
}
