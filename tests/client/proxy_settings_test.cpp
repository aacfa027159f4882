// Proxy settings in their everyday forms: proxy URLs into options (and
// back, without the password), the no_proxy list, the choice among the
// environment variables, and the tunnel object built from the options.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/ws_proxy.h"
#include "transport/transparent_proxy.h"

namespace wpk {
namespace {

TEST(ProxyURL, Forms) {
  const struct {
    std::string URL;
    TwsProxy Type;
    std::string Host;
    int32_t Port;
    std::string User, Password, Display;
  } cases[] = {
      {"http://proxy.test:3128", pxyHTTP, "proxy.test", 3128, "", "", "http://proxy.test:3128"},
      {"http://proxy.test", pxyHTTP, "proxy.test", 80, "", "", "http://proxy.test:80"},
      {"proxy.test:8080/", pxyHTTP, "proxy.test", 8080, "", "", "http://proxy.test:8080"},
      {"HTTP://alice:wonder%40land%3A1@10.0.0.1:8080/", pxyHTTP, "10.0.0.1", 8080, "alice",
       "wonder@land:1", "http://alice:****@10.0.0.1:8080"},
      {"socks4://127.0.0.1:1080", pxySocks4, "127.0.0.1", 1080, "", "", "socks4://127.0.0.1:1080"},
      {"socks4a://bob@gw.test", pxySocks4A, "gw.test", 1080, "bob", "", "socks4a://bob@gw.test:1080"},
      {"socks5://a%20b:p%2Fw@[::1]:9050", pxySocks5, "::1", 9050, "a b", "p/w",
       "socks5://a b:****@[::1]:9050"},
      {"socks5h://gw.test:1081", pxySocks5, "gw.test", 1081, "", "", "socks5://gw.test:1081"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    TwpkSocketProxy_Options o;
    wpkParseProxyURL(c.URL, o);
    EXPECT_TRUE(o.Enabled());
    EXPECT_EQ(o.ProxyType(), c.Type);
    EXPECT_EQ(o.Host(), c.Host);
    EXPECT_EQ(o.Port(), c.Port);
    EXPECT_EQ(o.Username(), c.User);
    EXPECT_EQ(o.Password(), c.Password);
    EXPECT_EQ(wpkProxyDisplayText(o), c.Display);
  }
}

TEST(ProxyURL, ErrorsNeverShowThePassword) {
  const char* bad[] = {"ftp://alice:s3cret@h:1", "http://alice:s3cret@h:99999", "http://alice:s3cret@h:x",
                       "http://alice:s3cret@:80", "http://alice:s3%zzcret@h:80", "http://alice:s3cret@h/path",
                       "socks4://alice:s3cret@h:1080", "https://alice:s3cret@h:443"};
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    TwpkSocketProxy_Options o;
    try {
      wpkParseProxyURL(url, o);
      ADD_FAILURE() << "accepted";
    } catch (const EwpkConvertError& E) {
      EXPECT_EQ(std::string(E.what()).find("s3"), std::string::npos) << E.what();
      EXPECT_NE(std::string(E.what()).find("alice:****@"), std::string::npos) << E.what();
    }
    EXPECT_FALSE(o.Enabled());
  }
}

TEST(NoProxy, Table) {
  const struct {
    std::string List, Host;
    int32_t Port;
    bool Bypass;
  } cases[] = {
      {"", "api.openai.com", 443, false},
      {"*", "api.openai.com", 443, true},
      {"openai.com", "api.openai.com", 443, true},
      {"openai.com", "openai.com", 443, true},
      {"openai.com", "notopenai.com", 443, false},
      {".openai.com", "api.openai.com", 443, true},
      {"*.openai.com", "API.OpenAI.com", 443, true},
      {"example.test, openai.com:443", "api.openai.com", 443, true},
      {"openai.com:8443", "api.openai.com", 443, false},
      {"localhost,127.0.0.1", "127.0.0.1", 8080, true},
      {"localhost,127.0.0.1", "localhost", 8080, true},
      {"localhost,127.0.0.1", "127.0.0.10", 8080, false},
      {"[::1]:8080 ::2", "::1", 8080, true},
      {"[::1]:8080 ::2", "[::2]", 1, true},
      {"azure.com", "res.openai.azure.com.", 443, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.List + " / " + c.Host);
    EXPECT_EQ(wpkNoProxyMatches(c.List, c.Host, c.Port), c.Bypass);
  }
}

TEST(ProxyEnvironment, ChoiceOfVariables) {
  using TEnv = std::map<std::string, std::string>;
  const struct {
    const char* Name;
    TEnv Env;
    bool TLS;
    std::string Expected;
  } cases[] = {
      {"nothing set", {}, true, ""},
      {"https_proxy for wss", {{"https_proxy", "http://a:1"}, {"http_proxy", "http://b:1"}}, true, "http://a:1"},
      {"HTTPS_PROXY when https_proxy is empty", {{"https_proxy", ""}, {"HTTPS_PROXY", "http://c:1"}}, true,
       "http://c:1"},
      {"http_proxy for ws", {{"https_proxy", "http://a:1"}, {"http_proxy", "http://b:1"}}, false, "http://b:1"},
      {"no upper-case HTTP_PROXY", {{"HTTP_PROXY", "http://b:1"}}, false, ""},
      {"all_proxy as the fallback", {{"all_proxy", "socks5://d:1"}}, true, "socks5://d:1"},
      {"ALL_PROXY", {{"ALL_PROXY", "socks5://e:1"}}, false, "socks5://e:1"},
      {"no_proxy excludes", {{"https_proxy", "http://a:1"}, {"no_proxy", "example.test"}}, true, ""},
      {"NO_PROXY excludes", {{"https_proxy", "http://a:1"}, {"NO_PROXY", "*"}}, true, ""},
      {"no_proxy for another host", {{"https_proxy", "http://a:1"}, {"no_proxy", "other.test"}}, true,
       "http://a:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TEnv env = c.Env;
    auto get = [&env](const char* aName) -> const char* {
      const auto it = env.find(aName);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(wpkProxyFromEnvironment(c.TLS, "ws.example.test", 443, get), c.Expected);
  }
}

TEST(ProxyTunnel, BuiltFromTheOptions) {
  std::unique_ptr<TIdCustomTransparentProxy> tunnel;
  TwpkSocketProxy_Options o;
  EXPECT_EQ(wpkPrepareTransparentProxy(o, tunnel), nullptr);  // not enabled

  wpkParseProxyURL("http://alice:wonderland@127.0.0.1:3128", o);
  auto* http = dynamic_cast<TIdConnectThroughHttpProxy*>(wpkPrepareTransparentProxy(o, tunnel));
  ASSERT_NE(http, nullptr);
  EXPECT_TRUE(http->Enabled());
  EXPECT_EQ(http->Host(), "127.0.0.1");
  EXPECT_EQ(http->Port(), 3128);
  EXPECT_EQ(http->Password(), "wonderland");

  const struct {
    std::string URL;
    TSocksVersion Version;
    TSocksAuthentication Auth;
  } socks[] = {{"socks4://h:1", svSocks4, saNoAuthentication},
               {"socks4a://bob@h:1", svSocks4A, saUsernamePassword},
               {"socks5://h:1", svSocks5, saNoAuthentication},
               {"socks5://alice:wonderland@h:1", svSocks5, saUsernamePassword}};
  for (const auto& c : socks) {
    SCOPED_TRACE(c.URL);
    wpkParseProxyURL(c.URL, o);
    auto* info = dynamic_cast<TIdSocksInfo*>(wpkPrepareTransparentProxy(o, tunnel));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Version(), c.Version);
    EXPECT_EQ(info->Authentication(), c.Auth);
    EXPECT_TRUE(info->Enabled());
  }
  o.SetPort(65536);
  EXPECT_THROW(wpkPrepareTransparentProxy(o, tunnel), EwpkRangeError);
}

}  // namespace
}  // namespace wpk
