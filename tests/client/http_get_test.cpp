// The HTTP GET client of the connect sequence: the answer reader over byte
// buffers (lengths, chunks, bodies up to the close, bounds, malformed
// answers), URL splitting and the request head; then real GETs against the
// Python peer on 127.0.0.1, over http and https.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/ws_http_get.h"
#include "support/peer.h"
#include "support/test_support.h"
#include "transport/id_exceptions.h"

namespace wpk {
namespace {

// ---- the answer reader ----

struct TAnswerCase {
  const char* Name;
  std::string Bytes;
  bool CloseAfter;   // the server closes after the bytes
  int Status;        // expected status code
  std::string Body;  // expected body
};

// Feeds the bytes whole, then one byte at a time: the result must not depend
// on how the answer arrives.
void ExpectAnswer(const TAnswerCase& aCase) {
  for (const bool byByte : {false, true}) {
    TwpkHTTPResponseReader reader;
    bool done = false;
    if (byByte) {
      for (const char c : aCase.Bytes) done = reader.Feed(&c, 1) || done;
    } else {
      done = reader.Feed(aCase.Bytes);
    }
    if (aCase.CloseAfter) {
      EXPECT_FALSE(done) << aCase.Name;
      reader.FeedEnd();
    }
    EXPECT_TRUE(reader.Complete()) << aCase.Name << (byByte ? " (byte by byte)" : "");
    EXPECT_EQ(reader.StatusCode(), aCase.Status) << aCase.Name;
    EXPECT_EQ(reader.Body(), aCase.Body) << aCase.Name << (byByte ? " (byte by byte)" : "");
  }
}

TEST(HTTPResponseReader, BodiesByLengthChunksAndClose) {
  const std::vector<TAnswerCase> cases = {
      {"content length, bytes after it ignored",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", false, 200, "hello"},
      {"lower-case header, LF-only lines", "HTTP/1.0 200 OK\ncontent-length: 3\n\nabc", false, 200,
       "abc"},
      {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, ""},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=1\r\nWiki\r\n5\r\npedia\r\n"
       "0\r\nX-Trailer: 1\r\n\r\n",
       false, 200, "Wikipedia"},
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       false, 200, "abc"},
      {"body up to the close", "HTTP/1.1 200 OK\r\nServer: t\r\n\r\nline 1\nline 2\n", true, 200,
       "line 1\nline 2\n"},
      {"interim 100 skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", false,
       201, "ok"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
      {"error status still read", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope",
       false, 404, "nope"},
  };
  for (const auto& c : cases) ExpectAnswer(c);
}

TEST(HTTPResponseReader, MalformedOrOversizedAnswersRaise) {
  const std::string longLine(kHTTPMaxLine + 10, 'x');
  std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i <= kHTTPMaxHeaders; ++i) manyHeaders += "X-" + std::to_string(i) + ": 1\r\n";
  struct TCase {
    const char* Name;
    std::string Bytes;
    bool CloseAfter;
    const char* Message;  // part of the message
  };
  const std::vector<TCase> cases = {
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, "Not an HTTP answer"},
      {"status without code", "HTTP/1.1 OK\r\n\r\n", false, "Not an HTTP answer"},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", false, "Malformed"},
      {"line too long", "HTTP/1.1 200 OK\r\nX: " + longLine, false, "longer than"},
      {"too many headers", manyHeaders, false, "header lines"},
      {"length above the bound", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", false,
       "larger than 1048576"},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       false, "conflicting"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, "Content-Length"},
      {"chunk above the bound", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n",
       false, "larger than"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       "chunk size"},
      {"chunk without CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\naXY\r\n",
       false, "Malformed chunk"},
      {"closed inside the length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true,
       "before the HTTP answer was complete"},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nServer:", true, "before the HTTP answer"},
      {"closed inside the chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab",
       true, "before the HTTP answer"},
  };
  for (const auto& c : cases) {
    TwpkHTTPResponseReader reader;
    try {
      reader.Feed(c.Bytes);
      if (c.CloseAfter) reader.FeedEnd();
      ADD_FAILURE() << c.Name << ": no error";
    } catch (const EwpkHTTPError& E) {
      EXPECT_NE(std::string(E.what()).find(c.Message), std::string::npos)
          << c.Name << ": " << E.what();
    }
  }
}

TEST(HTTPResponseReader, BodyToTheCloseIsBounded) {
  TwpkHTTPResponseReader reader(10);
  reader.Feed("HTTP/1.1 200 OK\r\n\r\n0123456789");
  EXPECT_THROW(reader.Feed("x"), EwpkHTTPError);
}

// ---- URL and request ----

TEST(HTTPGetRequest, URLsAndRequestHead) {
  struct TCase {
    const char* URL;
    bool TLS;
    const char* Host;
    int32_t Port;
    const char* Path;
    const char* HostLine;
  };
  const std::vector<TCase> cases = {
      {"http://example.com", false, "example.com", 80, "/", "Host: example.com"},
      {"HTTPS://example.com/a/b?x=1#frag", true, "example.com", 443, "/a/b?x=1",
       "Host: example.com"},
      {"http://127.0.0.1:8080/ikx@hl", false, "127.0.0.1", 8080, "/ikx@hl", "Host: 127.0.0.1:8080"},
      {"https://[::1]:8443/s", true, "::1", 8443, "/s", "Host: [::1]:8443"},
      {"https://example.com:443/", true, "example.com", 443, "/", "Host: example.com"},
  };
  for (const auto& c : cases) {
    const TwpkHTTPURL url = wpkParseHTTPURL(c.URL);
    EXPECT_EQ(url.TLS, c.TLS) << c.URL;
    EXPECT_EQ(url.Host, c.Host) << c.URL;
    EXPECT_EQ(url.Port, c.Port) << c.URL;
    EXPECT_EQ(url.Path, c.Path) << c.URL;
    EXPECT_EQ(wpkHTTPGetRequestText(url, kHTTPUserAgent),
              std::string("GET ") + c.Path + " HTTP/1.1\r\n" + c.HostLine +
                  "\r\nUser-Agent: Mozilla/5.0 (Vexlo 2025.5.0)\r\nAccept: */*\r\n"
                  "Connection: close\r\n\r\n")
        << c.URL;
  }
  for (const char* bad : {"ws://example.com/", "ftp://example.com/", "http:///path",
                          "http://example.com:0/", "http://example.com:70000/",
                          "http://example.com/a b", "http://example.com/a\r\nX: y"})
    EXPECT_THROW(wpkParseHTTPURL(bad), EwpkHTTPError) << bad;
}

// ---- against the Python peer ----

class HTTPGetPeer : public test::TPeerSuite {
protected:
  std::string URL(const std::string& aPath, bool aTLS = false, int32_t aPort = 0) const {
    return std::string(aTLS ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(aPort ? aPort : FPeer->Port()) + aPath;
  }
};

TEST_F(HTTPGetPeer, BodyOfA2xxAnswerAndTheUserAgentSent) {
  TwpkHTTPGet http;
  EXPECT_EQ(http.ReadTimeout(), 10000);
  EXPECT_EQ(http.Get(URL("/wpk/req/auth/session/three/x")),
            "sid-42\npermessage-deflate\nchat\n");
  EXPECT_TRUE(FPeer->WaitForOutput(
      "REQUEST /wpk/req/auth/session/three/x Mozilla/5.0 (Vexlo 2025.5.0)", 5000));
}

TEST_F(HTTPGetPeer, OtherStatusRaisesWithTheStatusLine) {
  TwpkHTTPGet http;
  try {
    http.Get(URL("/wpk/req/auth/session/fail/x"));
    FAIL() << "no error";
  } catch (const EwpkHTTPStatusError& E) {
    EXPECT_EQ(E.StatusCode(), 403);
    EXPECT_STREQ(E.what(), "HTTP/1.1 403 Forbidden");
  }
}

TEST_F(HTTPGetPeer, NobodyListeningIsASocketError) {
  TwpkHTTPGet http;
  EXPECT_THROW(http.Get(URL("/", false, test::UnusedPort())), EIdSocketError);
}

TEST_F(HTTPGetPeer, EnabledProxyIsNotBypassed) {
  TwpkHTTPGet http;
  http.Proxy().SetEnabled(true);
  http.Proxy().SetHost("127.0.0.1");
  http.Proxy().SetPort(test::UnusedPort());
  EXPECT_THROW(http.Get(URL("/wpk/req/auth/session/three/proxied")), EwpkException);
  EXPECT_FALSE(FPeer->WaitForOutput("REQUEST /wpk/req/auth/session/three/proxied", 200))
      << "the request went around the proxy";
}

// https: TLSOptions apply (the certificate check with and without the CA).
TEST(HTTPGetTLS, CertificateCheckFollowsTLSOptions) {
  if (!test::TPeer::Unavailable().empty() || test::TPeer::CertificateFolder().empty()) {
    const std::string reason = "the TLS test peer cannot run here";
    if (std::getenv("CI")) FAIL() << reason;
    GTEST_SKIP() << reason;
  }
  test::TPeer peer;
  ASSERT_TRUE(peer.Start(true)) << "the TLS test peer did not start";
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.Port()) + "/ikx@hl@fqgbhs@cgj@ynjbokz";

  TwpkHTTPGet verified;
  verified.TLSOptions().SetVerifyCertificate(true);
  verified.TLSOptions().SetVerifyDepth(9);
  verified.TLSOptions().SetRootCertFile(test::TPeer::CertificateFolder() + "/ca.pem");
  EXPECT_EQ(verified.Get(url), "{\"host\": \"127.0.0.1\", \"port\": " +
                                   std::to_string(peer.Port()) + ", \"tls\": true}");

  TwpkHTTPGet untrusted;
  untrusted.TLSOptions().SetVerifyCertificate(true);
  untrusted.TLSOptions().SetVerifyDepth(9);
  EXPECT_THROW(untrusted.Get(url), EwpkException);
  peer.Stop();
}

}  // namespace
}  // namespace wpk
