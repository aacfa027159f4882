// The proxy exchanges over byte buffers: the bytes each one writes, how it
// reads every kind of answer (success, each error code, odd answers), that
// nothing of an answer is left unread, and where the credentials are.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/helpers.h"
#include "transport/proxy_exchange.h"

using namespace wpk;

namespace {

TBytes B(const std::string& s) { return TBytes(s.begin(), s.end()); }
std::string S(const TBytes& b) { return std::string(b.begin(), b.end()); }

// A proxy scripted by what it answers on each connection.  Reading past the
// script is the proxy closing the connection.
class TScriptChannel : public TIdProxyChannel {
public:
  explicit TScriptChannel(std::vector<std::string> aAnswers) : FAnswers(std::move(aAnswers)) {}

  struct TWrite {
    int Connection;
    std::string Data;
    std::vector<TIdSecretRange> Secrets;
  };
  std::vector<TWrite> Writes;
  int ConnectionIndex = 0;

  void Write(const TBytes& aData, const std::vector<TIdSecretRange>& aSecrets) override {
    Writes.push_back({ConnectionIndex, S(aData), aSecrets});
  }
  TBytes ReadBytes(size_t aCount) override {
    std::string& in = Input();
    if (in.size() < aCount) {
      in.clear();
      throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    }
    TBytes out = B(in.substr(0, aCount));
    in.erase(0, aCount);
    return out;
  }
  std::string ReadLn(size_t aMaxLength) override {
    std::string& in = Input();
    const size_t lf = in.find('\n');
    if (lf == std::string::npos) {
      in.clear();
      throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    }
    std::string line = in.substr(0, lf);
    in.erase(0, lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > aMaxLength) throw EIdReadLnMaxLineLengthExceeded("Max line length exceeded.");
    return line;
  }
  void Reconnect() override { ++ConnectionIndex; }
  // What the tunnelled server's first bytes would be.
  std::string Rest() { return Input(); }

private:
  std::string& Input() {
    static std::string none;
    if (ConnectionIndex >= static_cast<int>(FAnswers.size())) return none = std::string();
    return FAnswers[ConnectionIndex];
  }
  std::vector<std::string> FAnswers;
};

// The error of a call: its message, or "" when it succeeded; aKind checks
// the exception's class.
template <typename TKind>
std::string ErrorOf(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const TKind& E) {
    return E.what();
  } catch (const std::exception& E) {
    return std::string("wrong kind: ") + E.what();
  }
  return "";
}

// ---------------------------------------------------------------- HTTP

const TIdHttpProxyRequest kHttp{"ws.example.test", 8443, "alice", "wonderland"};
const std::string kConnect = "CONNECT ws.example.test:8443 HTTP/1.0\r\n\r\n";
const std::string kConnectAuth =
    "CONNECT ws.example.test:8443 HTTP/1.0\r\nProxy-Authorization: Basic YWxpY2U6d29uZGVybGFuZA==\r\n\r\n";

struct THttpCase {
  const char* Name;
  TIdHttpProxyRequest Request;
  std::vector<std::string> Answers;  // per connection
  std::vector<std::string> Expected;  // every write, "n:" + data on connection n
  std::string Error;                  // "" for an open tunnel
};

TEST(HttpProxyExchange, Table) {
  const TIdHttpProxyRequest anonymous{"ws.example.test", 8443, "", ""};
  const std::vector<THttpCase> cases = {
      {"200 with a reason text", kHttp, {"HTTP/1.1 200 Connection established\r\n\r\nSERVER"},
       {"0:" + kConnect}, ""},
      {"headers and folded lines are read to the empty line", kHttp,
       {"HTTP/1.0 200 OK\r\nVia: a\r\n  b\r\nX: y\r\n\r\nSERVER"}, {"0:" + kConnect}, ""},
      {"407 keeping the connection: the body is skipped, credentials on the same connection",
       kHttp,
       {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\nabcdeHTTP/1.1 200 OK\r\n\r\nSERVER"},
       {"0:" + kConnect, "0:" + kConnectAuth}, ""},
      {"407 with Proxy-Connection: close: credentials over a new connection", kHttp,
       {"HTTP/1.0 407 Auth\r\nProxy-Connection: close\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\nSERVER"},
       {"0:" + kConnect, "1:" + kConnectAuth}, ""},
      {"407 with Connection: Close (any case)", kHttp,
       {"HTTP/1.0 407 Auth\r\nConnection: Close\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\nSERVER"},
       {"0:" + kConnect, "1:" + kConnectAuth}, ""},
      {"407 and the proxy closes without saying so: a new connection", kHttp,
       {"HTTP/1.0 407 Auth\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\nSERVER"},
       {"0:" + kConnect, "0:" + kConnectAuth, "1:" + kConnectAuth}, ""},
      {"407 without credentials", anonymous,
       {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, {"0:" + kConnect},
       "407 Proxy Authentication Required"},
      {"407 again after the credentials", kHttp,
       {"HTTP/1.1 407 Denied\r\n\r\nHTTP/1.1 407 Still denied\r\n\r\n"},
       {"0:" + kConnect, "0:" + kConnectAuth}, "407 Still denied"},
      {"403", kHttp, {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, {"0:" + kConnect},
       "403 Forbidden"},
      {"502 from a proxy that cannot reach the target", kHttp,
       {"HTTP/1.1 502 Bad Gateway\r\n\r\n"}, {"0:" + kConnect}, "502 Bad Gateway"},
      {"an empty status line", kHttp, {"\r\nSERVER"}, {"0:" + kConnect}, ""},
      {"a code that is not a number", kHttp, {"HTTP/1.1 abc OK\r\n\r\nSERVER"}, {"0:" + kConnect},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptChannel channel(c.Answers);
    EXPECT_EQ(ErrorOf<EIdHttpProxyError>([&] { wpkHttpProxyExchange(channel, c.Request); }), c.Error);
    std::vector<std::string> written;
    for (const auto& w : channel.Writes) written.push_back(std::to_string(w.Connection) + ":" + w.Data);
    EXPECT_EQ(written, c.Expected);
    if (c.Error.empty()) {
      EXPECT_EQ(channel.Rest(), "SERVER");
    }
  }
}

TEST(HttpProxyExchange, ClosedOrOverlongAnswerFails) {
  TScriptChannel closed({"HTTP/1.1 200 OK\r\nVia: x"});
  EXPECT_EQ(ErrorOf<EIdConnClosedGracefully>([&] { wpkHttpProxyExchange(closed, kHttp); }),
            "Connection Closed Gracefully.");
  TScriptChannel longLine({"HTTP/1.1 200 OK\r\nX: " + std::string(IdMaxProxyLineLength, 'x') + "\r\n\r\n"});
  EXPECT_EQ(ErrorOf<EIdReadLnMaxLineLengthExceeded>([&] { wpkHttpProxyExchange(longLine, kHttp); }),
            "Max line length exceeded.");
}

TEST(HttpProxyExchange, CredentialsAreMarkedAndEncodedAsLatin1) {
  TIdSecretRange secret;
  const std::string request = wpkHttpConnectRequest(kHttp, true, &secret);
  EXPECT_EQ(request.substr(secret.Offset, secret.Count), "YWxpY2U6d29uZGVybGFuZA==");

  // U+00E9 goes as the byte 0xE9, U+20AC as "?".
  const TIdHttpProxyRequest latin{"h", 1, "\xC3\xA9", "\xE2\x82\xAC"};
  const std::string text = wpkHttpConnectRequest(latin, true, &secret);
  EXPECT_EQ(wpkDecodeBase64(text.substr(secret.Offset, secret.Count)), "\xE9:?");
  EXPECT_EQ(wpkHttpConnectRequest(latin, false).find("Proxy-Authorization"), std::string::npos);

  TScriptChannel channel({"HTTP/1.1 407 x\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"});
  wpkHttpProxyExchange(channel, kHttp);
  ASSERT_EQ(channel.Writes.size(), 2u);
  EXPECT_TRUE(channel.Writes[0].Secrets.empty());
  ASSERT_EQ(channel.Writes[1].Secrets.size(), 1u);
  const auto& range = channel.Writes[1].Secrets[0];
  EXPECT_EQ(channel.Writes[1].Data.substr(range.Offset, range.Count), "YWxpY2U6d29uZGVybGFuZA==");
}

// ---------------------------------------------------------------- SOCKS 4

TIdSocksResolver Resolver(const std::string& aAddress) {
  return [aAddress](const std::string&) { return aAddress; };
}

TEST(Socks4Exchange, RequestBytes) {
  TIdSocksRequest socks4{svSocks4, saNoAuthentication, "ws.example.test", 0x1F90, "bob", ""};
  EXPECT_EQ(S(wpkSocks4Request(socks4, Resolver("10.1.2.3"))),
            std::string("\x04\x01\x1F\x90\x0A\x01\x02\x03" "bob\0", 12));
  socks4.Host = "192.168.0.9";  // a literal is used as it is
  EXPECT_EQ(S(wpkSocks4Request(socks4, Resolver("never"))),
            std::string("\x04\x01\x1F\x90\xC0\xA8\x00\x09" "bob\0", 12));
  TIdSocksRequest socks4a{svSocks4A, saNoAuthentication, "ws.example.test", 80, "b\xC3\xA9", ""};
  EXPECT_EQ(S(wpkSocks4Request(socks4a, Resolver("never"))),
            std::string("\x04\x01\x00\x50\x00\x00\x00\x01" "b?\0ws.example.test\0", 27));
  socks4.Host = "::1";
  EXPECT_EQ(ErrorOf<EIdSocksRequestError>([&] { wpkSocks4Request(socks4, Resolver("::1")); }),
            "SOCKS 4 needs an IPv4 address for ::1.");
}

TEST(Socks4Exchange, Replies) {
  const struct {
    uint8_t Code;
    std::string Error;
  } cases[] = {
      {90, ""},
      {91, "Request rejected or failed."},
      {92, "Request rejected because SOCKS server cannot connect."},
      {93, "Request rejected because the client program and identd report different user-ids."},
      {0, "Unknown socks error."},
      {94, "Unknown socks error."},
  };
  const TIdSocksRequest request{svSocks4A, saNoAuthentication, "h", 80, "", ""};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.Code));
    TScriptChannel channel({std::string("\x00", 1) + char(c.Code) + std::string(6, '\x00') + "SERVER"});
    EXPECT_EQ(ErrorOf<EIdSocksError>([&] { wpkSocksExchange(channel, request, Resolver("")); }), c.Error);
    EXPECT_EQ(channel.Writes.size(), 1u);
    if (c.Error.empty()) {
      EXPECT_EQ(channel.Rest(), "SERVER");
    }
  }
  // A short reply is the proxy's close, passed on as it is.
  TScriptChannel shortReply({std::string("\x00\x5A\x00", 3)});
  EXPECT_EQ(ErrorOf<EIdConnClosedGracefully>([&] { wpkSocksExchange(shortReply, request, Resolver("")); }),
            "Connection Closed Gracefully.");
}

// ---------------------------------------------------------------- SOCKS 5

std::string Reply5(uint8_t aCode, const std::string& aBound) {
  return std::string("\x05", 1) + char(aCode) + std::string("\x00", 1) + aBound;
}
const std::string kBoundV4 = std::string("\x01\x7F\x00\x00\x01\x1F\x90", 7);

TEST(Socks5Exchange, ConnectRequestByAddressType) {
  const struct {
    std::string Host;
    std::string Bytes;
  } cases[] = {
      {"127.0.0.1", std::string("\x05\x01\x00\x01\x7F\x00\x00\x01\x01\xBB", 10)},
      {"::1", std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + std::string("\x01\x01\xBB", 3)},
      {"[::1]", std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + std::string("\x01\x01\xBB", 3)},
      {"ws.example.test", std::string("\x05\x01\x00\x03\x0F", 5) + "ws.example.test" + "\x01\xBB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Host);
    EXPECT_EQ(S(wpkSocks5ConnectRequest({svSocks5, saNoAuthentication, c.Host, 443, "", ""})), c.Bytes);
  }
  const std::string longest(255, 'a');
  EXPECT_EQ(wpkSocks5ConnectRequest({svSocks5, saNoAuthentication, longest, 1, "", ""}).size(), 262u);
  // Too long for the protocol: an error, and nothing goes out.
  TScriptChannel channel({""});
  EXPECT_EQ(ErrorOf<EIdSocksRequestError>([&] {
              wpkSocks5Exchange(channel, {svSocks5, saNoAuthentication, longest + "a", 1, "", ""});
            }),
            "The socks host name is longer than 255 bytes.");
  EXPECT_TRUE(channel.Writes.empty());
}

struct TSocks5Case {
  const char* Name;
  TSocksAuthentication Auth;
  std::string Answer;
  std::string Error;
  std::vector<std::string> Writes;
};

TEST(Socks5Exchange, Table) {
  const std::string noAuth("\x05\x01\x00", 3), withAuth("\x05\x01\x02", 3);
  const std::string login = std::string("\x01\x05", 2) + "alice" + "\x0A" + "wonderland";
  const std::string connect = std::string("\x05\x01\x00\x03\x01", 5) + "h" + std::string("\x00\x50", 2);
  const std::string okAuth("\x05\x02\x01\x00", 4);
  std::vector<TSocks5Case> cases = {
      {"no authentication", saNoAuthentication, std::string("\x05\x00", 2) + Reply5(0, kBoundV4) + "SERVER",
       "", {noAuth, connect}},
      {"user name and password", saUsernamePassword, okAuth + Reply5(0, kBoundV4) + "SERVER", "",
       {withAuth, login, connect}},
      {"bound IPv6 address", saNoAuthentication,
       std::string("\x05\x00", 2) + Reply5(0, "\x04" + std::string(18, '\x01')) + "SERVER", "",
       {noAuth, connect}},
      {"bound name: length + 2 more bytes", saNoAuthentication,
       std::string("\x05\x00", 2) + Reply5(0, std::string("\x03\x04", 2) + "name\x01\x02") + "SERVER", "",
       {noAuth, connect}},
      {"server picks a method not offered", saNoAuthentication, std::string("\x05\x02", 2),
       "Invalid socks authentication method.", {noAuth}},
      {"no acceptable method", saUsernamePassword, std::string("\x05\xFF", 2),
       "Invalid socks authentication method.", {withAuth}},
      {"wrong password", saUsernamePassword, std::string("\x05\x02\x01\x01", 4),
       "Authentication error to socks server.", {withAuth, login}},
      {"silent after the greeting", saNoAuthentication, std::string("\x05", 1),
       "Socks server did not respond.", {noAuth}},
      {"silent after the login", saUsernamePassword, std::string("\x05\x02", 2),
       "Socks server did not respond.", {withAuth, login}},
      {"reply cut short", saNoAuthentication, std::string("\x05\x00\x05\x00", 4),
       "Socks server did not respond.", {noAuth, connect}},
      {"bound address cut short", saNoAuthentication,
       std::string("\x05\x00", 2) + Reply5(0, std::string("\x03\x09", 2) + "abc"),
       "Socks server did not respond.", {noAuth, connect}},
      {"unknown bound address type", saNoAuthentication,
       std::string("\x05\x00", 2) + Reply5(0, std::string("\x07\x00", 2)),
       "Unknown address type 7 in the socks server's reply.", {noAuth, connect}},
  };
  const char* replyErrors[] = {"General SOCKS server failure.", "Connection not allowed by ruleset.",
                               "Network unreachable.", "Host unreachable.", "Connection refused.",
                               "TTL expired.", "Command not supported.", "Address type not supported.",
                               "Unknown socks error."};
  static std::vector<std::string> names;
  names.reserve(9);
  for (int code = 1; code <= 9; ++code) {
    names.push_back("reply code " + std::to_string(code));
    cases.push_back({names.back().c_str(), saNoAuthentication,
                     std::string("\x05\x00", 2) + Reply5(static_cast<uint8_t>(code), kBoundV4),
                     replyErrors[code - 1], {noAuth, connect}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptChannel channel({c.Answer});
    const TIdSocksRequest request{svSocks5, c.Auth, "h", 80, "alice", "wonderland"};
    EXPECT_EQ(ErrorOf<EIdSocksError>([&] { wpkSocksExchange(channel, request, Resolver("")); }), c.Error);
    std::vector<std::string> written;
    for (const auto& w : channel.Writes) written.push_back(w.Data);
    EXPECT_EQ(written, c.Writes);
    if (c.Error.empty()) {
      EXPECT_EQ(channel.Rest(), "SERVER");
    }
  }
}

TEST(Socks5Exchange, LoginIsMarkedAsCredentialsAndAscii) {
  TScriptChannel channel({std::string("\x05\x02\x01\x00", 4) + Reply5(0, kBoundV4)});
  wpkSocks5Exchange(channel, {svSocks5, saUsernamePassword, "h", 80, "\xC3\xA9ve", "p\xE2\x82\xACss"});
  ASSERT_EQ(channel.Writes.size(), 3u);
  const auto& login = channel.Writes[1];
  EXPECT_EQ(login.Data, std::string("\x01\x03?ve\x04p?ss", 10));
  ASSERT_EQ(login.Secrets.size(), 1u);
  EXPECT_EQ(login.Secrets[0].Offset, 1u);
  EXPECT_EQ(login.Secrets[0].Count, login.Data.size() - 1);
  EXPECT_TRUE(channel.Writes[0].Secrets.empty());
  EXPECT_TRUE(channel.Writes[2].Secrets.empty());

  TScriptChannel tooLong({""});
  EXPECT_EQ(ErrorOf<EIdSocksRequestError>([&] {
              wpkSocks5Exchange(tooLong, {svSocks5, saUsernamePassword, "h", 80, "u", std::string(256, 'p')});
            }),
            "The socks password is longer than 255 bytes.");
  EXPECT_TRUE(tooLong.Writes.empty());
}

}  // namespace
