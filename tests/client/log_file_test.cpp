// The client's traffic log against the Python test peer: the interceptor
// chain built at each connect, appending across connects, the unmasked frame
// lines, the handshake credentials masked, and the LogFile option rules.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/dispatcher.h"
#include "client/ws_client.h"
#include "support/peer.h"
#include "support/test_support.h"

namespace wpk {
namespace {

namespace fs = std::filesystem;
using test::TEventLog;
using test::TPeer;

const std::string kKey = "test-key-123";

std::string ReadFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

size_t Count(const std::string& aText, const std::string& aPart) {
  size_t n = 0;
  for (size_t p = aText.find(aPart); p != std::string::npos; p = aText.find(aPart, p + 1)) ++n;
  return n;
}

class ClientLogFile : public test::TPeerSuite {
protected:
  void SetUp() override {
    TPeerSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string pattern = (fs::temp_directory_path() / "wpk-clientlog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    FDir = pattern;
    FPath = FDir + "/wsclient.txt";
  }
  void TearDown() override {
    std::error_code ec;
    if (!FDir.empty()) fs::remove_all(FDir, ec);
  }

  // A client for the echo path whose handshake carries credentials, with
  // its events in the log.
  void Prepare(TwpkWSClient& aClient) {
    aClient.SetURL("ws://127.0.0.1:" + std::to_string(FPeer->Port()) + "/echo");
    aClient.OnHandshake = [](TwpkWSConnectionPtr, TwpkStringList& aHeaders) {
      aHeaders.Add("Authorization: Bearer " + kKey);
      aHeaders.Add("api-key: " + kKey);
    };
    aClient.OnConnect = [this](TwpkWSConnectionPtr) { FLog.Add("connect"); };
    aClient.OnMessage = [this](TwpkWSConnectionPtr, const std::string& aText) {
      FLog.Add("message " + aText);
    };
    aClient.OnDisconnect = [this](TwpkWSConnectionPtr, int) { FLog.Add("disconnect"); };
    aClient.OnException = [this](TwpkWSConnectionPtr, const std::exception& E) {
      FLog.Add(std::string("exception ") + E.what());
    };
  }

  // Connect, one echo, disconnect.
  void Session(TwpkWSClient& aClient, const std::string& aText) {
    FLog.Clear();
    aClient.SetActive(true);
    ASSERT_TRUE(wpkRunUntil([&] { return FLog.Contains("connect"); }, 5000)) << FLog.Text();
    aClient.WriteData(aText);
    ASSERT_TRUE(wpkRunUntil([&] { return FLog.Contains("message " + aText); }, 5000))
        << FLog.Text();
    aClient.SetActive(false);
    EXPECT_TRUE(FLog.Contains("disconnect")) << FLog.Text();
  }

  TEventLog FLog;
  std::string FDir, FPath;
};

TEST_F(ClientLogFile, SessionsAreAppendedWithTheKeyMasked) {
  TwpkWebSocketClient client;
  Prepare(client);
  client.LogFile().SetEnabled(true);
  client.LogFile().SetFileName(FPath);
  client.LogFile().SetRaw(true);
  Session(client, "hello");
  // Another name while the log is open is not applied: the same file goes on.
  client.LogFile().SetFileName(FDir + "/other.txt");
  Session(client, "again");
  ASSERT_NE(client.InterceptLogFile(), nullptr);
  EXPECT_TRUE(client.InterceptLogFile()->Active());
  EXPECT_FALSE(fs::exists(FDir + "/other.txt"));

  const std::string content = ReadFile(FPath);
  EXPECT_EQ(content.find(kKey), std::string::npos);
  EXPECT_EQ(content.find(wpkBytesToHex(TBytes(kKey.begin(), kKey.end()))), std::string::npos);
  EXPECT_EQ(Count(content, "Stat Connected.\r\n"), 2u);
  EXPECT_EQ(Count(content, "Stat Disconnected.\r\n"), 2u);
  EXPECT_EQ(Count(content, "GET /echo HTTP/1.1\r\n"), 2u);
  EXPECT_EQ(Count(content, "\r\nAuthorization: Bearer ****\r\n"), 2u);
  EXPECT_EQ(Count(content, "\r\napi-key: ****\r\n"), 2u);
  EXPECT_EQ(Count(content, "HTTP/1.1 101 Switching Protocols\r\n"), 2u);
  // The unmasked frame lines, and the peer's echo as received.
  EXPECT_EQ(Count(content, ": [text] hello\r\n"), 1u);
  EXPECT_EQ(Count(content, ": [text] again\r\n"), 1u);
  EXPECT_EQ(Count(content, std::string(": \x81\x05hello\r\n")), 1u);
  EXPECT_EQ(Count(content, "[wpkHexRCV]810568656C6C6F\r\n"), 1u);
  EXPECT_GE(Count(content, "[wpkHexSND]"), 4u);  // two requests, two frames at least
  EXPECT_EQ(content.rfind("Stat Connected.\r\nSent ", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(FPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ClientLogFile, LongMessagesAreCutAndAFullFileRollsOver) {
  TwpkWebSocketClient client;
  Prepare(client);
  client.LogFile().SetEnabled(true);
  client.LogFile().SetFileName(FPath);
  client.LogFile().SetRaw(true);
  const std::string text(10000, 'y');
  Session(client, text);
  ASSERT_NE(client.InterceptLogFile(), nullptr);
  EXPECT_EQ(client.InterceptLogFile()->MaxDataSize(), 4096u);
  EXPECT_EQ(client.InterceptLogFile()->MaxFileSize(), 64u * 1024 * 1024);

  const std::string content = ReadFile(FPath);
  // The unmasked frame line: "[text] " and the payload, cut after 4096 bytes.
  EXPECT_EQ(Count(content, ": [text] " + std::string(4096 - 7, 'y') + "... (10007 bytes)\r\n"), 1u);
  // No transfer is written longer than that: not the frame going out (its
  // text and hexadecimal lines), nor the echo coming back.
  EXPECT_EQ(content.find(std::string(4097, 'y')), std::string::npos);
  EXPECT_GE(Count(content, " bytes)\r\n"), 3u);
  for (size_t at = content.find("[wpkHex"); at != std::string::npos;
       at = content.find("[wpkHex", at + 1)) {
    const size_t digits = content.find_first_not_of("0123456789ABCDEF", at + 11) - (at + 11);
    EXPECT_LE(digits, 2u * 4096) << "a hexadecimal line at " << at;
  }
  EXPECT_EQ(content.find(kKey), std::string::npos);

  // With a small limit the next session starts a new file.
  client.InterceptLogFile()->SetMaxFileSize(4096);
  Session(client, "after");
  const std::string old = ReadFile(FPath + ".1");
  const std::string current = ReadFile(FPath);
  EXPECT_FALSE(old.empty());
  EXPECT_LE(current.size(), 4096u);
  EXPECT_EQ(Count(current, "Stat Disconnected.\r\n"), 1u) << current;
  EXPECT_EQ(Count(old + current, ": [text] after\r\n"), 1u);
  for (const std::string& file : {FPath, FPath + ".1"}) {
    EXPECT_EQ(ReadFile(file).find(kKey), std::string::npos) << file;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(ClientLogFile, OptionRules) {
  TwpkWebSocketClient client;
  Prepare(client);
  // Enabled without a file name: no log at all.
  client.LogFile().SetEnabled(true);
  Session(client, "one");
  EXPECT_EQ(client.InterceptLogFile(), nullptr);
  EXPECT_EQ(client.TCPClient()->Intercept(), nullptr);

  // Without unmasked frame lines.
  client.LogFile().SetFileName(FPath);
  client.LogFile().SetUnMaskFrames(false);
  Session(client, "two");
  const std::string first = ReadFile(FPath);
  EXPECT_EQ(Count(first, "Stat Connected.\r\n"), 1u);
  EXPECT_EQ(first.find("[text]"), std::string::npos);
  EXPECT_EQ(first.find("[wpkHex"), std::string::npos);

  // Disabled: the log stays open but out of the chain.
  client.LogFile().SetEnabled(false);
  Session(client, "three");
  EXPECT_EQ(client.TCPClient()->Intercept(), nullptr);
  EXPECT_EQ(ReadFile(FPath), first);
}

TEST_F(ClientLogFile, AFileThatCannotBeCreatedFailsTheConnect) {
  TwpkWebSocketClient client;
  Prepare(client);
  client.LogFile().SetEnabled(true);
  client.LogFile().SetFileName(FDir + "/missing/wsclient.txt");
  client.SetActive(true);
  ASSERT_TRUE(wpkRunUntil([&] { return FLog.Count() > 0; }, 5000));
  EXPECT_EQ(FLog.Lines()[0].rfind("exception Cannot create file \"", 0), 0u) << FLog.Text();
  EXPECT_FALSE(client.Active());
  EXPECT_FALSE(FLog.Contains("connect"));
}

}  // namespace
}  // namespace wpk
