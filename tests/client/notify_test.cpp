// Event notification: the three delivery modes, pending-list drains, the
// pause of message delivery, the error and exception entry points and the
// copies of exceptions that cross threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "base/dispatcher.h"
#include "base/on_exit.h"
#include "client/ws_component_base.h"
#include "support/test_support.h"
#include "transport/id_exceptions.h"
#include "websocket/ws_exception.h"

namespace wpk {
namespace {

using test::NewConnection;
using test::TEventLog;

// Hooks every event of the component into the log.
void Record(TwpkWSComponent_Base& aComponent, TEventLog& aLog) {
  aComponent.OnConnect = [&aLog](TwpkWSConnectionPtr) { aLog.Add("connect"); };
  aComponent.OnDisconnect = [&aLog](TwpkWSConnectionPtr, int aCode) {
    aLog.Add("disconnect " + std::to_string(aCode));
  };
  aComponent.OnMessage = [&aLog](TwpkWSConnectionPtr, const std::string& aText) {
    aLog.Add("message " + aText);
  };
  aComponent.OnBinary = [&aLog](TwpkWSConnectionPtr, TwpkMemoryStream& aData) {
    aLog.Add("binary " + std::to_string(aData.Size()));
  };
  aComponent.OnFragmented = [&aLog](TwpkWSConnectionPtr, TwpkMemoryStream& aData, TOpcode aOpCode,
                                    bool aContinuation) {
    aLog.Add("fragment " + std::to_string(aData.Size()) + " op" + std::to_string(aOpCode) +
             (aContinuation ? " more" : " last"));
  };
  aComponent.OnError = [&aLog](TwpkWSConnectionPtr, const std::string& aError) {
    aLog.Add("error " + aError);
  };
  aComponent.OnException = [&aLog](TwpkWSConnectionPtr c, const std::exception& E) {
    aLog.Add(std::string("exception ") + E.what() + (c ? "" : " (no connection)"));
  };
}

// One of each occurrence, as a reading thread produces them.
void ProduceSession(TwpkWSComponent_Base& aComponent) {
  auto connection = NewConnection();
  aComponent.DoNotifyConnect(connection);
  for (const char* text : {"a", "b", "c"}) {
    connection->SetMsgReceived(text);
    aComponent.DoNotifyMessage(connection);
  }
  connection->SetMsgBinaryReceived(TBytes{1, 2, 3});
  aComponent.DoNotifyBinary(connection);
  TwpkBytesStream fragment(TBytes{9, 9});
  aComponent.DoNotifyFragmented(connection, fragment, opBinary, true);
  connection->SetMsgError("bad frame");
  aComponent.DoNotifyError(connection);
  connection->SetCloseCode(4001);
  aComponent.DoNotifyDisconnect(connection);
}

const std::vector<std::string> kSession = {
    "connect",  "message a",           "message b",       "message c",
    "binary 3", "fragment 2 op2 more", "error bad frame", "disconnect 4001"};

TEST(NotifyModes, NoSyncDeliversOnTheProducingThread) {
  TwpkWSComponent_Base component;
  component.SetNotifyEvents(neNoSync);
  TEventLog log;
  Record(component, log);
  std::thread::id producer;
  std::thread worker([&] {
    producer = std::this_thread::get_id();
    ProduceSession(component);
  });
  worker.join();
  EXPECT_EQ(log.Lines(), kSession);
  for (auto id : log.Threads()) EXPECT_EQ(id, producer);
}

TEST(NotifyModes, AsynchronousQueuesToTheMainThreadInOrder) {
  TwpkWSComponent_Base component;
  component.SetNotifyEvents(neAsynchronous);
  TEventLog log;
  Record(component, log);
  std::thread worker([&] { ProduceSession(component); });
  worker.join();  // the producer did not wait for any handler
  EXPECT_EQ(log.Count(), 0u);
  ASSERT_TRUE(wpkRunUntil([&] { return log.Count() == kSession.size(); }, 5000)) << log.Text();
  EXPECT_EQ(log.Lines(), kSession);
  for (auto id : log.Threads()) EXPECT_EQ(id, std::this_thread::get_id());
}

// The stored message itself reaches the handler (no copy on the way), in
// every mode, and a newer message never changes one already on its way.
TEST(NotifyModes, HandlersGetTheStoredMessagesThemselves) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(mode);
    TwpkWSComponent_Base component;
    component.SetNotifyEvents(mode);
    std::vector<const void*> textSeen, binarySeen;
    std::vector<std::string> texts;
    component.OnMessage = [&](TwpkWSConnectionPtr, const std::string& aText) {
      textSeen.push_back(aText.data());
      texts.push_back(aText);
    };
    component.OnBinary = [&](TwpkWSConnectionPtr, TwpkMemoryStream& aData) {
      binarySeen.push_back(aData.Memory());
    };
    auto connection = NewConnection();
    std::vector<const void*> textStored, binaryStored;
    std::atomic<bool> produced{false};
    std::thread worker([&] {
      TOnExit done([&] { produced = true; });
      for (std::string text : {std::string(100, 'a'), std::string(100, 'b')}) {
        connection->SetMsgReceived(std::move(text));
        textStored.push_back(connection->MsgReceivedText()->data());
        component.DoNotifyMessage(connection);
      }
      connection->SetMsgBinaryReceived(TBytes(100, 7));
      binaryStored.push_back(connection->MsgBinaryReceived()->Memory());
      component.DoNotifyBinary(connection);
    });
    // (A synchronous producer waits for the main thread: it is pumped until
    // the worker is through.)
    const bool delivered = wpkRunUntil([&] { return produced && binarySeen.size() == 1; }, 5000);
    wpkRunUntil([&] { return produced.load(); }, 5000);
    worker.join();
    ASSERT_TRUE(delivered) << "not every message was delivered";
    EXPECT_EQ(textSeen, textStored);
    EXPECT_EQ(binarySeen, binaryStored);
    EXPECT_EQ(texts, (std::vector<std::string>{std::string(100, 'a'), std::string(100, 'b')}));
  }
}

TEST(NotifyModes, AsynchronousOnTheMainThreadRunsAtOnce) {
  TwpkWSComponent_Base component;
  TEventLog log;
  Record(component, log);
  ProduceSession(component);
  EXPECT_EQ(log.Lines(), kSession);
}

TEST(NotifyModes, SynchronousProducerWaitsForTheMainThread) {
  TwpkWSComponent_Base component;
  component.SetNotifyEvents(neSynchronous);
  TEventLog log;
  Record(component, log);
  std::atomic<bool> done{false};
  std::vector<size_t> seenAfterEachCall;
  std::thread worker([&] {
    auto connection = NewConnection();
    for (const char* text : {"x", "y"}) {
      connection->SetMsgReceived(text);
      component.DoNotifyMessage(connection);
      seenAfterEachCall.push_back(log.Count());  // the handler ran before the call returned
    }
    done = true;
  });
  ASSERT_TRUE(wpkRunUntil([&] { return done.load(); }, 5000));
  worker.join();
  EXPECT_EQ(seenAfterEachCall, (std::vector<size_t>{1, 2}));
  for (auto id : log.Threads()) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(NotifyModes, SynchronousHandlerExceptionReachesTheProducer) {
  TwpkWSComponent_Base component;
  component.SetNotifyEvents(neSynchronous);
  component.OnMessage = [](TwpkWSConnectionPtr, const std::string&) {
    throw std::runtime_error("handler failed");
  };
  std::atomic<bool> done{false};
  std::string caught;
  std::thread worker([&] {
    auto connection = NewConnection();
    connection->SetMsgReceived("x");
    try {
      component.DoNotifyMessage(connection);
    } catch (const std::exception& E) {
      caught = E.what();
    }
    done = true;
  });
  ASSERT_TRUE(wpkRunUntil([&] { return done.load(); }, 5000));
  worker.join();
  EXPECT_EQ(caught, "handler failed");
}

TEST(NotifyDrains, TenMessagesWhileTheMainThreadIsBusyArriveInOrder) {
  TwpkWSComponent_Base component;
  TEventLog log;
  Record(component, log);
  std::thread worker([&] {
    auto connection = NewConnection();
    for (int i = 0; i < 10; ++i) {
      connection->SetMsgReceived(std::to_string(i));
      component.DoNotifyMessage(connection);
    }
  });
  worker.join();
  ASSERT_TRUE(wpkRunUntil([&] { return log.Count() == 10; }, 5000));
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("message " + std::to_string(i));
  EXPECT_EQ(log.Lines(), expected);
  EXPECT_TRUE(wpkRunUntil([] { return wpkPendingCallCount() == 0; }, 5000));
  EXPECT_EQ(log.Count(), 10u);  // the other drain calls found nothing to do
}

TEST(NotifyDrains, LargeMessagesShareTheReadingThreadsWakeUpsAndSmallOnesWakeAtOnce) {
  TwpkWSComponent_Base component;  // neAsynchronous
  TEventLog log;
  Record(component, log);
  std::atomic<int> wakeUps{0};
  wpkSetMainThreadWakeUp([&] { ++wakeUps; });
  TOnExit unhook([] { wpkSetMainThreadWakeUp(nullptr); });
  constexpr size_t kLarge = TwpkWSComponent_Base::kLargeNotifySize;
  auto connection = NewConnection();
  auto postBinary = [&](size_t aSize) {
    connection->SetMsgBinaryReceived(TBytes(aSize, 1));
    component.DoNotifyBinary(connection);
  };
  std::vector<int> seen;  // wake-ups so far, after each step
  std::thread reader([&] {
    {
      TwpkWakeUpBatch batch;
      for (int i = 0; i < 3; ++i) postBinary(kLarge);
      seen.push_back(wakeUps.load());
    }
    seen.push_back(wakeUps.load());  // the batch's end gives the held one
  });
  reader.join();
  ASSERT_TRUE(wpkRunUntil([&] { return log.Count() == 3; }, 5000));
  std::thread again([&] {
    TwpkWakeUpBatch batch;
    postBinary(kLarge);
    seen.push_back(wakeUps.load());
    postBinary(kLarge - 1);  // below the size: wakes at once, for both
    seen.push_back(wakeUps.load());
  });
  again.join();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 1, 2}));
  ASSERT_TRUE(wpkRunUntil([&] { return log.Count() == 5; }, 5000));
  const std::string large = "binary " + std::to_string(kLarge);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{large, large, large, large,
                                                   "binary " + std::to_string(kLarge - 1)}));
}

TEST(NotifyDrains, HandlerThatPumpsDoesNotReceiveTheNextMessageInsideItself) {
  TwpkWSComponent_Base component;
  int depth = 0, maxDepth = 0;
  std::vector<std::string> seen;
  component.OnMessage = [&](TwpkWSConnectionPtr, const std::string& aText) {
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    seen.push_back(aText);
    if (aText == "first") wpkRunUntil([] { return wpkPendingCallCount() == 0; }, 1000);
    --depth;
  };
  std::thread worker([&] {
    auto connection = NewConnection();
    for (const char* text : {"first", "second", "third"}) {
      connection->SetMsgReceived(text);
      component.DoNotifyMessage(connection);
    }
  });
  worker.join();
  ASSERT_TRUE(wpkRunUntil([&] { return seen.size() == 3; }, 5000));
  EXPECT_EQ(maxDepth, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(NotifyDrains, AQueuedHandlerExceptionLosesOnlyItsOwnEntry) {
  TwpkWSComponent_Base component;
  std::vector<std::string> seen;
  component.OnMessage = [&](TwpkWSConnectionPtr, const std::string& aText) {
    seen.push_back(aText);
    if (aText == "boom") throw std::runtime_error("boom");
  };
  std::vector<std::string> unhandled;
  wpkSetUnhandledExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& E) {
      unhandled.push_back(E.what());
    }
  });
  std::thread worker([&] {
    auto connection = NewConnection();
    for (const char* text : {"boom", "after"}) {
      connection->SetMsgReceived(text);
      component.DoNotifyMessage(connection);
    }
  });
  worker.join();
  EXPECT_TRUE(wpkRunUntil([&] { return seen.size() == 2; }, 5000));
  wpkSetUnhandledExceptionHandler(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"boom", "after"}));
  EXPECT_EQ(unhandled, std::vector<std::string>{"boom"});
}

TEST(NotifyDrains, FragmentThroughTheQueueKeepsOpCodeAndFlag) {
  for (auto mode : {neNoSync, neAsynchronous}) {
    TwpkWSComponent_Base component;
    component.SetNotifyEvents(mode);
    TEventLog log;
    Record(component, log);
    std::thread worker([&] {
      TwpkBytesStream data(TBytes{1, 2, 3, 4});
      data.SetPosition(4);
      component.DoNotifyFragmented(NewConnection(), data, opText, false);
      component.DoNotifyFragmented(NewConnection(), data, opContinuation, true);
    });
    worker.join();
    ASSERT_TRUE(wpkRunUntil([&] { return log.Count() == 2; }, 5000));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"fragment 4 op1 last", "fragment 4 op0 more"}))
        << "mode " << int(mode);
  }
}

TEST(NotifyDrains, DisconnectFreesTheConnectionAfterItsHandler) {
  TwpkWSComponent_Base component;
  auto connection = NewConnection();
  bool freedDuringHandler = true;
  bool markedDisconnected = false;
  component.OnDisconnect = [&](TwpkWSConnectionPtr c, int) {
    freedDuringHandler = c->Freed();
    markedDisconnected = c->Disconnected();
  };
  std::thread worker([&] { component.DoNotifyDisconnect(connection); });
  worker.join();
  EXPECT_FALSE(connection->Freed());  // not yet delivered
  ASSERT_TRUE(wpkRunUntil([&] { return connection->Freed(); }, 5000));
  EXPECT_FALSE(freedDuringHandler);
  EXPECT_TRUE(markedDisconnected);
}

TEST(NotifyDrains, InternalConnectionsAreNotReportedButFreed) {
  TwpkWSComponent_Base component;
  TEventLog log;
  Record(component, log);
  auto connection = NewConnection();
  connection->SetIsInternal(true);
  component.DoNotifyConnect(connection);
  component.DoNotifyDisconnect(connection);
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_TRUE(connection->Freed());
  component.DoNotifyConnect(nullptr);  // no connection: nothing
  EXPECT_EQ(log.Count(), 0u);
}

// ---- Pause of message delivery ----

TEST(NotifyPause, QueueMessagesHoldsAndReleasesOnTheAssigningThread) {
  TwpkWSComponent_Base component;
  component.SetNotifyEvents(neNoSync);
  TEventLog log;
  Record(component, log);
  component.SetQueueMessages(true);
  std::thread worker([&] {
    auto connection = NewConnection();
    TwpkBytesStream fragment(TBytes{7});
    component.DoNotifyFragmented(connection, fragment, opText, true);
    for (const char* text : {"1", "2", "3"}) {
      connection->SetMsgReceived(text);
      component.DoNotifyMessage(connection);
    }
    connection->SetMsgBinaryReceived(TBytes{1, 2});
    component.DoNotifyBinary(connection);
    component.DoNotifyConnect(connection);  // not a message: delivered at once
  });
  worker.join();
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"connect"});
  component.SetQueueMessages(false);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"connect", "message 1", "message 2", "message 3",
                                                   "binary 2", "fragment 1 op1 more"}));
  for (size_t i = 1; i < log.Threads().size(); ++i)
    EXPECT_EQ(log.Threads()[i], std::this_thread::get_id());
}

TEST(NotifyPause, OnlyHandledKindsAreKeptAndQueueClearDiscards) {
  TwpkWSComponent_Base component;
  component.SetNotifyEvents(neNoSync);
  std::vector<std::string> seen;
  component.OnMessage = [&](TwpkWSConnectionPtr, const std::string& t) { seen.push_back(t); };
  component.SetQueueMessages(true);
  auto connection = NewConnection();
  connection->SetMsgReceived("dropped");
  component.DoNotifyMessage(connection);
  component.DoNotifyBinary(connection);  // no OnBinary: nothing kept
  component.QueueClear();
  connection->SetMsgReceived("kept");
  component.DoNotifyMessage(connection);
  component.SetQueueMessages(false);
  EXPECT_EQ(seen, std::vector<std::string>{"kept"});
}

// ---- Entry points ----

TEST(NotifyEntryPoints, ErrorIsReportedAndClosesTheConnection) {
  TwpkWSComponent_Base component;
  TEventLog log;
  Record(component, log);
  auto connection = NewConnection();
  component.DoError(connection, "Invalid frame");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"error Invalid frame"});
  EXPECT_EQ(connection->MsgError(), "Invalid frame");
  EXPECT_TRUE(connection->Disconnected());
}

TEST(NotifyEntryPoints, ErrorWithoutConnectionRunsOnTheCallingThread) {
  TwpkWSComponent_Base component;  // neAsynchronous
  TEventLog log;
  Record(component, log);
  std::thread::id caller;
  std::thread worker([&] {
    caller = std::this_thread::get_id();
    component.DoError(nullptr, "no connection");
  });
  worker.join();
  ASSERT_EQ(log.Lines(), std::vector<std::string>{"error no connection"});
  EXPECT_EQ(log.Threads()[0], caller);
}

TEST(NotifyEntryPoints, WithoutHandlersTheConnectionIsStillClosed) {
  TwpkWSComponent_Base component;
  auto a = NewConnection(), b = NewConnection();
  component.DoError(a, "x");
  const EwpkException e("y");
  component.DoException(b, "y", false, &e);  // closed whatever the flag says
  EXPECT_TRUE(a->Disconnected());
  EXPECT_TRUE(b->Disconnected());
}

TEST(NotifyEntryPoints, ExceptionDisconnectFlagAndHandlerFailuresAreSwallowed) {
  TwpkWSComponent_Base component;
  component.SetNotifyEvents(neNoSync);
  component.OnException = [](TwpkWSConnectionPtr, const std::exception&) {
    throw std::runtime_error("handler failed");
  };
  auto keep = NewConnection(), drop = NewConnection();
  const TwpkWSException e("Invalid close code");
  EXPECT_NO_THROW(component.DoException(keep, "Invalid close code", false, &e));
  EXPECT_NO_THROW(component.DoException(drop, "Invalid close code", true, &e));
  EXPECT_FALSE(keep->Disconnected());
  EXPECT_TRUE(drop->Disconnected());
  EXPECT_EQ(keep->MsgException(), "Invalid close code");
}

TEST(NotifyEntryPoints, QueuedExceptionIsACopyOfTheSameKind) {
  struct TCase {
    std::shared_ptr<EwpkException> Raised;
    const std::type_info& Delivered;
  };
  const std::vector<TCase> cases = {
      {std::make_shared<EIdSocketError>(10061, "Socket Error # 10061\r\nConnection refused."),
       typeid(EIdSocketError)},
      {std::make_shared<EIdConnClosedGracefully>("Connection Closed Gracefully."),
       typeid(EIdConnClosedGracefully)},
      {std::make_shared<TwpkWSException>("Invalid Accept Key"), typeid(TwpkWSException)},
      {std::make_shared<TwpkWSMessageTooBigException>("too big"), typeid(EwpkException)},
      {std::make_shared<EIdReadTimeout>("Read timed out."), typeid(EwpkException)},
  };
  for (const auto& c : cases) {
    TwpkWSComponent_Base component;
    std::string kind, message, connection;
    const std::exception* passed = nullptr;
    component.OnException = [&](TwpkWSConnectionPtr aConnection, const std::exception& E) {
      kind = typeid(E).name();
      message = E.what();
      passed = &E;
      connection = aConnection ? "with" : "none";
      if (auto* socket = dynamic_cast<const EIdSocketError*>(&E)) {
        EXPECT_EQ(socket->LastError(), 0);  // only kind and message travel
      }
    };
    std::thread worker(
        [&] { component.DoException(nullptr, c.Raised->what(), true, c.Raised.get()); });
    worker.join();
    ASSERT_TRUE(wpkRunUntil([&] { return !message.empty(); }, 5000));
    EXPECT_EQ(kind, c.Delivered.name()) << c.Raised->what();
    EXPECT_EQ(message, c.Raised->what());
    EXPECT_NE(passed, c.Raised.get());
    EXPECT_EQ(connection, "none");
  }
}

TEST(NotifyEntryPoints, ExceptionWithoutObjectOrMessageGetsTheErrorText) {
  TwpkWSComponent_Base component;
  TEventLog log;
  Record(component, log);
  component.DoException(nullptr, "HeartBeat Timeout exceeded.", true, nullptr);
  const EwpkException empty("");
  auto connection = NewConnection();
  component.DoException(connection, "with text", true, &empty);
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"exception HeartBeat Timeout exceeded. (no connection)",
                                      "exception with text"}));
}

TEST(NotifyObjects, CopyRuleAndStreamOnFirstRead) {
  TwpkWSNotifyObject object;
  EXPECT_EQ(object.RawException(), nullptr);
  const std::runtime_error plain("plain");
  object.SetRawException(&plain);
  ASSERT_NE(object.RawException(), nullptr);
  EXPECT_EQ(typeid(*object.RawException()), typeid(EwpkException));
  EXPECT_STREQ(object.RawException()->what(), "plain");
  EXPECT_EQ(object.Stream().Size(), 0);

  TwpkWSObjectList list;
  auto connection = NewConnection();
  list.AddNotifyObject(connection, 5);
  list.AddNotifyObject(connection, "text");
  EXPECT_EQ(list.Count(), 2);
  list.DeleteAll(true);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(connection->Freed());
}

}  // namespace
}  // namespace wpk
