// The traffic log: credential masking of request headers (whole and written
// in pieces), the line formats, the hexadecimal lines, the file handling
// (append, owner-only mode, errors), the lock, and a real session over
// 127.0.0.1 through the TCP client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "transport/log_file.h"
#include "transport/tcp_client.h"

using namespace wpk;

namespace {

namespace fs = std::filesystem;

const std::string kKey = "test-key-123";

TBytes B(const std::string& s) { return TBytes(s.begin(), s.end()); }
std::string S(const TBytes& b) { return std::string(b.begin(), b.end()); }

size_t Count(const std::string& aText, const std::string& aPart) {
  size_t n = 0;
  for (size_t p = aText.find(aPart); p != std::string::npos; p = aText.find(aPart, p + 1)) ++n;
  return n;
}

std::string LowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The key appears neither as text nor as hexadecimal of its bytes.
void ExpectNoKey(const std::string& aText) {
  EXPECT_EQ(aText.find(kKey), std::string::npos) << aText;
  const std::string hex = wpkBytesToHex(B(kKey));
  EXPECT_EQ(aText.find(hex), std::string::npos) << aText;
  EXPECT_EQ(aText.find(LowerCase(hex)), std::string::npos) << aText;
}

class TTempDir {
public:
  TTempDir() {
    std::string pattern = (fs::temp_directory_path() / "wpk-log-XXXXXX").string();
    if (::mkdtemp(pattern.data())) FPath = pattern;
  }
  ~TTempDir() {
    std::error_code ec;
    if (!FPath.empty()) fs::remove_all(FPath, ec);
  }
  std::string File(const std::string& aName) const { return (fs::path(FPath) / aName).string(); }
  bool Valid() const { return !FPath.empty(); }

private:
  std::string FPath;
};

std::string ReadFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned Mode(const std::string& aPath) {
  struct stat st {};
  if (::stat(aPath.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// ------------------------------------------------------------ the masking

const std::string kRequest =
    "GET /v1/realtime?intent=transcription HTTP/1.1\r\n"
    "Host: 127.0.0.1:9000\r\n"
    "Authorization: Bearer " + kKey + "\r\n"
    "api-key: " + kKey + "\r\n"
    "Proxy-Authorization: Basic dGVzdDpzZWNyZXQ=\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";
const std::string kRequestMasked =
    "GET /v1/realtime?intent=transcription HTTP/1.1\r\n"
    "Host: 127.0.0.1:9000\r\n"
    "Authorization: Bearer ****\r\n"
    "api-key: ****\r\n"
    "Proxy-Authorization: Basic ****\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";
// A masked client text frame whose payload reads "\r\napi-key: x\r\n" once
// unmasked (mask key 0): frames pass as they are.
const std::string kFrame = std::string("\x81\x8E\x00\x00\x00\x00", 6) + "\r\napi-key: x\r\n";

struct TMaskCase {
  const char* Name;
  std::string Input;
  std::string Expected;
};

TEST(LogHeaderMask, WholeBlocks) {
  const std::vector<TMaskCase> cases = {
      {"request with three credential headers", kRequest, kRequestMasked},
      {"names ignore case",
       "GET / HTTP/1.1\r\nAUTHORIZATION: Bearer abc\r\nApi-Key: abc\r\n"
       "proxy-authorization: Digest abc\r\n\r\n",
       "GET / HTTP/1.1\r\nAUTHORIZATION: Bearer ****\r\nApi-Key: ****\r\n"
       "proxy-authorization: Digest ****\r\n\r\n"},
      {"one word is the credential itself", "GET / HTTP/1.1\r\nAuthorization: " + kKey + "\r\n\r\n",
       "GET / HTTP/1.1\r\nAuthorization: ****\r\n\r\n"},
      {"an overlong first word is the credential",
       "GET / HTTP/1.1\r\nAuthorization: " + std::string(40, 'k') + " more\r\n\r\n",
       "GET / HTTP/1.1\r\nAuthorization: ****\r\n\r\n"},
      {"blanks around the name and value",
       "GET / HTTP/1.1\r\nAuthorization :\tBearer  abc def\r\n\r\n",
       "GET / HTTP/1.1\r\nAuthorization :\tBearer  ****\r\n\r\n"},
      {"folded continuation of a credential",
       "GET / HTTP/1.1\r\napi-key: abc\r\n  def\r\nX: y\r\n\r\n",
       "GET / HTTP/1.1\r\napi-key: ****\r\n  ****\r\nX: y\r\n\r\n"},
      {"empty values stay empty", "GET / HTTP/1.1\r\napi-key:\r\nAuthorization: \r\n\r\n",
       "GET / HTTP/1.1\r\napi-key:\r\nAuthorization: \r\n\r\n"},
      {"other headers and look-alike names stay",
       "GET /a:b HTTP/1.1\r\nX-Authorization: Bearer abc\r\napi-keys: abc\r\nCookie: a=b\r\n\r\n",
       "GET /a:b HTTP/1.1\r\nX-Authorization: Bearer abc\r\napi-keys: abc\r\nCookie: a=b\r\n\r\n"},
      {"bare LF line ends", "GET / HTTP/1.1\napi-key: abc\n\napi-key: abc",
       "GET / HTTP/1.1\napi-key: ****\n\napi-key: abc"},
      {"frames after the header block pass unchanged", kRequest + kFrame,
       kRequestMasked + kFrame},
      {"a stream that is no request passes unchanged", kFrame + "Authorization: Bearer abc\r\n",
       kFrame + "Authorization: Bearer abc\r\n"},
      {"CONNECT request of a proxy",
       "CONNECT example.com:443 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n",
       "CONNECT example.com:443 HTTP/1.1\r\nProxy-Authorization: Basic ****\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(TwpkLogHeaderMask::MaskText(c.Input), c.Expected) << c.Name;
}

// Masks aInput cut at the given positions, piece by piece.
std::string MaskInPieces(const std::string& aInput, const std::vector<size_t>& aCuts) {
  TwpkLogHeaderMask mask;
  std::string out;
  size_t from = 0;
  auto piece = [&](size_t aTo) {
    const TBytes data = B(aInput.substr(from, aTo - from));
    TBytes scratch;
    out += S(mask.Apply(data, scratch));
    from = aTo;
  };
  for (size_t cut : aCuts) piece(cut);
  piece(aInput.size());
  return out;
}

TEST(LogHeaderMask, SplitWritesGiveTheSameResult) {
  const std::string input = kRequest + kFrame;
  const std::string expected = kRequestMasked + kFrame;
  // Every cut into three pieces (so the key is split in every possible way,
  // also across two cuts).
  for (size_t i = 0; i <= input.size(); ++i)
    for (size_t j = i; j <= input.size(); ++j) {
      const std::string out = MaskInPieces(input, {i, j});
      if (out != expected) {
        ADD_FAILURE() << "cuts at " << i << " and " << j << ":\n" << out;
        return;
      }
    }
  // One byte per write.
  std::vector<size_t> everyByte;
  for (size_t i = 1; i < input.size(); ++i) everyByte.push_back(i);
  EXPECT_EQ(MaskInPieces(input, everyByte), expected);
}

TEST(LogHeaderMask, PiecesNeverShowPartsOfTheSecret) {
  // The pieces are logged as separate lines: none may carry a fragment of
  // the key, whichever way the writes cut it.
  const std::string input = "GET / HTTP/1.1\r\nAuthorization: " + kKey + "\r\n\r\n";
  const size_t at = input.find(kKey);
  for (size_t cut = at; cut <= at + kKey.size(); ++cut) {
    TwpkLogHeaderMask mask;
    const std::string first = S(mask.Apply(reinterpret_cast<const uint8_t*>(input.data()), cut));
    const std::string second =
        S(mask.Apply(reinterpret_cast<const uint8_t*>(input.data()) + cut, input.size() - cut));
    for (const std::string& piece : {first, second}) {
      EXPECT_EQ(piece.find("test"), std::string::npos) << "cut " << cut << ": " << piece;
      EXPECT_EQ(piece.find("123"), std::string::npos) << "cut " << cut << ": " << piece;
    }
    EXPECT_EQ(first + second, "GET / HTTP/1.1\r\nAuthorization: ****\r\n\r\n");
  }
}

TEST(LogHeaderMask, ResetStartsANewStreamAndBodyIsPassedAsIs) {
  TwpkLogHeaderMask mask;
  TBytes scratch;
  const TBytes request = B(kRequest);
  EXPECT_EQ(S(mask.Apply(request, scratch)), kRequestMasked);
  EXPECT_FALSE(mask.InHeader());
  // After the header block the buffer itself is handed back.
  const TBytes frame = B(kFrame);
  EXPECT_EQ(&mask.Apply(frame, scratch), &frame);
  // A second request on the same stream is body (e.g. frame bytes).
  EXPECT_EQ(S(mask.Apply(request, scratch)), kRequest);
  mask.Reset();
  EXPECT_EQ(S(mask.Apply(request, scratch)), kRequestMasked);
}

// ------------------------------------------------------ the interceptor

// Records what reaches the next interceptor of the chain.
class TRecorder : public TIdConnectionIntercept {
public:
  void Send(TBytes& aBuffer) override {
    Sent.push_back(aBuffer);
    TIdConnectionIntercept::Send(aBuffer);
  }
  void Receive(TBytes& aBuffer) override {
    Received.push_back(aBuffer);
    TIdConnectionIntercept::Receive(aBuffer);
  }
  std::vector<TBytes> Sent, Received;
};

class LogFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.Valid());
    Path = Dir.File("wsclient.txt");
    Log.SetLogTime(false);
    Log.SetReplaceCRLF(false);
    Log.SetFilename(Path);
  }
  std::string Content() const { return ReadFile(Path); }

  TTempDir Dir;
  std::string Path;
  TwpkWSIdLogFileClient Log;
};

TEST_F(LogFileTest, StatusSentAndReceivedLines) {
  TRecorder next;
  Log.SetIntercept(&next);
  Log.SetActive(true);
  Log.Connect(nullptr);
  TBytes sent = B(kRequest);
  Log.Send(sent);
  TBytes received = B("HTTP/1.1 101 Switching Protocols\r\n\r\n");
  Log.Receive(received);
  Log.Disconnect();

  EXPECT_EQ(Content(), "Stat Connected.\r\n"
                       "Sent : " + kRequestMasked + "\r\n"
                       "Recv : HTTP/1.1 101 Switching Protocols\r\n\r\n\r\n"
                       "Stat Disconnected.\r\n");
  // The bytes themselves are never changed, for the socket nor the chain.
  EXPECT_EQ(S(sent), kRequest);
  ASSERT_EQ(next.Sent.size(), 1u);
  EXPECT_EQ(S(next.Sent[0]), kRequest);
  ASSERT_EQ(next.Received.size(), 1u);
  EXPECT_EQ(S(received), "HTTP/1.1 101 Switching Protocols\r\n\r\n");
}

TEST_F(LogFileTest, RawAddsHexadecimalLinesInTheirOrder) {
  Log.SetRaw(true);
  Log.SetActive(true);
  TBytes ping = {0x89, 0x00};
  Log.Receive(ping);
  TBytes sent = B(kRequest);
  Log.Send(sent);
  const std::string expected = "Recv : [wpkHexRCV]8900\r\n"
                               "Recv : " + std::string("\x89\x00", 2) + "\r\n"
                               "Sent : " + kRequestMasked + "\r\n"
                               "Sent : [wpkHexSND]" + wpkBytesToHex(B(kRequestMasked)) + "\r\n";
  EXPECT_EQ(Content(), expected);
  ExpectNoKey(Content());
}

TEST_F(LogFileTest, ReplaceCRLFAndTheStringWriters) {
  Log.SetReplaceCRLF(true);
  Log.SetActive(true);
  TBytes data = B("a\r\nb\rc\nd");
  Log.Receive(data);
  Log.LogSendString("e\r\nf");
  Log.LogSendDecodedString("g\r\nh");
  Log.LogRecvString("i\nj");
  Log.LogRecvDecodedString("k\nl");
  EXPECT_EQ(Content(), "Recv : a<EOL>b<CR>c<LF>d\r\n"
                       "Sent : e<EOL>f\r\n"
                       "Sent : g\r\nh\r\n"
                       "Recv : i<LF>j\r\n"
                       "Recv : k\nl\r\n");
}

TEST_F(LogFileTest, TimeStampsAreWrittenWithLogTime) {
  Log.SetLogTime(true);
  Log.SetActive(true);
  TBytes data = B("x");
  Log.Receive(data);
  std::smatch m;
  const std::string content = Content();
  ASSERT_TRUE(std::regex_match(content, m, std::regex("Recv (.*[0-9].*): x\r\n"))) << content;
  Log.LogSendDecodedString("y");
  EXPECT_TRUE(std::regex_search(Content(), std::regex("Sent .*[0-9].*: y\r\n"))) << Content();
}

TEST(LogTimeStamp, MidnightShowsTheDateOnly) {
  std::tm day{};
  day.tm_year = 2025 - 1900;
  day.tm_mon = 4;
  day.tm_mday = 14;
  day.tm_isdst = -1;
  const auto midnight = std::chrono::system_clock::from_time_t(std::mktime(&day));
  day.tm_hour = 13;
  day.tm_min = 34;
  day.tm_sec = 56;
  const auto afternoon = std::chrono::system_clock::from_time_t(std::mktime(&day));
  const std::string date = wpkLogTimeStamp(midnight);
  const std::string full = wpkLogTimeStamp(afternoon);
  EXPECT_FALSE(date.empty());
  EXPECT_EQ(full.rfind(date + " ", 0), 0u) << date << " / " << full;
  EXPECT_NE(full.find("34"), std::string::npos) << full;
  EXPECT_NE(full.find("56"), std::string::npos) << full;
  // A moment after midnight is no longer "exactly midnight".
  EXPECT_NE(wpkLogTimeStamp(midnight + std::chrono::milliseconds(1)), date);
}

TEST_F(LogFileTest, InactiveWritesNothingAndOpensNoFile) {
  Log.Connect(nullptr);
  TBytes data = B(kRequest);
  Log.Send(data);
  Log.Receive(data);
  Log.LogSendString("x");
  Log.Disconnect();
  EXPECT_FALSE(fs::exists(Path));
}

TEST_F(LogFileTest, SentDataMarkWithUnMaskFrames) {
  struct TCase {
    bool UnMask, Mark, Written;
  };
  const TCase cases[] = {{true, true, true}, {true, false, false}, {false, false, true},
                         {false, true, true}};
  Log.SetActive(true);
  for (const auto& c : cases) {
    const size_t before = Content().size();
    Log.SetUnMaskFrames(c.UnMask);
    Log.SetSentData(c.Mark);
    TBytes data = B("z");
    Log.Send(data);
    EXPECT_EQ(Content().size() > before, c.Written) << c.UnMask << c.Mark;
  }
  EXPECT_TRUE(TwpkWSIdLogFileClient().SentData());  // set at creation
}

TEST_F(LogFileTest, FileNameCannotChangeWhileOpen) {
  Log.SetActive(true);
  try {
    Log.SetFilename(Dir.File("other.txt"));
    FAIL() << "no exception";
  } catch (const EIdException& E) {
    EXPECT_STREQ(E.what(), "Unable to set Filename while log file is open.");
  }
  EXPECT_EQ(Log.Filename(), Path);
  Log.SetActive(false);
  Log.SetFilename(Dir.File("other.txt"));
  EXPECT_EQ(Log.Filename(), Dir.File("other.txt"));
}

TEST_F(LogFileTest, NewFileIsOwnerOnlyAndReopeningAppends) {
  Log.SetActive(true);
  Log.LogSendString("one");
  EXPECT_EQ(Mode(Path), 0600u);
  Log.SetActive(false);
  TwpkWSIdLogFileClient second;
  second.SetLogTime(false);
  second.SetFilename(Path);
  second.SetActive(true);
  second.LogSendString("two");
  second.SetActive(false);
  EXPECT_EQ(Content(), "Sent : one\r\nSent : two\r\n");
  EXPECT_EQ(Mode(Path), 0600u);
}

TEST_F(LogFileTest, ExistingFileKeepsItsModeAndContent) {
  {
    std::ofstream(Path, std::ios::binary) << "old\r\n";
  }
  ASSERT_EQ(::chmod(Path.c_str(), 0640), 0);
  Log.SetActive(true);
  Log.LogSendString("new");
  Log.SetActive(false);
  EXPECT_EQ(Content(), "old\r\nSent : new\r\n");
  EXPECT_EQ(Mode(Path), 0640u);
}

TEST_F(LogFileTest, OpenFailuresRaiseAndLeaveTheLogInactive) {
  struct TCase {
    std::string File;
    std::string Prefix;
  };
  const TCase cases[] = {{Dir.File("missing/wsclient.txt"), "Cannot create file \""},
                         {Dir.File(""), "Cannot open file \""}};
  for (const auto& c : cases) {
    TwpkWSIdLogFileClient log;
    log.SetFilename(c.File);
    try {
      log.SetActive(true);
      ADD_FAILURE() << "no exception for " << c.File;
    } catch (const EwpkIOError& E) {
      EXPECT_EQ(std::string(E.what()).rfind(c.Prefix, 0), 0u) << E.what();
    }
    EXPECT_FALSE(log.Active());
  }
}

TEST_F(LogFileTest, ASecondWriterIsKeptOut) {
  Log.SetActive(true);
  TwpkWSIdLogFileClient other;
  other.SetFilename(Path);
  EXPECT_THROW(other.SetActive(true), EwpkIOError);
  EXPECT_FALSE(other.Active());
  Log.LogSendString("still mine");
  EXPECT_EQ(Content(), "Sent : still mine\r\n");
}

TEST_F(LogFileTest, LinesOfThreadsNeverMix) {
  Log.SetRaw(true);
  Log.SetActive(true);
  constexpr int kLines = 2000;
  std::atomic<int> ready{0};
  auto writer = [this, &ready](char aTag, bool aSend) {
    ++ready;
    while (ready.load() < 3) std::this_thread::yield();
    for (int i = 0; i < kLines; ++i) {
      TBytes data = B(std::string(1, aTag) + std::to_string(i));
      if (aSend)
        Log.Send(data);
      else
        Log.Receive(data);
    }
  };
  std::thread a(writer, 'a', true), b(writer, 'b', false), c(writer, 'c', true);
  a.join();
  b.join();
  c.join();
  // Each transfer's pair of lines is adjacent: "Sent" text then hex, "Recv"
  // hex then text.
  std::istringstream in(Content());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u * kLines * 2);
  int next[3] = {0, 0, 0};
  const std::regex text("(Sent|Recv) : ([abc])([0-9]+)\r");
  for (size_t i = 0; i < lines.size(); i += 2) {
    const bool recv = lines[i].rfind("Recv", 0) == 0;
    const std::string& textLine = recv ? lines[i + 1] : lines[i];
    const std::string& hexLine = recv ? lines[i] : lines[i + 1];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(textLine, m, text)) << i << ": " << textLine;
    const std::string data = m[2].str() + m[3].str();
    EXPECT_EQ(hexLine, m[1].str() + " : " + (recv ? "[wpkHexRCV]" : "[wpkHexSND]") +
                           wpkBytesToHex(B(data)) + "\r")
        << i;
    const int tag = m[2].str()[0] - 'a';
    EXPECT_EQ(std::stoi(m[3].str()), next[tag]++) << "order of thread " << m[2].str();
  }
}

// ------------------------------------------------------- size limits

TEST_F(LogFileTest, LongTransfersAreCutInTextAndHexLines) {
  Log.SetRaw(true);
  Log.SetActive(true);
  struct TCase {
    size_t Limit;  // MaxDataSize; 0: none
    size_t Size;
    size_t Shown;  // bytes written before the mark
  };
  const TCase cases[] = {{16, 15, 15},     {16, 16, 16},     {16, 17, 16},     {16, 1000, 16},
                         {0, 10000, 10000}, {4096, 4096, 4096}, {4096, 4097, 4096},
                         {4096, 70000, 4096}};
  EXPECT_EQ(TwpkWSIdLogFileClient().MaxDataSize(), 4096u);  // the default
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.Limit << ", size " << c.Size);
    Log.SetMaxDataSize(c.Limit);
    std::string data(c.Size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    const std::string shown = data.substr(0, c.Shown);
    const std::string mark =
        c.Shown < c.Size ? "... (" + std::to_string(c.Size) + " bytes)" : std::string();
    const std::string hex = wpkBytesToHex(B(shown));

    const size_t before = Content().size();
    TBytes received = B(data);
    Log.Receive(received);
    TBytes sent = B(data);
    Log.Send(sent);
    Log.LogSendString(data);
    Log.LogRecvDecodedString(data);
    EXPECT_EQ(Content().substr(before),
              "Recv : [wpkHexRCV]" + hex + mark + "\r\n"
              "Recv : " + shown + mark + "\r\n"
              "Sent : " + shown + mark + "\r\n"
              "Sent : [wpkHexSND]" + hex + mark + "\r\n"
              "Sent : " + shown + mark + "\r\n"
              "Recv : " + shown + mark + "\r\n");
    // The bytes that pass on are whole.
    EXPECT_EQ(S(received), data);
    EXPECT_EQ(S(sent), data);
  }
}

// Long texts: only where they differ.
void ExpectSameText(const std::string& aActual, const std::string& aExpected) {
  if (aActual == aExpected) return;
  size_t at = 0;
  while (at < aActual.size() && at < aExpected.size() && aActual[at] == aExpected[at]) ++at;
  const size_t from = at < 40 ? 0 : at - 40;
  ADD_FAILURE() << "texts differ at byte " << at << " (sizes " << aActual.size() << " and "
                << aExpected.size() << ")\nactual:   ..." << aActual.substr(from, 80)
                << "\nexpected: ..." << aExpected.substr(from, 80);
}

// A request whose credential lies across the cut, written at once and in
// two writes cut inside the secret: no part of it reaches the file, and the
// masking goes on after the cut.
TEST_F(LogFileTest, ASecretAcrossTheCutIsStillMasked) {
  Log.SetRaw(true);
  Log.SetActive(true);
  constexpr size_t kLimit = 4096;
  const std::string head = "GET / HTTP/1.1\r\nX-Pad: ";
  const std::string auth = "\r\nAuthorization: Bearer ";
  for (size_t keyAt = kLimit - kKey.size() - 8; keyAt <= kLimit + 1; ++keyAt) {
    SCOPED_TRACE(testing::Message() << "key at " << keyAt);
    const std::string pad(keyAt - head.size() - auth.size(), 'x');
    const std::string request =
        head + pad + auth + kKey + "\r\napi-key: " + kKey + "\r\n\r\n";
    ASSERT_EQ(request.find(kKey), keyAt);
    for (size_t split : {request.size(), keyAt + 5, kLimit + 2}) {
      const size_t before = Content().size();
      Log.Connect(nullptr);  // a new stream for the masking
      TwpkLogHeaderMask oracle;
      std::string expected;
      for (const auto& [from, to] :
           {std::pair<size_t, size_t>{0, split}, {split, request.size()}}) {
        if (from >= to) continue;
        TBytes piece = B(request.substr(from, to - from));
        TBytes scratch;
        const std::string masked = S(oracle.Apply(piece, scratch));
        const std::string mark =
            masked.size() > kLimit ? "... (" + std::to_string(piece.size()) + " bytes)" : "";
        const std::string shown = masked.substr(0, kLimit);
        expected += "Sent : " + shown + mark + "\r\nSent : [wpkHexSND]" + wpkBytesToHex(B(shown)) +
                    mark + "\r\n";
        Log.Send(piece);
        EXPECT_EQ(S(piece), request.substr(from, to - from));
      }
      const std::string written = Content().substr(before);
      ExpectSameText(written, "Stat Connected.\r\n" + expected);
      ExpectNoKey(written);
      for (const char* part : {"test", "key-", "y-1", "-12"})
        EXPECT_EQ(written.find(part), std::string::npos) << part;
    }
  }
}

std::vector<std::string> Entries(const std::string& aText) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t end; (end = aText.find("\r\n", from)) != std::string::npos; from = end + 2)
    lines.push_back(aText.substr(from, end - from));
  EXPECT_EQ(from, aText.size()) << "a cut line";
  return lines;
}

TEST_F(LogFileTest, AFullFileIsRenamedAndANewOneStarted) {
  const std::string old = Path + ".1";
  EXPECT_EQ(Log.OldFilename(), old);
  EXPECT_EQ(TwpkWSIdLogFileClient().MaxFileSize(), 64u * 1024 * 1024);  // the default
  // Each line "Sent : lineNN-...\r\n" is 29 bytes: three fit in 100.
  Log.SetMaxFileSize(100);
  Log.SetActive(true);
  auto line = [](int i) {
    std::string text = "line" + std::to_string(10 + i) + "-";
    return text + std::string(20 - text.size(), 'x');
  };
  struct TStep {
    int Lines;  // written so far
    std::vector<int> Old, Current;
  };
  const TStep steps[] = {{3, {}, {0, 1, 2}},
                         {4, {0, 1, 2}, {3}},
                         {6, {0, 1, 2}, {3, 4, 5}},
                         {7, {3, 4, 5}, {6}},  // the older ".1" is replaced
                         {10, {6, 7, 8}, {9}}};
  int written = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Lines);
    for (; written < step.Lines; ++written) Log.LogSendString(line(written));
    auto expect = [&](const std::string& aFile, const std::vector<int>& aLines) {
      std::vector<std::string> want;
      for (int i : aLines) want.push_back("Sent : " + line(i));
      EXPECT_EQ(Entries(ReadFile(aFile)), want) << aFile;
      if (fs::exists(aFile)) {
        EXPECT_EQ(Mode(aFile), 0600u) << aFile;
        EXPECT_LE(fs::file_size(aFile), 100u) << aFile;
      }
    };
    EXPECT_EQ(fs::exists(old), !step.Old.empty());
    expect(old, step.Old);
    expect(Path, step.Current);
  }
  // The new file is the open one: another writer is still kept out.
  TwpkWSIdLogFileClient other;
  other.SetFilename(Path);
  EXPECT_THROW(other.SetActive(true), EwpkIOError);

  // A line larger than the limit still goes whole into a file of its own.
  const std::string big(300, 'b');
  Log.LogSendString(big);
  EXPECT_EQ(ReadFile(Path), "Sent : " + big + "\r\n");
  EXPECT_EQ(Entries(ReadFile(old)), std::vector<std::string>{"Sent : " + line(9)});
  Log.LogSendString("after");
  EXPECT_EQ(ReadFile(Path), "Sent : after\r\n");
  EXPECT_EQ(ReadFile(old), "Sent : " + big + "\r\n");
}

TEST_F(LogFileTest, AnExistingFullFileIsRolledOverAtTheFirstLine) {
  const std::string previous(150, 'p');
  {
    std::ofstream(Path, std::ios::binary) << previous;
  }
  ASSERT_EQ(::chmod(Path.c_str(), 0644), 0);
  Log.SetMaxFileSize(100);
  Log.SetActive(true);
  EXPECT_EQ(ReadFile(Path), previous);  // opening changes nothing
  Log.LogSendString("new");
  EXPECT_EQ(ReadFile(Path + ".1"), previous);
  EXPECT_EQ(Mode(Path + ".1"), 0600u);
  EXPECT_EQ(ReadFile(Path), "Sent : new\r\n");
  EXPECT_EQ(Mode(Path), 0600u);
}

TEST_F(LogFileTest, AFailedRollOverRaisesAndKeepsTheFile) {
  // "<name>.1" is a folder with content: the full file cannot take its name.
  ASSERT_TRUE(fs::create_directory(Path + ".1"));
  { std::ofstream(Path + ".1/keep") << "x"; }
  Log.SetMaxFileSize(20);
  Log.SetActive(true);
  Log.LogSendString("first");
  try {
    Log.LogSendString(std::string(40, 's'));
    ADD_FAILURE() << "no exception";
  } catch (const EwpkIOError& E) {
    EXPECT_EQ(std::string(E.what()).rfind("Cannot start a new log file \"" + Path + "\". ", 0), 0u)
        << E.what();
  }
  EXPECT_EQ(ReadFile(Path), "Sent : first\r\n");
  EXPECT_TRUE(Log.Active());
  // Once the way is free again, the log goes on.
  fs::remove_all(Path + ".1");
  Log.LogSendString("second");
  EXPECT_EQ(ReadFile(Path + ".1"), "Sent : first\r\n");
  EXPECT_EQ(ReadFile(Path), "Sent : second\r\n");
}

TEST_F(LogFileTest, LinesOfThreadsStayWholeAcrossRollOvers) {
  Log.SetRaw(true);
  Log.SetMaxFileSize(4096);
  Log.SetActive(true);
  std::atomic<int> ready{0};
  auto writer = [this, &ready](char aTag, bool aSend) {
    ++ready;
    while (ready.load() < 3) std::this_thread::yield();
    for (int i = 0; i < 500; ++i) {
      TBytes data = B(std::string(1, aTag) + std::to_string(i));
      if (aSend)
        Log.Send(data);
      else
        Log.Receive(data);
    }
  };
  std::thread a(writer, 'a', true), b(writer, 'b', false), c(writer, 'c', true);
  a.join();
  b.join();
  c.join();
  const std::regex entry("(Sent|Recv) : (\\[wpkHex(SND|RCV)\\][0-9A-F]+|[abc][0-9]+)");
  for (const std::string& file : {Path + ".1", Path}) {
    const std::string content = ReadFile(file);
    EXPECT_LE(content.size(), 4096u);
    EXPECT_EQ(Mode(file), 0600u);
    const std::vector<std::string> lines = Entries(content);
    EXPECT_GT(lines.size(), 0u) << file;
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, entry)) << line;
  }
}

// ---------------------------------------------------- a real session

// Reads the request up to its blank line, answers 101, then echoes one
// masked client frame back unmasked and waits for the client to leave.
void HandshakeAndEchoOnce(int aFd, wpkloop::TEvent& aStop, std::string& aRequest) {
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    const std::string more = wpkloop::ReadExactly(aFd, 1, 5000);
    if (more.empty()) return;
    request += more;
  }
  aRequest = request;
  wpkloop::SendAllBytes(aFd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\n\r\n");
  const std::string header = wpkloop::ReadExactly(aFd, 6, 5000);
  if (header.size() < 6) return;
  const size_t length = static_cast<uint8_t>(header[1]) & 0x7F;
  std::string payload = wpkloop::ReadExactly(aFd, length, 5000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= header[2 + i % 4];
  wpkloop::SendAllBytes(aFd, std::string("\x81", 1) + static_cast<char>(payload.size()) + payload);
  while (!aStop.IsSet() && !wpkloop::ReadExactly(aFd, 1, 50).empty()) {
  }
}

// One session: the request written in pieces that cut the key, the answer
// read, one frame out and its echo back.
void RunSession(TwpkWSIdLogFileClient& aLog, std::string& aRequestSeen) {
  wpkloop::TTestServer server(
      [&](int fd) { HandshakeAndEchoOnce(fd, server.Stop, aRequestSeen); });
  ASSERT_TRUE(server.Valid());
  TIdTCPClient tcp;
  tcp.SetHost("127.0.0.1");
  tcp.SetPort(server.Port());
  tcp.SetReadTimeout(5000);
  tcp.SetIntercept(&aLog);
  tcp.Connect();
  TIdIOHandler* io = tcp.IOHandler();
  io->WriteLn("GET /echo HTTP/1.1");
  io->WriteLn("Host: 127.0.0.1:" + std::to_string(server.Port()));
  io->Write("Authorization: Bearer test-");
  io->Write("key");
  io->Write("-123\r\napi-key: test-key");
  io->Write("-123\r\n\r\n");
  while (!io->ReadLn().empty()) {
  }
  const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  TBytes frame = {0x81, 0x85, key[0], key[1], key[2], key[3]};
  for (size_t i = 0; i < 5; ++i) frame.push_back(static_cast<uint8_t>("hello"[i] ^ key[i % 4]));
  io->Write(frame);
  TBytes echo;
  io->ReadBytes(echo, 7);
  EXPECT_EQ(S(echo), std::string("\x81\x05hello", 7));
  tcp.Disconnect();
}

TEST(LogFileSession, RealSessionIsLoggedWithTheKeyMasked) {
  TTempDir dir;
  ASSERT_TRUE(dir.Valid());
  const std::string path = dir.File("wsclient.txt");
  std::string request1, request2;
  for (std::string* request : {&request1, &request2}) {
    TwpkWSIdLogFileClient log;  // a new log each time: the file is appended to
    log.SetReplaceCRLF(false);
    log.SetRaw(true);
    log.SetFilename(path);
    log.SetActive(true);
    RunSession(log, *request);
  }
  // The peer got the real key; the log did not.
  for (const std::string* request : {&request1, &request2}) {
    EXPECT_NE(request->find("Authorization: Bearer " + kKey + "\r\n"), std::string::npos);
    EXPECT_NE(request->find("api-key: " + kKey + "\r\n"), std::string::npos);
  }

  const std::string content = ReadFile(path);
  ExpectNoKey(content);
  EXPECT_EQ(Count(content, "Stat Connected.\r\n"), 2u);
  EXPECT_EQ(Count(content, "Stat Disconnected.\r\n"), 2u);
  EXPECT_EQ(Count(content, "GET /echo HTTP/1.1\r\n"), 2u);
  EXPECT_EQ(Count(content, "Authorization: Bearer ****"), 2u);
  EXPECT_EQ(Count(content, "api-key: ****"), 2u);
  EXPECT_EQ(Count(content, "HTTP/1.1 101 Switching Protocols"), 2u);
  // The frames are logged as they went: the masked frame out, the echo in.
  const std::string sentFrameHex = "81851122334479475F287E";
  EXPECT_EQ(Count(content, "[wpkHexSND]" + sentFrameHex + "\r\n"), 2u) << content;
  EXPECT_EQ(Count(content, "[wpkHexRCV]810568656C6C6F\r\n"), 2u) << content;
  EXPECT_EQ(Count(content, std::string(": \x81\x05hello\r\n", 11)), 2u);
  // Every entry starts with one of the three prefixes; the first session's
  // lines come first.
  EXPECT_EQ(content.rfind("Stat Connected.\r\nSent ", 0), 0u) << content;
  EXPECT_LT(content.find("Stat Disconnected."), content.rfind("Stat Connected."));
  std::regex stamped("(Sent|Recv) [0-9][^\r\n]*?: ");
  EXPECT_EQ(std::distance(std::sregex_iterator(content.begin(), content.end(), stamped),
                          std::sregex_iterator()),
            static_cast<std::ptrdiff_t>(Count(content, "Sent ") + Count(content, "Recv ")));
  EXPECT_EQ(Mode(path), 0600u);
}

}  // namespace
