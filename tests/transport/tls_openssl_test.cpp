// The TLS I/O handler against a small OpenSSL echo server on 127.0.0.1:
// handshake and echo, certificate and host-name verification, SNI, ALPN,
// protocol limits, client certificates and the close sequence.  The
// certificates are made at start-up with the openssl command in a temporary
// folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "transport/tcp_client.h"
#include "transport/tls_openssl.h"

using namespace wpk;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The same constant encrypts client.p12 and client_enc.key in Make and is handed to the handler in
// the client-certificate tests, so any other password is expected to fail to open those files.
const char* const kPassword = "test-pass-123";  // a fake password of the test files

// ------------------------------------------------------------ test PKI

class TestPKI {
public:
  // The function-local static is built once, on the first call, and shared by every test. The
  // several openssl runs happen once per program, and its destructor removes the folder at exit.
  static TestPKI& Get() {
    static TestPKI lPKI;
    return lPKI;
  }
  bool Ok() const { return FOk; }
  const std::string& Error() const { return FError; }
  // Only joins the name to the temporary folder and checks nothing. Tests also use it for files
  // they create later, such as bundle.pem and no_authorities.
  std::string File(const std::string& aName) const { return (FDir / aName).string(); }
  ~TestPKI() {
    // The error_code overload of remove_all reports failure instead of throwing, so a failed
    // removal during static destruction cannot end the program.
    std::error_code lIgnored;
    if (!FDir.empty()) fs::remove_all(FDir, lIgnored);
  }

private:
  // mkdtemp replaces the XXXXXX in place and creates a private directory. On failure FDir stays
  // empty, so Ok() is false and the destructor removes nothing.
  TestPKI() {
    char lTemplate[] = "/tmp/wpk_tls_test_XXXXXX";
    if (!mkdtemp(lTemplate)) {
      FError = "mkdtemp failed";
      return;
    }
    FDir = lTemplate;
    FOk = Make();
  }

  // Each command runs in the shell from inside the folder, so commands can use bare file names.
  // Output is discarded, and any nonzero exit status stores the command in FError.
  bool Run(const std::string& aCommand) {
    const std::string lLine = "cd '" + FDir.string() + "' && " + aCommand + " >/dev/null 2>&1";
    if (std::system(lLine.c_str()) != 0) {
      FError = "command failed: " + aCommand;
      return false;
    }
    return true;
  }
  void Write(const std::string& aName, const std::string& aText) {
    // The temporary stream is flushed and closed at the end of the statement, before any openssl
    // command reads the file. No write error is checked here.
    std::ofstream(FDir / aName) << aText;
  }
  // The parts are copied in the order given. The result is the state of the output stream after
  // the copies, and that makes Make stop on a false return.
  bool Concatenate(const std::string& aTarget, std::initializer_list<std::string> aParts) {
    std::ofstream lOut(FDir / aTarget, std::ios::binary);
    for (const std::string& lPart : aParts) lOut << std::ifstream(FDir / lPart, std::ios::binary).rdbuf();
    return static_cast<bool>(lOut);
  }

  // The order matters: each authority is created before the certificates it signs, and
  // intermediate comes before deep. The && chain stops at the first failure, so FError names the
  // command that failed.
  bool Make() {
    // Each key is a new P-256 key. -nodes leaves it unencrypted, so later commands and the test
    // server can read it without a password.
    const std::string EC = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string CAExt =
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign ";
    Write("leaf_localhost.ext", "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n");
    Write("leaf_other.ext", "basicConstraints=CA:FALSE\nsubjectAltName=DNS:other.example\n");
    Write("leaf_client.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
    Write("intermediate.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    // Signing takes two steps: a key and request, then the signature by aCA. -CAcreateserial makes
    // the CA's serial file on first use, and the certificates are valid for two days.
    auto lSigned = [&](const std::string& aName, const std::string& aSubject, const std::string& aCA,
                       const std::string& aExt) {
      return Run("openssl req" + EC + "-keyout " + aName + ".key -out " + aName + ".csr -subj '" +
                 aSubject + "'") &&
             Run("openssl x509 -req -in " + aName + ".csr -CA " + aCA + ".crt -CAkey " + aCA +
                 ".key -CAcreateserial -days 2 -out " + aName + ".crt -extfile " + aExt);
    };
    // ca2 is an unrelated root used for refusals. intermediate is a CA, so deep gets a three-level
    // chain: deep, intermediate, ca. self is self-signed with the localhost names, and the last
    // two steps wrap the client key as PKCS#12 and as an encrypted PEM key.
    return Run("openssl req -x509" + EC + "-keyout ca.key -out ca.crt -days 2 -subj '/CN=wpk Test CA'" + CAExt) &&
           Run("openssl req -x509" + EC + "-keyout ca2.key -out ca2.crt -days 2 -subj '/CN=wpk Other CA'" + CAExt) &&
           lSigned("server", "/CN=localhost", "ca", "leaf_localhost.ext") &&
           lSigned("other", "/CN=other.example", "ca", "leaf_other.ext") &&
           lSigned("intermediate", "/CN=wpk Test Intermediate", "ca", "intermediate.ext") &&
           lSigned("deep", "/CN=localhost", "intermediate", "leaf_localhost.ext") &&
           Concatenate("deep_chain.crt", {"deep.crt", "intermediate.crt"}) &&
           Run("openssl req -x509" + EC +
               "-keyout self.key -out self.crt -days 2 -subj '/CN=localhost' "
               "-addext subjectAltName=DNS:localhost,IP:127.0.0.1") &&
           lSigned("client", "/CN=wpk test client", "ca", "leaf_client.ext") &&
           Run(std::string("openssl pkcs12 -export -inkey client.key -in client.crt -out client.p12 "
                           "-passout pass:") + kPassword) &&
           Run(std::string("openssl pkey -in client.key -aes256 -out client_enc.key -passout pass:") +
               kPassword);
  }

  // FDir is empty until mkdtemp succeeds. FOk becomes true only when every step of Make succeeded.
  fs::path FDir;
  bool FOk = false;
  std::string FError;
};

// ------------------------------------------------------------ echo server

struct ServerConfig {
  // The file may hold a chain: the leaf first, then the certificates that sign it, as in
  // deep_chain.crt.
  std::string Cert = "server.crt";  // certificate (chain) file of the PKI
  std::string Key = "server.key";
  // The value goes to SSL_CTX_set_max_proto_version, for example TLS1_2_VERSION to make a server
  // that stops at TLS 1.2.
  int MaxVersion = 0;               // 0: the library's
  std::string ClientCA;             // set: a client certificate from it is required
  // The names are matched exactly against the client's offer. The server's order decides between
  // several names that both sides share.
  std::vector<std::string> ALPN;    // protocols the server accepts, by preference
  bool CloseAfterHandshake = false;  // send a close notification at once
};

// Serve fills one record per connection and Run copies it into FRecords. When the handshake fails,
// only Error is set.
struct ServerRecord {
  bool HandshakeOk = false;
  std::string Error;
  std::string ServerName;    // SNI received
  std::string OfferedALPN;   // the client's ALPN wire list
  std::string Version;
  std::string PeerSubject;   // client certificate
  bool GotCloseNotify = false;
};

// Serves connections on 127.0.0.1 (ephemeral port), each on its own thread:
// TLS handshake, then echo until the peer closes.
class TestTLSServer {
public:
  // Any setup failure returns early with FPort still 0 and no thread started. Tests check the port
  // for this.
  explicit TestTLSServer(const ServerConfig& aConfig) : FConfig(aConfig) {
    TestPKI& PKI = TestPKI::Get();
    FContext = SSL_CTX_new(TLS_server_method());
    if (!FContext) return;
    if (SSL_CTX_use_certificate_chain_file(FContext, PKI.File(aConfig.Cert).c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(FContext, PKI.File(aConfig.Key).c_str(), SSL_FILETYPE_PEM) != 1)
      return;
    if (aConfig.MaxVersion) SSL_CTX_set_max_proto_version(FContext, aConfig.MaxVersion);
    // SSL_VERIFY_FAIL_IF_NO_PEER_CERT makes the handshake fail when the client sends no
    // certificate, not only when it sends a bad one.
    if (!aConfig.ClientCA.empty()) {
      SSL_CTX_load_verify_locations(FContext, PKI.File(aConfig.ClientCA).c_str(), nullptr);
      SSL_CTX_set_verify(FContext, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // The callback is always installed. With an empty ALPN list it declines every offer, but it
    // still records what the client offered.
    SSL_CTX_set_alpn_select_cb(FContext, &TestTLSServer::SelectALPN, this);

    // lAddr is zeroed, so the port is 0 and the kernel picks a free one. getsockname reads that
    // port back.
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in lAddr{};
    lAddr.sin_family = AF_INET;
    lAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t lLen = sizeof(lAddr);
    if (bind(FListen, reinterpret_cast<sockaddr*>(&lAddr), sizeof(lAddr)) != 0 ||
        listen(FListen, 4) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&lAddr), &lLen) != 0)
      return;
    FPort = ntohs(lAddr.sin_port);
    // The accept thread starts last, after FPort is set and the socket is listening.
    FThread = std::thread([this] { Run(); });
  }
  ~TestTLSServer() {
    // Stop runs first because worker threads use SSL objects made from FContext, so the context
    // may be freed only after they are joined.
    Stop();
    if (FContext) SSL_CTX_free(FContext);
  }

  uint16_t Port() const { return FPort; }

  void Stop() {
    // The order of steps matters. Joining the accept thread first stops FClients and FWorkers from
    // growing. Shutting down the sockets still served wakes workers blocked in SSL_accept or
    // SSL_read, so the joins do not wait for the socket timeouts. A second call finds nothing left
    // to do.
    FStop = true;
    if (FThread.joinable()) FThread.join();  // no new connections from here on
    {
      std::lock_guard<std::mutex> lGuard(FLock);
      for (int lFd : FClients) shutdown(lFd, SHUT_RDWR);
    }
    for (auto& lWorker : FWorkers) lWorker.join();
    FWorkers.clear();
    if (FListen >= 0) close(FListen);
    FListen = -1;
  }

  // The record of the next finished connection, waiting at most aLimit.
  bool WaitFinished(ServerRecord& aRecord, std::chrono::milliseconds aLimit = 10s) {
    // FTaken counts the records already handed out, so each call returns the next connection in
    // the order it finished. On timeout it returns false and leaves aRecord untouched.
    std::unique_lock<std::mutex> lGuard(FLock);
    if (!FDone.wait_for(lGuard, aLimit, [this] { return FTaken < FRecords.size(); })) return false;
    aRecord = FRecords[FTaken++];
    return true;
  }

private:
  // aIn is the client's list in wire form: each name is a length byte followed by the name. For
  // "\x02h2\x08http/1.1" the inner loop visits i = 0, then i = 3, and stops at i = 12. The outer
  // loop follows the server's list, so the server's preference wins. aOut points into aIn. NOACK
  // continues the handshake with no protocol chosen.
  static int SelectALPN(SSL* aSSL, const unsigned char** aOut, unsigned char* aOutLength,
                        const unsigned char* aIn, unsigned int aInLength, void* aArg) {
    auto* lSelf = static_cast<TestTLSServer*>(aArg);
    // Index 0 holds the worker's record, set in Serve before SSL_accept, which is the only time
    // this callback runs.
    auto* lRecord = static_cast<ServerRecord*>(SSL_get_ex_data(aSSL, 0));
    lRecord->OfferedALPN.assign(reinterpret_cast<const char*>(aIn), aInLength);
    for (const std::string& lWanted : lSelf->FConfig.ALPN) {
      for (unsigned i = 0; i < aInLength; i += 1 + aIn[i]) {
        if (aIn[i] == lWanted.size() && lWanted.compare(0, lWanted.size(),
                                                        reinterpret_cast<const char*>(aIn + i + 1),
                                                        aIn[i]) == 0) {
          *aOut = aIn + i + 1;
          *aOutLength = aIn[i];
          return SSL_TLSEXT_ERR_OK;
        }
      }
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  void Run() {
    while (!FStop) {
      // The 50 ms poll makes the loop check FStop at least that often, so Stop's join does not
      // wait for a client.
      pollfd lPoll{FListen, POLLIN, 0};
      if (poll(&lPoll, 1, 50) <= 0) continue;
      const int lFd = accept(FListen, nullptr, nullptr);
      if (lFd < 0) continue;
      // The lock is held while the fd and its worker are added. The worker cannot reach its own
      // lock first, so the fd is always in FClients when the worker erases it.
      std::lock_guard<std::mutex> lGuard(FLock);
      FClients.push_back(lFd);
      FWorkers.emplace_back([this, lFd] {
        const ServerRecord lRecord = Serve(lFd);
        {
          std::lock_guard<std::mutex> lGuard(FLock);
          FRecords.push_back(lRecord);
          FClients.erase(std::find(FClients.begin(), FClients.end(), lFd));
        }
        // The fd is closed after it leaves FClients, so Stop never shuts down a number the system
        // may already have reused.
        close(lFd);
        // The notification comes after the record is stored, so the predicate in WaitFinished sees
        // it.
        FDone.notify_all();
      });
    }
  }

  ServerRecord Serve(int aFd) {
    ServerRecord R;
    // These limits bound every blocking read and write, so a stalled client cannot keep a worker,
    // and Stop, waiting forever.
    timeval lTv{10, 0};  // nothing in these tests waits that long
    setsockopt(aFd, SOL_SOCKET, SO_RCVTIMEO, &lTv, sizeof(lTv));
    setsockopt(aFd, SOL_SOCKET, SO_SNDTIMEO, &lTv, sizeof(lTv));
    SSL* lSSL = SSL_new(FContext);
    SSL_set_fd(lSSL, aFd);
    // The pointer to the local R stays valid because the ALPN callback runs only inside SSL_accept
    // below.
    SSL_set_ex_data(lSSL, 0, &R);  // for the ALPN callback
    // Clearing the error queue first ensures ERR_get_error reports this handshake's failure and
    // not an older error on the thread.
    ERR_clear_error();
    if (SSL_accept(lSSL) != 1) {
      char lBuf[256] = {};
      ERR_error_string_n(ERR_get_error(), lBuf, sizeof(lBuf));
      R.Error = lBuf;
      SSL_free(lSSL);
      return R;
    }
    R.HandshakeOk = true;
    if (const char* lName = SSL_get_servername(lSSL, TLSEXT_NAMETYPE_host_name)) R.ServerName = lName;
    R.Version = SSL_get_version(lSSL);
    // The get1 call returns a reference that must be released with X509_free. It returns null when
    // no client certificate was sent.
    if (X509* lPeer = SSL_get1_peer_certificate(lSSL)) {
      char lBuf[256] = {};
      // The one-line form gives "/CN=wpk test client", the format the client-certificate tests
      // compare.
      X509_NAME_oneline(X509_get_subject_name(lPeer), lBuf, sizeof(lBuf));
      R.PeerSubject = lBuf;
      X509_free(lPeer);
    }
    if (!FConfig.CloseAfterHandshake) {
      std::vector<unsigned char> lBuf(16384);
      for (;;) {
        const int n = SSL_read(lSSL, lBuf.data(), static_cast<int>(lBuf.size()));
        if (n <= 0) {
          // SSL_ERROR_ZERO_RETURN means the peer sent a close notification. A reset, a timeout or
          // the shutdown from Stop leaves GotCloseNotify false, and the close tests rely on this
          // difference.
          R.GotCloseNotify = SSL_get_error(lSSL, n) == SSL_ERROR_ZERO_RETURN;
          break;
        }
        if (SSL_write(lSSL, lBuf.data(), n) != n) break;
      }
    }
    // This sends the server's own close notification. In CloseAfterHandshake mode it follows the
    // handshake at once, and the client sees a graceful close.
    SSL_shutdown(lSSL);
    SSL_free(lSSL);
    return R;
  }

  ServerConfig FConfig;
  SSL_CTX* FContext = nullptr;
  int FListen = -1;
  uint16_t FPort = 0;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::condition_variable FDone;
  // The fds of connections still being served, guarded by FLock. Stop uses them to wake their
  // workers.
  std::vector<int> FClients;
  std::vector<std::thread> FWorkers;
  // Guarded by FLock and appended as connections finish. FTaken indexes the first record not yet
  // returned.
  std::vector<ServerRecord> FRecords;
  size_t FTaken = 0;
};

// ------------------------------------------------------------ fixture

class TLSHandler : public ::testing::Test {
protected:
  // With SIGPIPE ignored, a write to a closed peer fails with an error instead of ending the test
  // program.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }  // the test server's writes

  void SetUp() override {
    // The first test to run builds the PKI. If that failed, every test stops here and shows the
    // failed command.
    ASSERT_TRUE(TestPKI::Get().Ok()) << TestPKI::Get().Error();
  }

  std::string File(const std::string& aName) { return TestPKI::Get().File(aName); }

  // A handler configured from aOptions for aHost on the server's port.
  std::unique_ptr<TwpkIOHandlerSSLOpenSSL> Handler(const TwpkWSTLS_Options& aOptions,
                                                   const TestTLSServer& aServer,
                                                   const std::string& aHost = "localhost") {
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_NE(aServer.Port(), 0) << "the test server did not start";
    auto H = std::make_unique<TwpkIOHandlerSSLOpenSSL>();
    H->ApplyTLSOptions(aOptions);
    H->SetHost(aHost);
    H->SetPort(aServer.Port());
    H->SetConnectTimeout(5000);
    H->SetReadTimeout(10000);
    return H;
  }

  // Depth 9 leaves room for every chain made here; the deepest puts its root at depth 2.
  TwpkWSTLS_Options Verifying(const std::string& aRoot = "ca.crt", int aDepth = 9) {
    TwpkWSTLS_Options O;
    O.SetVerifyCertificate(true);
    O.SetVerifyDepth(aDepth);
    O.SetRootCertFile(File(aRoot));
    return O;
  }

  // The connect error text ("(connected)" when Open succeeded).
  static std::string OpenError(TwpkIOHandlerSSLOpenSSL& H) {
    // Only EIdException is turned into text. Any other exception escapes to gtest and fails the
    // test.
    try {
      H.Open();
    } catch (const EIdException& E) {
      EXPECT_FALSE(H.Opened()) << "a failed handshake leaves the handler closed";
      return E.what();
    }
    return "(connected)";
  }

  // The echo must come back in full: ReadBytes is asked for exactly the number of bytes written.
  static void Echo(TwpkIOHandlerSSLOpenSSL& H, const std::string& aText) {
    H.Write(aText);
    TBytes lBack;
    H.ReadBytes(lBack, static_cast<int32_t>(aText.size()), false);
    EXPECT_EQ(std::string(lBack.begin(), lBack.end()), aText);
  }
};

bool StartsWith(const std::string& aText, const std::string& aPrefix) {
  // When the text is shorter than the prefix, compare returns nonzero, so the result is false.
  return aText.compare(0, aPrefix.size(), aPrefix) == 0;
}

}  // namespace

TEST_F(TLSHandler, EchoesSmallAndLargeDataAndClosesWithNotification) {
  TestTLSServer Server({});
  ASSERT_NE(Server.Port(), 0);
  auto H = Handler(TwpkWSTLS_Options(), Server);
  ASSERT_NO_THROW(H->Open());
  EXPECT_TRUE(H->Connected());
  EXPECT_FALSE(H->ProtocolVersion().empty());
  Echo(*H, "hello over TLS");

  // 1 MiB written by one thread while this one reads the echo: the session
  // is shared by a writer and a reader at the same time.
  TBytes Big(1 << 20);
  // The fixed seed makes the megabyte the same on every run.
  std::mt19937 Random(42);
  for (auto& b : Big) b = static_cast<uint8_t>(Random());
  // The server echoes while the client is still writing. If one thread wrote 1 MiB without
  // reading, both sides' socket buffers could fill and the write would stall. The concurrent read
  // keeps data flowing.
  auto Writer = std::async(std::launch::async, [&] { H->Write(Big); });
  TBytes Back;
  H->ReadBytes(Back, static_cast<int32_t>(Big.size()), false);
  // The bounded wait turns a hung writer into a failure, and get() rethrows any exception from the
  // write.
  ASSERT_EQ(Writer.wait_for(10s), std::future_status::ready);
  Writer.get();
  EXPECT_TRUE(Back == Big) << "the echoed megabyte differs";

  Echo(*H, "and again");
  H->Close();
  ServerRecord R;
  // The server stores its record only after its read loop ends, so this waits for the close to
  // arrive there.
  ASSERT_TRUE(Server.WaitFinished(R)) << "the server did not see the connection end";
  EXPECT_TRUE(R.HandshakeOk);
  EXPECT_TRUE(R.GotCloseNotify) << "closing sends the TLS close notification";
}

TEST_F(TLSHandler, ADirectReceiveGivesTheDecryptedBytes) {
  // The receive straight into a payload goes through the session, not past
  // it to the socket below.
  TestTLSServer Server({});
  auto H = Handler(TwpkWSTLS_Options(), Server);
  ASSERT_NO_THROW(H->Open());
  Echo(*H, "first");
  const std::string text = "0123456789abcdefghij";
  // Twenty bytes go out and come back. Ten are read directly, and the remaining ten through
  // ReadBytes, which shows the direct read consumed exactly what it returned.
  H->Write(text);
  uint8_t direct[10];
  size_t got = 0;
  // Each call may return fewer bytes than asked, so the loop adds them up, with at most 50 tries.
  for (int i = 0; i < 50 && got < sizeof direct; ++i)
    got += H->ReceiveDirect(direct + got, sizeof direct - got, 100);
  ASSERT_EQ(got, sizeof direct);
  EXPECT_EQ(std::string(direct, direct + got), text.substr(0, 10));
  TBytes rest;
  H->ReadBytes(rest, 10, false);
  EXPECT_EQ(std::string(rest.begin(), rest.end()), text.substr(10));
  H->Close();
}

TEST_F(TLSHandler, VerifiesTheChainAgainstTheGivenRoot) {
  TestTLSServer Server({});
  auto H = Handler(Verifying("ca.crt"), Server);
  std::vector<int> Depths;
  std::string LeafSubject;
  std::vector<TIdX509> Kept;  // copies outlive the callback
  // server.crt is signed directly by ca, so the callback runs twice, for the root at depth 1 and
  // then the leaf at depth 0. Kept holds copies used after Close.
  H->OnVerifyPeer = [&](TIdX509& Cert, bool AOk, int ADepth, int AError) {
    Depths.push_back(ADepth);
    Kept.push_back(Cert);
    EXPECT_FALSE(Cert.SerialNumber().empty());
    EXPECT_TRUE(AOk);
    EXPECT_EQ(AError, 0);
    if (ADepth == 0) {
      LeafSubject = Cert.Subject();
      EXPECT_EQ(Cert.CommonName(), "localhost");
      EXPECT_EQ(Cert.Issuer(), "CN=wpk Test CA");
      EXPECT_EQ(Cert.FingerprintSHA256().size(), 64u);
      EXPECT_LT(Cert.NotBefore(), Cert.NotAfter());
    }
    return AOk;
  };
  EXPECT_EQ(OpenError(*H), "(connected)");
  EXPECT_EQ(Depths, (std::vector<int>{1, 0})) << "deepest certificate first";
  EXPECT_EQ(LeafSubject, "CN=localhost");
  Echo(*H, "verified");
  H->Close();
  // Kept follows the call order, so the root is first and the leaf second.
  ASSERT_EQ(Kept.size(), 2u);
  EXPECT_EQ(Kept[0].Subject(), "CN=wpk Test CA");
  EXPECT_EQ(Kept[1].Subject(), "CN=localhost");
  EXPECT_NE(Kept[0].FingerprintSHA1(), Kept[1].FingerprintSHA1());
}

TEST_F(TLSHandler, RefusesAServerFromAnotherAuthority) {
  TestTLSServer Server({});
  // ca2 did not sign server.crt, so the chain cannot be built.
  auto H = Handler(Verifying("ca2.crt"), Server);
  const std::string Error = OpenError(*H);
  EXPECT_TRUE(StartsWith(Error, "Error connecting with SSL.\r\n")) << Error;
  EXPECT_NE(Error.find("certificate verify failed"), std::string::npos) << Error;

  // The same with the system's trust store (no root file given).
  TwpkWSTLS_Options O;
  O.SetVerifyCertificate(true);
  O.SetVerifyDepth(9);
  auto H2 = Handler(O, Server);
  EXPECT_TRUE(StartsWith(OpenError(*H2), "Error connecting with SSL.\r\n"));
}

// Sets an environment variable for the scope and puts the old value back.
class TEnvScope {
public:
  TEnvScope(const char* aName, const std::string& aValue) : FName(aName) {
    if (const char* lOld = std::getenv(aName)) FOld = lOld;
    FHad = std::getenv(aName) != nullptr;
    setenv(aName, aValue.c_str(), 1);
  }
  ~TEnvScope() {
    if (FHad) setenv(FName, FOld.c_str(), 1);
    else unsetenv(FName);
  }

private:
  const char* FName;
  std::string FOld;
  bool FHad = false;
};

// The system's authorities (no root file given) come from the default file,
// here SSL_CERT_FILE.  Its contents are kept between contexts, and a file
// that was replaced is read again.
TEST_F(TLSHandler, TheDefaultAuthoritiesFollowTheDefaultFile) {
  // SSL_CERT_DIR points at an empty folder, so only the file named by SSL_CERT_FILE can supply
  // authorities.
  fs::create_directory(File("no_authorities"));
  TEnvScope lFile("SSL_CERT_FILE", File("bundle.pem"));
  TEnvScope lDir("SSL_CERT_DIR", File("no_authorities"));
  // The copy goes to a temporary name and is then renamed, so bundle.pem is swapped whole and
  // never read half written.
  auto Install = [&](const std::string& aCA) {
    fs::copy_file(File(aCA), File("bundle.tmp"), fs::copy_options::overwrite_existing);
    fs::rename(File("bundle.tmp"), File("bundle.pem"));
  };
  TestTLSServer Server({});
  TwpkWSTLS_Options O;
  O.SetVerifyCertificate(true);
  O.SetVerifyDepth(9);

  Install("ca.crt");
  EXPECT_EQ(OpenError(*Handler(O, Server)), "(connected)") << "the default file was not used";
  // A second connection with the file unchanged covers contents kept from before.
  EXPECT_EQ(OpenError(*Handler(O, Server)), "(connected)");
  // ca2 did not sign the server's certificate. Only a fresh read of the replaced file can make
  // this connection fail.
  Install("ca2.crt");
  EXPECT_TRUE(StartsWith(OpenError(*Handler(O, Server)), "Error connecting with SSL.\r\n"))
      << "the replaced file was not read again";
  Install("ca.crt");
  EXPECT_EQ(OpenError(*Handler(O, Server)), "(connected)");
}

TEST_F(TLSHandler, HostNameMustMatchTheVerifiedCertificate) {
  struct Case {
    const char* Cert;
    const char* Key;
    const char* Host;
    bool Connects;
  } const Cases[] = {
      {"server.crt", "server.key", "localhost", true},
      {"server.crt", "server.key", "127.0.0.1", true},  // the address is in the certificate
      {"other.crt", "other.key", "localhost", false},   // valid chain, wrong name
      {"other.crt", "other.key", "127.0.0.1", false},
  };
  // Each case gets a new server with its own certificate. The trace names the case in any failure.
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Cert) + " for " + C.Host);
    ServerConfig Config;
    Config.Cert = C.Cert;
    Config.Key = C.Key;
    TestTLSServer Server(Config);
    auto H = Handler(Verifying(), Server, C.Host);
    const std::string Error = OpenError(*H);
    if (C.Connects) {
      EXPECT_EQ(Error, "(connected)");
    } else {
      EXPECT_TRUE(StartsWith(Error, "Error connecting with SSL.\r\n")) << Error;
      // The chain is valid here, so the error text must name the name mismatch and not a general
      // verification failure.
      EXPECT_NE(Error.find("mismatch"), std::string::npos) << Error;
    }
  }
}

TEST_F(TLSHandler, VerifyPeerHandlerMayAcceptAHostMismatch) {
  ServerConfig Config;
  Config.Cert = "other.crt";
  Config.Key = "other.key";
  // other.crt chains to ca but names only other.example, so only the host-name check fails for
  // "localhost".
  TestTLSServer Server(Config);
  auto H = Handler(Verifying(), Server);
  bool SawMismatch = false;
  // The mismatch is reported at depth 0 with AOk false. The root at depth 1 is reported with error
  // 0.
  H->OnVerifyPeer = [&](TIdX509& Cert, bool AOk, int ADepth, int AError) {
    if (AError == X509_V_ERR_HOSTNAME_MISMATCH) {
      SawMismatch = true;
      EXPECT_FALSE(AOk);
      EXPECT_EQ(ADepth, 0);
      EXPECT_EQ(Cert.CommonName(), "other.example");
    } else {
      EXPECT_EQ(AError, 0);
      EXPECT_TRUE(AOk);
    }
    return true;  // the application accepts
  };
  EXPECT_EQ(OpenError(*H), "(connected)");
  EXPECT_TRUE(SawMismatch);
  Echo(*H, "accepted anyway");
}

TEST_F(TLSHandler, VerifyPeerHandlerMayRefuseAndExceptionsRefuse) {
  TestTLSServer Server({});
  auto H = Handler(Verifying(), Server);
  // Returning false refuses even a valid chain.
  H->OnVerifyPeer = [](TIdX509&, bool, int, int) { return false; };
  EXPECT_TRUE(StartsWith(OpenError(*H), "Error connecting with SSL.\r\n"));

  auto H2 = Handler(Verifying(), Server);
  // An exception from the handler refuses the connection instead of leaving Open.
  H2->OnVerifyPeer = [](TIdX509&, bool, int, int) -> bool { throw std::runtime_error("boom"); };
  EXPECT_TRUE(StartsWith(OpenError(*H2), "Error connecting with SSL.\r\n"));
}

TEST_F(TLSHandler, VerifyDepthLimitsTheAcceptedChain) {
  ServerConfig Config;
  // The handler is expected to refuse the root at depth 2 with any limit below 2.
  Config.Cert = "deep_chain.crt";  // leaf, intermediate; the root is at depth 2
  Config.Key = "deep.key";
  TestTLSServer Server(Config);
  for (int Depth : {0, 1}) {
    EXPECT_TRUE(StartsWith(OpenError(*Handler(Verifying("ca.crt", Depth), Server)),
                           "Error connecting with SSL.\r\n"))
        << "depth " << Depth;
  }
  EXPECT_EQ(OpenError(*Handler(Verifying("ca.crt", 2), Server)), "(connected)");
  EXPECT_EQ(OpenError(*Handler(Verifying("ca.crt", 9), Server)), "(connected)");
}

TEST_F(TLSHandler, WithoutVerificationASelfSignedServerIsAccepted) {
  ServerConfig Config;
  Config.Cert = "self.crt";
  Config.Key = "self.key";
  TestTLSServer Server(Config);
  auto H = Handler(TwpkWSTLS_Options(), Server);
  bool Called = false;
  // The assignment both records the call and returns true.
  H->OnVerifyPeer = [&](TIdX509&, bool, int, int) { return Called = true; };
  EXPECT_EQ(OpenError(*H), "(connected)");
  EXPECT_FALSE(Called) << "no verification runs when it is off";
  Echo(*H, "self-signed");
  // With verification on, the same server is refused.
  EXPECT_TRUE(StartsWith(OpenError(*Handler(Verifying(), Server)), "Error connecting with SSL."));
}

TEST_F(TLSHandler, SendsTheTargetNameAsServerName) {
  TestTLSServer Server({});
  struct Case {
    const char* Host;
    const char* URIToCheck;
    const char* Expected;
  } const Cases[] = {
      {"localhost", "", "localhost"},
      // A tunnelled connection names the final server, given by URIToCheck.
      {"localhost", "http://final.example:8443/path", "final.example"},
      {"127.0.0.1", "", ""},  // address literals are not sent as names
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Host + std::string(" ") + C.URIToCheck);
    auto H = Handler(TwpkWSTLS_Options(), Server, C.Host);
    H->SetURIToCheck(C.URIToCheck);
    ASSERT_EQ(OpenError(*H), "(connected)");
    EXPECT_EQ(H->ServerName(), C.Expected);
    // Each case closes and waits, so WaitFinished returns this case's record.
    H->Close();
    ServerRecord R;
    ASSERT_TRUE(Server.WaitFinished(R));
    EXPECT_EQ(R.ServerName, C.Expected);
  }
}

TEST_F(TLSHandler, OffersALPNAndReportsTheChoice) {
  ServerConfig Config;
  Config.ALPN = {"http/1.1"};
  TestTLSServer Server(Config);
  TwpkWSTLS_Options O;
  O.ALPNProtocols().Add("h2");
  O.ALPNProtocols().Add("http/1.1");
  auto H = Handler(O, Server);
  ASSERT_EQ(OpenError(*H), "(connected)");
  EXPECT_EQ(H->SelectedALPNProtocol(), "http/1.1");
  H->Close();
  ServerRecord R;
  ASSERT_TRUE(Server.WaitFinished(R));
  // The client's list in wire form: each name is preceded by its length, 2 and 8, in the order the
  // client added them. The server's list holds only http/1.1, so that is chosen.
  EXPECT_EQ(R.OfferedALPN, std::string("\x02h2\x08http/1.1"));

  // No common protocol: no choice, the connection still works.
  auto H2 = Handler(TwpkWSTLS_Options(), Server);
  ASSERT_EQ(OpenError(*H2), "(connected)");
  EXPECT_EQ(H2->SelectedALPNProtocol(), "");
}

TEST_F(TLSHandler, ProtocolVersionLimits) {
  ServerConfig Config;
  // This server stops at TLS 1.2. The cases show that Version alone allows just that version, and
  // VersionMin lowers the floor.
  Config.MaxVersion = TLS1_2_VERSION;
  TestTLSServer Old(Config);
  struct Case {
    TwsOpenSSLAPI Api;
    TwsTLSVersions Version, VersionMin;
    // A negotiated version when the connection succeeds, otherwise the expected start of the error
    // text.
    const char* Result;  // negotiated version, or the start of the error
  } const Cases[] = {
      {oslAPI_3_0, tls1_3, tlsUndefined, "Error connecting with SSL.\r\n"},
      {oslAPI_1_0, tls1_3, tlsUndefined, "Error connecting with SSL.\r\n"},
      {oslAPI_3_0, tls1_3, tls1_2, "TLSv1.2"},
      {oslAPI_3_0, tlsUndefined, tlsUndefined, "TLSv1.2"},
      {oslAPI_1_0, tlsUndefined, tlsUndefined, "TLSv1.2"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE("api " + std::to_string(C.Api) + " version " + std::to_string(C.Version) +
                 " min " + std::to_string(C.VersionMin));
    TwpkWSTLS_Options O;
    O.OpenSSL_Options().SetAPIVersion(C.Api);
    O.SetVersion(C.Version);
    O.OpenSSL_Options().SetVersionMin(C.VersionMin);
    auto H = Handler(O, Old);
    const std::string Error = OpenError(*H);
    if (Error == "(connected)") {
      EXPECT_EQ(H->ProtocolVersion(), C.Result);
    } else {
      EXPECT_TRUE(StartsWith(Error, C.Result)) << Error;
    }
  }
  // Against a current server the defaults negotiate TLS 1.3; tls1_2 pins 1.2.
  TestTLSServer Current({});
  auto H = Handler(TwpkWSTLS_Options(), Current);
  ASSERT_EQ(OpenError(*H), "(connected)");
  EXPECT_EQ(H->ProtocolVersion(), "TLSv1.3");
  TwpkWSTLS_Options O;
  O.SetVersion(tls1_2);
  auto H2 = Handler(O, Current);
  ASSERT_EQ(OpenError(*H2), "(connected)");
  EXPECT_EQ(H2->ProtocolVersion(), "TLSv1.2");
}

TEST_F(TLSHandler, ClientCertificateFromPKCS12WithPassword) {
  ServerConfig Config;
  // The server demands a certificate issued by ca. The PKCS#12 file carries both key and
  // certificate, opened with the password.
  Config.ClientCA = "ca.crt";
  TestTLSServer Server(Config);
  TwpkWSTLS_Options O;
  O.SetCertFile(File("client.p12"));
  O.SetPassword(kPassword);
  auto H = Handler(O, Server);
  ASSERT_EQ(OpenError(*H), "(connected)");
  Echo(*H, "with client certificate");
  H->Close();
  ServerRecord R;
  ASSERT_TRUE(Server.WaitFinished(R));
  EXPECT_TRUE(R.HandshakeOk) << R.Error;
  EXPECT_EQ(R.PeerSubject, "/CN=wpk test client");
}

TEST_F(TLSHandler, ClientCertificateWithEncryptedPEMKey) {
  ServerConfig Config;
  Config.ClientCA = "ca.crt";
  TestTLSServer Server(Config);
  TwpkWSTLS_Options O;
  // The certificate and the encrypted key come from separate files, and the password decrypts the
  // key.
  O.SetCertFile(File("client.crt"));
  O.SetKeyFile(File("client_enc.key"));
  O.SetPassword(kPassword);
  auto H = Handler(O, Server);
  ASSERT_EQ(OpenError(*H), "(connected)");
  Echo(*H, "pem key");
  H->Close();
  ServerRecord R;
  ASSERT_TRUE(Server.WaitFinished(R));
  EXPECT_EQ(R.PeerSubject, "/CN=wpk test client");
}

TEST_F(TLSHandler, WrongPasswordFailsBeforeConnecting) {
  TestTLSServer Server({});
  struct Case {
    const char* Cert;
    const char* Key;
  } const Cases[] = {{"client.p12", ""}, {"client.crt", "client_enc.key"}};
  // Both key forms are tried, and both must fail while loading the key.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Cert);
    TwpkWSTLS_Options O;
    O.SetCertFile(File(C.Cert));
    if (*C.Key) O.SetKeyFile(File(C.Key));
    O.SetPassword("wrong-password");
    auto H = Handler(O, Server);
    const std::string Error = OpenError(*H);
    EXPECT_TRUE(StartsWith(Error, "Could not load key, check password.")) << Error;
  }
  ServerRecord R;
  // The server records every connection it accepts, so seeing none in 200 ms shows Open failed
  // before connecting.
  EXPECT_FALSE(Server.WaitFinished(R, 200ms)) << "no connection is made with a bad key";
}

TEST_F(TLSHandler, PeerCloseNotificationEndsReading) {
  ServerConfig Config;
  // The server sends its close notification right after the handshake and then no data, so the
  // client's first read meets the close.
  Config.CloseAfterHandshake = true;
  TestTLSServer Server(Config);
  auto H = Handler(TwpkWSTLS_Options(), Server);
  ASSERT_EQ(OpenError(*H), "(connected)");
  TBytes Buffer;
  EXPECT_THROW(H->ReadBytes(Buffer, 1), EIdConnClosedGracefully);
}

TEST_F(TLSHandler, DestroyingAnOpenHandlerStillEndsTheSessionInOrder) {
  TestTLSServer Server({});
  auto H = Handler(TwpkWSTLS_Options(), Server);
  ASSERT_EQ(OpenError(*H), "(connected)");
  Echo(*H, "bye");
  // Destroying the handler without Close must still send the close notification the server checks
  // for.
  H.reset();
  ServerRecord R;
  ASSERT_TRUE(Server.WaitFinished(R));
  EXPECT_TRUE(R.GotCloseNotify);
}

TEST_F(TLSHandler, StalledHandshakeTimesOut) {
  // A TCP listener that never answers the client hello.
  const int Listen = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof(Addr);
  ASSERT_EQ(bind(Listen, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)), 0);
  ASSERT_EQ(listen(Listen, 1), 0);
  ASSERT_EQ(getsockname(Listen, reinterpret_cast<sockaddr*>(&Addr), &Len), 0);

  TwpkIOHandlerSSLOpenSSL H;
  H.ApplyTLSOptions(TwpkWSTLS_Options());
  H.SetHost("127.0.0.1");
  H.SetPort(ntohs(Addr.sin_port));
  // Only this read limit can end the handshake wait.
  H.SetReadTimeout(300);
  const auto Start = std::chrono::steady_clock::now();
  try {
    H.Open();
    ADD_FAILURE() << "the handshake should time out";
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.LastError(), 10060) << E.what();
  }
  // The bound is far above the 300 ms limit but catches a handshake that waits without any limit.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 10s);
  EXPECT_FALSE(H.Opened());
  // Closing the listener also drops the connection still waiting in its backlog.
  close(Listen);
}

TEST_F(TLSHandler, WorksUnderTheTCPClientWithItsReadingThread) {
  TestTLSServer Server({});
  ASSERT_NE(Server.Port(), 0);
  TwpkIdTCPClient Client;
  Client.SetHost("localhost");
  Client.SetPort(Server.Port());
  Client.SetConnectTimeout(5000);
  Client.SetReadTimeout(10000);
  TwpkWSTLS_Options O = Verifying();
  auto Owned = std::make_unique<TwpkIOHandlerSSLOpenSSL>();
  Owned->ApplyTLSOptions(O);
  // The client takes ownership of the handler. The raw pointer stays valid as long as Client
  // lives.
  TwpkIOHandlerSSLOpenSSL* H = Owned.get();
  Client.SetIOHandler(std::move(Owned));

  std::mutex Lock;
  std::condition_variable Arrived;
  std::string Received;
  // This runs on the client's reading thread. It drains the whole input buffer and appends under
  // Lock for the waiting loop.
  Client.OnRead = [&] {
    TBytes Bytes;
    H->InputBuffer().ExtractToBytes(Bytes, H->InputBuffer().Size(), false);
    std::lock_guard<std::mutex> Guard(Lock);
    Received.append(Bytes.begin(), Bytes.end());
    Arrived.notify_all();
  };
  ASSERT_NO_THROW(Client.Connect());
  // The reading thread polls the session (TLS 1.3 tickets arrive first);
  // writes from this thread must go through meanwhile.
  std::string Sent;
  // Each line waits for its echo before the next is sent. Sizes are compared because echoes may
  // arrive split or merged.
  for (int i = 0; i < 20; ++i) {
    const std::string Line = "message " + std::to_string(i) + "\n";
    Sent += Line;
    H->Write(Line);
    std::unique_lock<std::mutex> Guard(Lock);
    ASSERT_TRUE(Arrived.wait_for(Guard, 10s, [&] { return Received.size() >= Sent.size(); }))
        << "echo " << i << " did not arrive";
  }
  EXPECT_EQ(Received, Sent);
  EXPECT_TRUE(Client.Connected());
  Client.Disconnect();
  EXPECT_FALSE(Client.Connected());
  ServerRecord R;
  ASSERT_TRUE(Server.WaitFinished(R));
  // Disconnect goes through the handler, so the server sees a close notification.
  EXPECT_TRUE(R.GotCloseNotify);
}
