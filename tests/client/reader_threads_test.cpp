// The client's reading thread against other threads using the same client at
// the same time: received binary messages handed out while newer ones come
// in, and connection tests while the reader parses the input in place.  Run
// under ThreadSanitizer too (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/ws_client.h"
#include "support/raw_server.h"
#include "websocket/ws_frame.h"

using namespace wpk;

namespace {

using TClock = std::chrono::steady_clock;

// A one-time signal with a bounded wait.
class TSignal {
public:
  void Set() {
    std::lock_guard<std::mutex> guard(FLock);
    FSet = true;
    FChanged.notify_all();
  }
  bool WaitFor(int aMs) {
    std::unique_lock<std::mutex> guard(FLock);
    return FChanged.wait_for(guard, std::chrono::milliseconds(aMs), [this] { return FSet; });
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FSet = false;
};

std::string URLOf(const test::TRawServer& aServer) {
  return "ws://127.0.0.1:" + std::to_string(aServer.Port()) + "/";
}

// Binary message k: kBinarySize bytes, every one k mod 256.
constexpr size_t kBinarySize = 64 * 1024;

TBytes BinaryFrame(size_t aIndex) {
  const TBytes payload(kBinarySize, static_cast<uint8_t>(aIndex));
  return wpkBuildFrame(0x82, payload.data(), payload.size());
}

// Text message k: its number, padded to a length that varies with k.
std::string TextOf(size_t aIndex) {
  std::string text = "message " + std::to_string(aIndex) + " ";
  text.resize(20 + (aIndex * 37) % 300, static_cast<char>('a' + aIndex % 26));
  return text;
}

}  // namespace

TEST(ClientReaderThreads, BinaryWriteAndWaitWhileMessagesKeepComing) {
  // The server sends binary messages without pause; the test thread asks
  // again and again.  Every answer must be one whole message, unchanged
  // while the caller reads it, however the next messages come in.
  std::atomic<bool> stop{false};
  test::TRawServer server;
  ASSERT_TRUE(server.Start([&stop](int aSocket, const std::string&) {
    for (size_t k = 0; k < 100000 && !stop; ++k) test::TRawServer::SendAll(aSocket, BinaryFrame(k));
  }));
  TwpkWebSocketClient client;
  client.SetNotifyEvents(neNoSync);
  client.SetURL(URLOf(server));
  ASSERT_TRUE(client.Connect(5000));
  int answers = 0;
  std::string problem;
  for (int round = 0; round < 200 && problem.empty(); ++round) {
    TwpkBytesStream request(TBytes{1});
    TwpkMemoryStream* answer = client.WriteAndWaitData(request, 0, stmNone, 5000);
    if (!answer) {
      problem = "no answer in round " + std::to_string(round);
      break;
    }
    ++answers;
    const TBytes first = answer->Bytes();
    // Read it once more after a moment in which newer messages arrive.
    std::this_thread::yield();
    const TBytes second = answer->Bytes();
    if (first.size() != kBinarySize)
      problem = "answer of " + std::to_string(first.size()) + " bytes in round " +
                std::to_string(round);
    else if (std::count(first.begin(), first.end(), first[0]) != static_cast<long>(kBinarySize))
      problem = "answer mixes two messages in round " + std::to_string(round);
    else if (first != second)
      problem = "answer changed while held in round " + std::to_string(round);
    EXPECT_EQ(answer->Position(), 0);
  }
  stop = true;
  client.Disconnect(5000);
  server.Stop();
  EXPECT_EQ(problem, "");
  EXPECT_EQ(answers, 200);
}

TEST(ClientReaderThreads, ConnectedFromAnotherThreadWhileTheReaderParses) {
  // Connected() on another thread picks up pending bytes; it must not do so
  // while the reading thread works on the buffered bytes in place.
  constexpr size_t kCount = 4000;
  test::TRawServer server;
  std::atomic<bool> stop{false};
  TSignal finished;
  ASSERT_TRUE(server.Start([&stop, &finished](int aSocket, const std::string&) {
    // Sent in pieces that cut frames anywhere, so the input buffer is
    // refilled, compacted and grown often.
    TBytes wire;
    for (size_t k = 0; k < kCount; ++k) {
      const std::string text = TextOf(k);
      const TBytes full = wpkBuildFrame(0x81, text.data(), text.size());
      wire.insert(wire.end(), full.begin(), full.end());
    }
    for (size_t at = 0, piece = 1; at < wire.size() && !stop; at += piece, piece = piece * 7 % 4093 + 1)
      test::TRawServer::SendAll(aSocket, TBytes(wire.begin() + static_cast<std::ptrdiff_t>(at),
                                                wire.begin() + static_cast<std::ptrdiff_t>(std::min(wire.size(), at + piece))));
    finished.WaitFor(60000);  // the connection stays open until the test is done
  }));
  TwpkWebSocketClient client;
  client.SetNotifyEvents(neNoSync);
  std::mutex lock;
  std::vector<std::string> received;
  std::atomic<size_t> count{0};
  client.OnMessage = [&](TwpkWSConnectionPtr, const std::string& aText) {
    std::lock_guard<std::mutex> guard(lock);
    received.push_back(aText);
    count = received.size();
  };
  client.SetURL(URLOf(server));
  ASSERT_TRUE(client.Connect(5000));
  const auto deadline = TClock::now() + std::chrono::seconds(60);
  while (count < kCount && TClock::now() < deadline && client.Connected()) {
  }
  const bool connected = client.Connected();
  stop = true;
  finished.Set();
  client.Disconnect(5000);
  server.Stop();
  EXPECT_TRUE(connected) << "the connection broke";
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(received.size(), kCount) << "messages missing after 60 s";
  for (size_t k = 0; k < kCount; ++k) ASSERT_EQ(received[k], TextOf(k)) << "message " << k;
}

TEST(ClientReaderThreads, InvalidUTF8IsClosedWith1007WhileTheMessageIsStillOpen) {
  // The peer sends the first fragment of a text message and then a part of
  // a large second one, each with a byte that cannot be UTF-8; it never
  // finishes the message but waits for the client's close frame.
  struct TCase {
    const char* Name;
    TBytes Sent;
  };
  std::string large = "abc\xF5";
  large.resize(300000, 'x');
  TBytes largeFrame = wpkBuildFrame(0x01, large.data(), large.size());
  largeFrame.resize(100000);  // the frame's payload is still arriving
  const std::string first = "first fragment \xED\xA0\x80";
  const std::vector<TCase> cases = {
      {"invalid first fragment", wpkBuildFrame(0x01, first.data(), first.size())},
      {"invalid start of a frame still arriving", largeFrame},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSignal connected, finished;
    std::atomic<int> closeCode{-1};
    test::TRawServer server;
    ASSERT_TRUE(server.Start([&](int aSocket, const std::string&) {
      if (!connected.WaitFor(5000)) return;
      test::TRawServer::SendAll(aSocket, c.Sent);
      // The client's answer: a masked close frame with a 2-byte code.
      TBytes answer;
      uint8_t buffer[64];
      const auto deadline = TClock::now() + std::chrono::seconds(5);
      while (answer.size() < 8 && TClock::now() < deadline) {
        pollfd p{aSocket, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(aSocket, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        answer.insert(answer.end(), buffer, buffer + n);
      }
      if (answer.size() >= 8 && answer[0] == 0x88 && (answer[1] & 0x7F) == 2)
        closeCode = ((answer[6] ^ answer[2]) << 8) | (answer[7] ^ answer[3]);
      finished.WaitFor(5000);
    }));
    TwpkWebSocketClient client;
    client.SetNotifyEvents(neNoSync);
    client.Options().SetValidateUTF8(true);
    client.Options().SetCleanDisconnect(true);
    std::atomic<int> messages{0};
    client.OnMessage = [&](TwpkWSConnectionPtr, const std::string&) { ++messages; };
    client.SetURL(URLOf(server));
    const bool opened = client.Connect(5000);
    connected.Set();
    ASSERT_TRUE(opened);
    const auto deadline = TClock::now() + std::chrono::seconds(5);
    while (closeCode == -1 && TClock::now() < deadline) std::this_thread::yield();
    finished.Set();
    client.Disconnect(5000);
    server.Stop();
    EXPECT_EQ(closeCode, 1007) << "no close frame with 1007 while the message was open";
    EXPECT_EQ(messages, 0);
  }
}
