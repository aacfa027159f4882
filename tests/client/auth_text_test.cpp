// Text work of client authentication and of the load-balancer lookup:
// credential paths, the header-value checks, the session answer and the
// load balancer's server binding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/ws_client_auth.h"
#include "client/ws_client_options.h"
#include "client/ws_handshake.h"

namespace wpk {
namespace {

TEST(AuthPaths, CredentialsBecomeSinglePathSegments) {
  struct TCase {
    std::string User, Password, Path;
  };
  const std::vector<TCase> cases = {
      {"alice", "wonderland", "/wpk/auth/url/alice/wonderland"},
      {"alice", "a/b c", "/wpk/auth/url/alice/a%2Fb%20c"},
      {"al:ice@x", "p+w=d;!$&'()*,~._-", "/wpk/auth/url/al:ice@x/p+w=d;!$&'()*,~._-"},
      {"x?y#z", "100%", "/wpk/auth/url/x%3Fy%23z/100%25"},
      {"a\r\nHost: evil", "\x7f\t", "/wpk/auth/url/a%0D%0AHost:%20evil/%7F%09"},
      {"j\xc3\xbcrgen", "", "/wpk/auth/url/j%C3%BCrgen/"},
  };
  for (const auto& c : cases) EXPECT_EQ(wpkAuthURLPath(c.User, c.Password), c.Path) << c.Path;
  EXPECT_EQ(wpkAuthSessionRequestPath("alice", "a/b"), "/wpk/req/auth/session/alice/a%2Fb");
  EXPECT_EQ(wpkAuthSessionPath("sid-42"), "/wpk/auth/session/sid-42");
  EXPECT_EQ(wpkAuthSessionPath("x HTTP/1.1\r\nX: y"), "/wpk/auth/session/x%20HTTP%2F1.1%0D%0AX:%20y");
}

TEST(AuthHeaders, ValuesThatWouldSplitTheRequestAreRefused) {
  struct TCase {
    const char* Name;
    bool Basic, Token;
    std::string User, Password, AuthName, AuthToken;
    bool Refused;
  };
  const std::vector<TCase> cases = {
      {"plain basic", true, false, "alice", "won:der land", "Bearer", "", false},
      {"plain token", false, true, "", "", "Bearer", "test-key-not-a-real-key", false},
      {"CR LF in the password", true, false, "alice", "x\r\nX-Evil: 1", "Bearer", "", true},
      {"NUL in the user", true, false, std::string("al\0ce", 5), "x", "Bearer", "", true},
      {"colon in the user", true, false, "al:ice", "x", "Bearer", "", true},
      {"LF in the token", false, true, "", "", "Bearer", "tok\nX-Evil: 1", true},
      {"TAB in the name", false, true, "", "", "Bea\trer", "test-key-not-a-real-key", true},
      {"bad token while Token is off", true, false, "alice", "x", "Bearer", "tok\n", false},
  };
  for (const auto& c : cases) {
    TwpkWSAuthenticationClient_Options auth;
    auth.SetEnabled(true);
    auth.Basic().SetEnabled(c.Basic);
    auth.Token().SetEnabled(c.Token);
    auth.SetUser(c.User);
    auth.SetPassword(c.Password);
    auth.Token().SetAuthName(c.AuthName);
    auth.Token().SetAuthToken(c.AuthToken);
    if (c.Refused) {
      try {
        wpkCheckAuthenticationHeaders(auth);
        ADD_FAILURE() << c.Name << ": accepted";
      } catch (const EwpkAuthenticationError& E) {
        // The message never carries the value.
        const std::string message = E.what();
        for (const std::string& secret : {c.Password, c.AuthToken})
          if (!secret.empty()) {
            EXPECT_EQ(message.find(secret), std::string::npos) << c.Name;
          }
      }
      // The request builder refuses it as well.
      TwpkWSHandshakeRequest request;
      request.Host = "example.com";
      request.Authentication = &auth;
      TwpkStringList lines;
      EXPECT_THROW(wpkBuildHandshakeRequest(request, lines), EwpkAuthenticationError) << c.Name;
    } else {
      EXPECT_NO_THROW(wpkCheckAuthenticationHeaders(auth)) << c.Name;
    }
    auth.SetEnabled(false);
    EXPECT_NO_THROW(wpkCheckAuthenticationHeaders(auth)) << c.Name << " (authentication off)";
  }
}

TEST(SessionAnswer, ThreeLinesGiveTheSession) {
  struct TCase {
    const char* Name;
    std::string Body;
    bool Ok;
    std::string ID, Extensions, Protocols;
  };
  const std::vector<TCase> cases = {
      {"three lines", "sid-42\npermessage-deflate\nchat\n", true, "sid-42", "permessage-deflate",
       "chat"},
      {"CR LF, more lines", "sid\r\next\r\nproto\r\nmore\r\n", true, "sid", "ext", "proto"},
      {"empty middle lines", "sid\n\n\n", true, "sid", "", ""},
      {"two lines", "sid-2\nonly two lines", false, "old", "old", "old"},
      {"two lines and a line break", "sid-2\next\n", false, "old", "old", "old"},
      {"empty ID", "\next\nproto\n", false, "", "ext", "proto"},
      {"empty", "", false, "old", "old", "old"},
  };
  for (const auto& c : cases) {
    std::string id = "old", extensions = "old", protocols = "old";
    EXPECT_EQ(wpkReadSessionAnswer(c.Body, id, extensions, protocols), c.Ok) << c.Name;
    EXPECT_EQ(id, c.ID) << c.Name;
    EXPECT_EQ(extensions, c.Extensions) << c.Name;
    EXPECT_EQ(protocols, c.Protocols) << c.Name;
  }
}

TEST(LoadBalancerAnswer, ServerBindingOrError) {
  struct TCase {
    const char* Name;
    std::string Body;
    int Result;  // 1: binding, 0: no binding, -1: error
    std::string Host;
    int32_t Port;
    bool TLS;
  };
  const std::vector<TCase> cases = {
      {"full", R"({"host": "ws1.example.com", "port": 8443, "tls": true})", 1, "ws1.example.com",
       8443, true},
      {"tls missing", " {\"port\":80,\"host\":\"10.0.0.7\"}\n", 1, "10.0.0.7", 80, false},
      {"TLS false", R"({"host": "::1", "port": 9001, "tls": false})", 1, "::1", 9001, false},
      {"empty", "", 0, "old", 1, false},
      {"blank", " \r\n\t", 0, "old", 1, false},
      {"not JSON", "ws1.example.com:8443", -1, "old", 1, false},
      {"array", R"([{"host": "a", "port": 1}])", -1, "old", 1, false},
      {"no host", R"({"port": 8443})", -1, "old", 1, false},
      {"host a number", R"({"host": 5, "port": 8443})", -1, "old", 1, false},
      {"host with a path", R"({"host": "a/b", "port": 8443})", -1, "old", 1, false},
      {"host with a blank", R"({"host": "a b", "port": 8443})", -1, "old", 1, false},
      {"host escaped CR LF", R"({"host": "a\r\nX: y", "port": 8443})", -1, "old", 1, false},
      {"empty host", R"({"host": "", "port": 8443})", -1, "old", 1, false},
      {"no port", R"({"host": "a"})", -1, "old", 1, false},
      {"port text", R"({"host": "a", "port": "8443"})", -1, "old", 1, false},
      {"port 0", R"({"host": "a", "port": 0})", -1, "old", 1, false},
      {"port too big", R"({"host": "a", "port": 65536})", -1, "old", 1, false},
      {"port fraction", R"({"host": "a", "port": 80.5})", -1, "old", 1, false},
      {"tls text", R"({"host": "a", "port": 80, "tls": "yes"})", -1, "old", 1, false},
  };
  for (const auto& c : cases) {
    std::string host = "old";
    int32_t port = 1;
    bool tls = false;
    int result = -1;
    try {
      result = wpkReadLoadBalancerAnswer(c.Body, host, port, tls) ? 1 : 0;
    } catch (const EwpkLoadBalancerError& E) {
      EXPECT_EQ(std::string(E.what()).rfind("Load balancer answer not usable: ", 0), 0u) << c.Name;
    }
    EXPECT_EQ(result, c.Result) << c.Name;
    EXPECT_EQ(host, c.Host) << c.Name;
    EXPECT_EQ(port, c.Port) << c.Name;
    EXPECT_EQ(tls, c.TLS) << c.Name;
  }
}

}  // namespace
}  // namespace wpk
