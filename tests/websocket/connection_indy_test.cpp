// The transport binding: frames read in place from a real I/O handler's
// input buffer, frames written through its write buffer, the peer dropped
// by closing the handler.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/memory_connection.h"
#include "transport/io_handler.h"
#include "websocket/ws_connection_indy.h"

using namespace wpk;
using namespace wpktest;

namespace {

// An I/O handler whose byte pipe is memory.
class TFakeHandler : public TIdIOHandler {
public:
  void Push(const TBytes& aBytes) {
    std::lock_guard<std::mutex> g(FLock);
    FIn.insert(FIn.end(), aBytes.begin(), aBytes.end());
  }
  TBytes Sent() {
    std::lock_guard<std::mutex> g(FLock);
    return FOut;
  }
  int Sends() {
    std::lock_guard<std::mutex> g(FLock);
    return FSends;
  }
  // What each receive asked for.
  std::vector<int> Asked() {
    std::lock_guard<std::mutex> g(FLock);
    return FAsked;
  }
  // Bytes that arrive while a reader waits for them (a wait with a limit).
  void ArriveDuringTheNextWait(const TBytes& aBytes) {
    std::lock_guard<std::mutex> g(FLock);
    FLater = aBytes;
  }

protected:
  int RawRecv(uint8_t* aBuffer, int aLength) override {
    std::lock_guard<std::mutex> g(FLock);
    FAsked.push_back(aLength);
    if (FIn.empty()) return -1;
    const int n = std::min<int>(aLength, static_cast<int>(FIn.size()));
    std::copy(FIn.begin(), FIn.begin() + n, aBuffer);
    FIn.erase(FIn.begin(), FIn.begin() + n);
    return n;
  }
  int RawSend(const uint8_t* aBuffer, int aLength) override {
    std::lock_guard<std::mutex> g(FLock);
    FOut.insert(FOut.end(), aBuffer, aBuffer + aLength);
    ++FSends;
    return aLength;
  }
  bool WaitReadable(int32_t aTimeoutMs) override {
    std::lock_guard<std::mutex> g(FLock);
    if (FIn.empty() && aTimeoutMs > 0) FIn.swap(FLater);
    return !FIn.empty();
  }

private:
  std::mutex FLock;
  TBytes FIn, FOut, FLater;
  int FSends = 0;
  std::vector<int> FAsked;
};

class IndyBinding : public ::testing::Test {
protected:
  void SetUp() override {
    H.Open();
    C.SetIOHandler(&H);
    C.SetEnabled(true);
    C.SetMasked(true);
    C.SetTransport(trpRFC6455);
    R.Attach(C);
  }
  TFakeHandler H;
  TwpkWSConnection_Indy C;
  TRecorder R;
};

}  // namespace

TEST_F(IndyBinding, ReadsFramesFromTheHandlerAndAnswersPings) {
  TBytes big(40000, 0x5A);
  const TBytes wire = Join({ServerFrame(0x81, "Hello"), ServerFrame(0x89, "abc"),
                            wpkBuildFrame(0x82, big.data(), big.size()),
                            ServerFrame(0x01, "Hel"), ServerFrame(0x80, "lo")});
  H.Push(wire);
  ASSERT_TRUE(H.CheckForDataOnSource(0));
  C.ReadData(false);
  EXPECT_EQ(R.Messages, (std::vector<std::string>{"Hello", "Hello"}));
  ASSERT_EQ(R.Binaries.size(), 1u);
  EXPECT_EQ(R.Binaries[0], big);
  EXPECT_EQ(C.RecBytes(), static_cast<int64_t>(wire.size()));
  EXPECT_TRUE(H.InputBufferIsEmpty());
  const auto sent = DecodeFrames(H.Sent());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].OpCode, 10);
  EXPECT_TRUE(sent[0].Masked);
  EXPECT_EQ(sent[0].Text(), "abc");
}

TEST_F(IndyBinding, TheRestOfALargePayloadIsWaitedForInPlace) {
  // The reader has caught up with the sender in the middle of a large
  // payload: the rest arrives while it waits, and is received straight into
  // the message, not into the input buffer.
  TBytes big(40000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const TBytes wire = wpkBuildFrame(0x82, big.data(), big.size());
  const size_t first = wire.size() - big.size() + 1000;  // the header and 1000 bytes
  H.Push(TBytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(first)));
  H.ArriveDuringTheNextWait(TBytes(wire.begin() + static_cast<std::ptrdiff_t>(first), wire.end()));
  ASSERT_TRUE(H.CheckForDataOnSource(0));
  C.ReadData(false);
  ASSERT_EQ(R.Binaries.size(), 1u);
  EXPECT_EQ(R.Binaries[0], big);
  const std::vector<int> asked = H.Asked();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[1], 39000) << "the rest went through the input buffer";
  EXPECT_EQ(C.RecBytes(), static_cast<int64_t>(wire.size()));
}

TEST_F(IndyBinding, EachFrameLeavesInOneSend) {
  C.WriteData("Hello");
  TwpkMemoryStream stream;
  stream.WriteBytes(TBytes(70000, 1));
  C.WriteData(stream);
  C.WriteData("abcdefgh", 3, stmNone);
  const auto frames = DecodeFrames(H.Sent());
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].Text(), "Hello");
  EXPECT_EQ(frames[1].Payload.size(), 70000u);
  EXPECT_EQ(frames[4].Text(), "gh");
  EXPECT_EQ(H.Sends(), 5);
  EXPECT_EQ(C.SendBytes(), static_cast<int64_t>(H.Sent().size()));
}

TEST_F(IndyBinding, DisconnectWritesTheCloseFrameAndClosesTheHandler) {
  C.Disconnect(1001);
  const auto frames = DecodeFrames(H.Sent());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(CloseCodeOf(frames[0]), 1001);
  EXPECT_FALSE(H.Opened());
  EXPECT_TRUE(C.Disconnected());
  EXPECT_FALSE(C.Active());
}

TEST_F(IndyBinding, TrafficLogHookSeesOneLinePerFrame) {
  std::vector<std::string> lines;
  C.OnLogFrame = [&](const std::string& aLine) { lines.push_back(aLine); };
  C.WriteData("Hello");
  TwpkStringStream bin("raw");
  C.WriteData(bin);
  C.Ping("hb");
  EXPECT_EQ(lines, (std::vector<std::string>{"[text] Hello", "[binary] raw", "[ping] hb"}));
}

TEST(IndyBindingUnbound, NothingHappensWithoutAHandler) {
  TwpkWSConnection_Indy c;
  c.SetEnabled(true);
  c.SetTransport(trpRFC6455);
  EXPECT_NO_THROW(c.WriteData("x"));
  EXPECT_NO_THROW(c.ReadData(false));
  EXPECT_NO_THROW(c.Disconnect());
  EXPECT_EQ(c.SendBytes(), 0);
  EXPECT_EQ(c.Port(), 0);
}

namespace {

// Runs a hook at the start of the first frame step, when the reader is about
// to work on the buffered bytes in place.
class TSteppedConnection : public TwpkWSConnection_Indy {
public:
  std::function<void()> OnFirstStep;

protected:
  void DoReadFrame(bool aMaskRequired) override {
    if (OnFirstStep) {
      const auto hook = std::move(OnFirstStep);
      OnFirstStep = nullptr;
      hook();
    }
    TwpkWSConnection_Indy::DoReadFrame(aMaskRequired);
  }
};

}  // namespace

TEST(IndyBindingThreads, OtherThreadsLeaveTheInputAloneWhileTheReaderParsesIt) {
  // What other threads do with a connection's handler while its reading
  // thread is inside ReadData.
  struct TCase {
    const char* Name;
    std::function<void(TIdIOHandler&)> Poke;
  };
  const std::vector<TCase> cases = {
      {"Connected", [](TIdIOHandler& h) { h.Connected(); }},
      {"CheckForDataOnSource", [](TIdIOHandler& h) { h.CheckForDataOnSource(0); }},
      {"DiscardInput without waiting", [](TIdIOHandler& h) { h.DiscardInput(false); }},
      {"DiscardInput", [](TIdIOHandler& h) { h.DiscardInput(true); }},
  };
  std::vector<std::string> texts;
  TBytes wire;
  for (int i = 0; i < 320; ++i) {
    std::string text = "message " + std::to_string(i) + " ";
    text.resize(110, '.');
    texts.push_back(text);
    const TBytes frame = ServerFrame(0x81, text);
    wire.insert(wire.end(), frame.begin(), frame.end());
  }
  ASSERT_GT(wire.size(), 32768u + 1000u);
  for (const TCase& c : cases) {
    TFakeHandler handler;
    handler.Open();
    TSteppedConnection connection;
    connection.SetIOHandler(&handler);
    connection.SetEnabled(true);
    connection.SetMasked(true);
    connection.SetTransport(trpRFC6455);
    TRecorder recorder;
    recorder.Attach(connection);
    // One receive fills the buffer to its capacity; the rest waits in the
    // pipe, so another receive would have to move the buffered bytes.
    handler.Push(wire);
    handler.ReadFromSource(false, 0, false);
    ASSERT_EQ(handler.InputBuffer().Size(), 32768u) << c.Name;

    std::promise<void> inStep, poked;
    std::future<void> pokedDone = poked.get_future();
    bool unchanged = false;
    connection.OnFirstStep = [&] {
      TIdBuffer& buffer = handler.InputBuffer();
      const uint8_t* data = buffer.Data();
      const size_t size = buffer.Size();
      const TBytes head(data, data + 64);
      inStep.set_value();
      const bool ok = pokedDone.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      unchanged = ok && buffer.Data() == data && buffer.Size() == size &&
                  std::memcmp(data, head.data(), head.size()) == 0;
    };
    std::thread reader([&] { connection.ReadData(false); });
    const bool started =
        inStep.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (started) c.Poke(handler);
    poked.set_value();
    reader.join();
    ASSERT_TRUE(started) << c.Name << ": the reader never reached its first frame step";
    EXPECT_TRUE(unchanged) << c.Name << ": the buffer changed under the reader";
    // Every message arrives whole and in order: the bytes the reader had
    // taken in hand were not dropped or moved, and the rest came after.
    EXPECT_EQ(recorder.Messages, texts) << c.Name;
  }
}
