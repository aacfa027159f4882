// Input buffer, interceptor chain and socket error texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "transport/io_handler.h"
#include "transport/socket_errors.h"

using namespace wpk;

namespace {

TBytes B(const std::string& s) { return TBytes(s.begin(), s.end()); }
std::string S(const TBytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// ------------------------------------------------------------------ buffer

TEST(IdBuffer, AppendExtractRemoveKeepOrder) {
  TIdBuffer buf;
  EXPECT_TRUE(buf.IsEmpty());
  buf.Append(B("hello "));
  buf.Append(B("world"));
  EXPECT_EQ(buf.Size(), 11u);
  EXPECT_EQ(buf[0], 'h');

  TBytes out = B("x");
  buf.ExtractToBytes(out, 5);  // appends
  EXPECT_EQ(S(out), "xhello");
  buf.ExtractToBytes(out, 1, false);  // replaces
  EXPECT_EQ(S(out), " ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.Data()), buf.Size()), "world");

  buf.Remove(2);
  EXPECT_EQ(buf.ExtractToString(100), "rld");  // more than present: what is there
  EXPECT_TRUE(buf.IsEmpty());
  EXPECT_EQ(buf.ConsumedTotal(), 11u);

  buf.Append(B("abc"));
  buf.Clear();
  EXPECT_TRUE(buf.IsEmpty());
  EXPECT_EQ(buf.ConsumedTotal(), 14u);
}

TEST(IdBuffer, IndexOfFindsPatternsAcrossTheUnreadBytes) {
  TIdBuffer buf;
  buf.Append(B("xxHTTP/1.1 101\r\nA: b\r\n\r\n"));
  buf.Remove(2);
  const uint8_t crlf2[] = {'\r', '\n', '\r', '\n'};
  EXPECT_EQ(buf.IndexOf(crlf2, 4), 18);
  const uint8_t lf[] = {'\n'};
  EXPECT_EQ(buf.IndexOf(lf, 1), 13);
  EXPECT_EQ(buf.IndexOf(lf, 1, 14), 19);
  const uint8_t none[] = {'Z'};
  EXPECT_EQ(buf.IndexOf(none, 1), -1);
  EXPECT_EQ(buf.IndexOf(lf, 1, 1000), -1);
}

// Many small appends and partial reads: the content must match a reference
// queue, and the storage must stay bounded by the peak of unread bytes
// (compaction reuses the room in front instead of growing without end).
TEST(IdBuffer, InterleavedTrafficMatchesReferenceAndStaysCompact) {
  TIdBuffer buf;
  std::string reference;
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  size_t peak = 0;
  uint8_t counter = 0;
  for (int round = 0; round < 20000; ++round) {
    const size_t add = next() % 700;
    std::string chunk;
    for (size_t i = 0; i < add; ++i) chunk.push_back(static_cast<char>(counter++));
    buf.Append(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    reference += chunk;
    peak = std::max(peak, reference.size());
    const size_t take = next() % 700;
    TBytes out;
    buf.ExtractToBytes(out, take);
    const size_t expected = std::min(take, reference.size());
    ASSERT_EQ(out.size(), expected);
    ASSERT_EQ(S(out), reference.substr(0, expected)) << "round " << round;
    reference.erase(0, expected);
    ASSERT_EQ(buf.Size(), reference.size());
  }
  EXPECT_LE(buf.Capacity(), 4 * peak + 1024);
}

TEST(IdBuffer, DirectFillCommitsOnlyWhatWasWritten) {
  TIdBuffer buf;
  buf.Append(B("ab"));
  uint8_t* p = buf.PrepareAppend(32768);
  std::memcpy(p, "cde", 3);
  buf.CommitAppend(3);
  EXPECT_EQ(buf.ExtractToString(10), "abcde");
}

// ------------------------------------------------------------- interceptors

namespace {

// Records the order in which the chain runs; Send/Receive tag the bytes.
class TRecordingIntercept : public TIdConnectionIntercept {
public:
  TRecordingIntercept(std::string aName, std::vector<std::string>& aLog)
      : FName(std::move(aName)), FLog(aLog) {}
  void Connect(void* aConnection) override {
    FLog.push_back(FName + ".connect");
    TIdConnectionIntercept::Connect(aConnection);
  }
  void Disconnect() override {
    TIdConnectionIntercept::Disconnect();
    FLog.push_back(FName + ".disconnect");
  }
  void Send(TBytes& aBuffer) override {
    aBuffer.push_back(static_cast<uint8_t>(FName[0]));
    TIdConnectionIntercept::Send(aBuffer);
  }
  void Receive(TBytes& aBuffer) override {
    TIdConnectionIntercept::Receive(aBuffer);
    aBuffer.push_back(static_cast<uint8_t>(FName[0]));
  }

private:
  std::string FName;
  std::vector<std::string>& FLog;
};

}  // namespace

TEST(ConnectionIntercept, ChainOrderOwnFirstForConnectAndSendNextFirstOtherwise) {
  std::vector<std::string> log;
  TRecordingIntercept a("A", log), b("B", log), c("C", log);
  a.SetIntercept(&b);
  b.SetIntercept(&c);

  int connection = 0;
  a.Connect(&connection);
  EXPECT_EQ(log, (std::vector<std::string>{"A.connect", "B.connect", "C.connect"}));
  EXPECT_EQ(c.Connection(), &connection);

  TBytes out = B(">");
  a.Send(out);
  EXPECT_EQ(S(out), ">ABC");
  TBytes in = B("<");
  a.Receive(in);
  EXPECT_EQ(S(in), "<CBA");

  log.clear();
  a.Disconnect();
  EXPECT_EQ(log, (std::vector<std::string>{"C.disconnect", "B.disconnect", "A.disconnect"}));
  EXPECT_EQ(a.Connection(), nullptr);
}

TEST(ConnectionIntercept, EventsRunAsTheElementsOwnHandling) {
  TIdConnectionIntercept a, b;
  a.SetIntercept(&b);
  std::string trace;
  a.OnSend = [&](TIdConnectionIntercept*, TBytes& x) { trace += "a.send(" + S(x) + ")"; x.push_back('1'); };
  b.OnSend = [&](TIdConnectionIntercept*, TBytes& x) { trace += "b.send(" + S(x) + ")"; };
  a.OnReceive = [&](TIdConnectionIntercept*, TBytes& x) { trace += "a.recv(" + S(x) + ")"; };
  b.OnReceive = [&](TIdConnectionIntercept*, TBytes& x) { trace += "b.recv(" + S(x) + ")"; x.push_back('2'); };
  TBytes x = B("x");
  a.Send(x);
  TBytes y = B("y");
  a.Receive(y);
  EXPECT_EQ(trace, "a.send(x)b.send(x1)b.recv(y)a.recv(y2)");
}

TEST(ConnectionIntercept, LinkClosingALoopIsRefusedWithClassName) {
  std::vector<std::string> log;
  TRecordingIntercept a("A", log), b("B", log);
  TIdConnectionIntercept c;
  a.SetIntercept(&b);
  b.SetIntercept(&c);
  try {
    c.SetIntercept(&a);
    FAIL() << "no exception";
  } catch (const EIdInterceptCircularLink& E) {
    EXPECT_STREQ(E.what(), "TIdConnectionIntercept: Circular links are not allowed");
  }
  EXPECT_EQ(c.Intercept(), nullptr);
  EXPECT_THROW(a.SetIntercept(&a), EIdInterceptCircularLink);
  try {
    b.SetIntercept(&a);
    FAIL() << "no exception";
  } catch (const EIdInterceptCircularLink& E) {
    EXPECT_STREQ(E.what(), "TRecordingIntercept: Circular links are not allowed");
  }
  EXPECT_EQ(b.Intercept(), &c);  // unchanged
  b.SetIntercept(nullptr);       // unlinking is always fine
  EXPECT_EQ(b.Intercept(), nullptr);
}

// ------------------------------------------------------------ socket errors

TEST(SocketErrors, ErrnoMapsToReportedCodeAndText) {
  struct TCase {
    int Errno;
    int Code;
    const char* Text;
  };
  const TCase cases[] = {
      {ECONNREFUSED, 10061, "Connection refused."},
      {ETIMEDOUT, 10060, "Connection timed out."},
      {ECONNRESET, 10054, "Connection reset by peer."},
      {EPIPE, 10058, "Cannot send or receive after socket is closed."},
      {ENETUNREACH, 10051, "Network is unreachable."},
      {EHOSTUNREACH, 10065, "No route to host."},
      {EADDRINUSE, 10048, "Address already in use."},
      {EADDRNOTAVAIL, 10049, "Cannot assign requested address."},
      {EAFNOSUPPORT, 10047, "Address family not supported by protocol family."},
      {EINVAL, 10022, "Invalid argument."},
      {EMFILE, 10024, "Too many open files."},
      {EACCES, 10013, "Access denied."},
      {ECONNABORTED, 10053, "Software caused connection abort."},
      {ENOTCONN, 10057, "Socket is not connected."},
      {EHOSTDOWN, 10064, "Host is down."},
      {EINTR, 10004, "Interrupted system call."},
      {EBADF, 10009, "Bad file number."},
      {EWOULDBLOCK, 10035, "Operation would block."},
      {EINPROGRESS, 10036, "Operation now in progress."},
      {EALREADY, 10037, "Operation already in progress."},
      {ENOTSOCK, 10038, "Socket operation on non-socket."},
      {EMSGSIZE, 10040, "Message too long."},
      {ENOBUFS, 10055, "No buffer space available."},
      {EISCONN, 10056, "Socket is already connected."},
      {ENOTEMPTY, 10066, "Directory not empty"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(wpkSocketErrorCode(c.Errno), c.Code);
    EXPECT_EQ(wpkSocketErrorMessage(c.Code), "Socket Error # " + std::to_string(c.Code) + "\r\n" + c.Text);
  }
  EXPECT_EQ(wpkSocketErrorMessage(11001), "Socket Error # 11001\r\nHost not found.");
  EXPECT_EQ(wpkSocketErrorMessage(12345), "Socket Error # 12345\r\n");
}

TEST(SocketErrors, RaisedErrorCarriesCodeAndOnlyDisconnectCodesCountAsGone) {
  try {
    wpkRaiseSocketErrno(ECONNREFUSED);
    FAIL();
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.LastError(), 10061);
    EXPECT_STREQ(E.what(), "Socket Error # 10061\r\nConnection refused.");
    EXPECT_EQ(dynamic_cast<EIdSocketError*>(E.Clone().get())->LastError(), 10061);
  }
  EXPECT_TRUE(wpkIsDisconnectError(10053));
  EXPECT_TRUE(wpkIsDisconnectError(10054));
  EXPECT_TRUE(wpkIsDisconnectError(10058));
  EXPECT_FALSE(wpkIsDisconnectError(10060));
  EXPECT_FALSE(wpkIsDisconnectError(10061));
}
