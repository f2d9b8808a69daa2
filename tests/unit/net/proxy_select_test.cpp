#include "net/proxy_select.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "net/proxy.hpp"

namespace quorvane::net {
namespace {

// "direct", "error: TEXT", or the chosen proxy as "scheme://host".
std::string selection(const ProxySettings& s, std::string_view requestUrl) {
  auto u = base::parseUrl(requestUrl);
  if (!u) return "bad request url: " + u.error().text();
  auto got = ProxyConfig(s).proxyFor(*u);
  if (!got) return "error: " + got.error().text();
  if (!*got) return "direct";
  return (*got)->scheme + "://" + (*got)->host;
}

TEST(ProxySelection, Table) {
  struct Case {
    const char* name;
    ProxySettings settings;
    const char* url;
    std::string want;
  };
  const std::string cgiError = "error: " + std::string(cgiProxyRefusal);
  const ProxySettings both{"http://hp:3128", "http://sp:3129", "", false};
  auto withNo = [&](const char* noProxy) {
    ProxySettings s = both;
    s.noProxy = noProxy;
    return s;
  };
  const Case cases[] = {
      // Which setting serves which scheme.
      {"ws takes HTTP proxy", both, "http://relay.example/connect", "http://hp:3128"},
      {"wss takes HTTPS proxy", both, "https://relay.example/connect", "http://sp:3129"},
      {"no proxy for scheme", {"", "http://sp:1", "", false}, "http://relay.example", "direct"},
      {"nothing configured", {}, "https://relay.example", "direct"},
      {"other scheme never proxied", both, "ftp://relay.example", "direct"},
      // Parsing of the setting.
      {"https scheme kept",
       {"", "https://sp:443", "", false},
       "https://r.example",
       "https://sp:443"},
      {"socks5 kept",
       {"socks5://u:p@sp:1080", "", "", false},
       "http://r.example",
       "socks5://sp:1080"},
      {"bare host:port",
       {"", "sp.example:3128", "", false},
       "https://r.example",
       "http://sp.example:3128"},
      {"bare ip:port",
       {"10.0.0.9:3128", "", "", false},
       "http://r.example",
       "http://10.0.0.9:3128"},
      {"bare host", {"proxyhost", "", "", false}, "http://r.example", "http://proxyhost"},
      {"unparsable is no proxy", {"%zz", "", "", false}, "http://r.example", "direct"},
      {"control byte is no proxy", {"hp\x01:3128", "", "", false}, "http://r.example", "direct"},
      {"reparse with http://", {"http://a b", "", "", false}, "http://r.example", "http://http:"},
      // Loopback is always direct.
      {"localhost", both, "http://localhost:8080", "direct"},
      {"LOCALHOST", both, "http://LOCALHOST:8080", "direct"},
      {"127.0.0.1", both, "http://127.0.0.1:8080", "direct"},
      {"127.9.8.7", both, "https://127.9.8.7", "direct"},
      {"::1", both, "http://[::1]:80", "direct"},
      {"mapped loopback", both, "http://[::ffff:127.0.0.1]", "direct"},
      {"localhost.example is a name", both, "http://localhost.example", "http://hp:3128"},
      // Exceptions.
      {"star", withNo("*"), "http://relay.example", "direct"},
      {"star among others", withNo("foo.example, *"), "https://relay.example", "direct"},
      {"name matches itself", withNo("example.com"), "http://example.com", "direct"},
      {"name matches below", withNo("example.com"), "http://a.b.example.com", "direct"},
      {"name is not a substring", withNo("example.com"), "http://badexample.com", "http://hp:3128"},
      {"dot: not itself", withNo(".example.com"), "http://example.com", "http://hp:3128"},
      {"dot: below", withNo(".example.com"), "http://a.example.com", "direct"},
      {"star-dot: not itself", withNo("*.example.com"), "http://example.com", "http://hp:3128"},
      {"star-dot: below", withNo("*.example.com"), "http://a.example.com", "direct"},
      {"trim, case, empty entries", withNo(" , Foo.Example ,,\tEXAMPLE.com "),
       "http://WWW.Example.COM", "direct"},
      {"no match", withNo("foo.example,bar.example"), "http://baz.example", "http://hp:3128"},
      {"name port matches", withNo("example.com:8080"), "http://example.com:8080", "direct"},
      {"name port other", withNo("example.com:8080"), "http://example.com", "http://hp:3128"},
      {"name port default ws", withNo("example.com:80"), "http://example.com", "direct"},
      {"name port default wss", withNo("example.com:443"), "https://example.com", "direct"},
      {"name port default mismatch", withNo("example.com:443"), "http://example.com",
       "http://hp:3128"},
      {"cidr v4 inside", withNo("10.0.0.0/8"), "http://10.200.3.4:9000", "direct"},
      {"cidr v4 outside", withNo("10.0.0.0/8"), "http://11.0.0.1", "http://hp:3128"},
      {"cidr does not match names", withNo("10.0.0.0/8"), "http://ten.example", "http://hp:3128"},
      {"cidr v6 inside", withNo("2001:db8::/32"), "http://[2001:db8:1::5]", "direct"},
      {"cidr v6 outside", withNo("2001:db8::/32"), "http://[2001:db9::5]", "http://hp:3128"},
      {"cidr /0", withNo("0.0.0.0/0"), "http://192.0.2.1", "direct"},
      {"bad cidr is ignored", withNo("10.0.0.0/33"), "http://10.0.0.1", "http://hp:3128"},
      {"ip every port", withNo("192.0.2.7"), "http://192.0.2.7:1234", "direct"},
      {"ip other ip", withNo("192.0.2.7"), "http://192.0.2.8", "http://hp:3128"},
      {"ip with port", withNo("192.0.2.7:1234"), "http://192.0.2.7:1234", "direct"},
      {"ip with other port", withNo("192.0.2.7:1234"), "http://192.0.2.7:80", "http://hp:3128"},
      {"v6 every port", withNo("2001:db8::1"), "https://[2001:db8::1]:8443", "direct"},
      {"v6 bracketed with port", withNo("[2001:db8::1]:443"), "https://[2001:db8::1]", "direct"},
      {"v6 bracketed other port", withNo("[2001:db8::1]:443"), "https://[2001:db8::1]:444",
       "http://sp:3129"},
      {"v6 bracketed no port", withNo("[2001:db8::1]"), "http://[2001:db8::1]:81", "direct"},
      {"ip entry does not match names", withNo("192.0.2.7"), "http://host.example",
       "http://hp:3128"},
      {"port only entry ignored", withNo(":80"), "http://host.example", "http://hp:3128"},
      // Internationalised names compare in ASCII form, both ways round.
      {"idn entry, ascii host", withNo("bücher.example"), "http://xn--bcher-kva.example", "direct"},
      {"ascii entry, idn host", withNo(".xn--bcher-kva.example"), "http://www.bücher.example",
       "direct"},
      {"idn entry, idn host", withNo("BÜCHER.example"), "http://bücher.example:80", "direct"},
      {"idn mismatch", withNo("bücher.example"), "http://bucher.example", "http://hp:3128"},
      // CGI: an HTTP proxy is refused for ws, before the exceptions.
      {"cgi refuses http proxy", {"http://hp:1", "", "", true}, "http://relay.example", cgiError},
      {"cgi refusal before exceptions",
       {"http://hp:1", "", "*", true},
       "http://relay.example",
       cgiError},
      {"cgi refusal for loopback too", {"http://hp:1", "", "", true}, "http://127.0.0.1", cgiError},
      {"cgi https proxy fine",
       {"http://hp:1", "http://sp:2", "", true},
       "https://relay.example",
       "http://sp:2"},
      {"cgi without http proxy", {"", "http://sp:2", "", true}, "http://relay.example", "direct"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selection(c.settings, c.url), c.want) << c.name;
  }
}

TEST(ProxySelection, SettingKeepsUserInformation) {
  auto u = parseProxySetting("socks5://user:p%40ss@127.0.0.1:1080");
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->user);
  EXPECT_EQ(u->user->username, "user");
  EXPECT_EQ(u->user->password, "p@ss");
  EXPECT_TRUE(u->user->hasPassword);
  EXPECT_FALSE(parseProxySetting(""));
}

// The environment is read once per process; the test hook forgets it.
class ProxyEnvironment : public ::testing::Test {
 protected:
  static constexpr const char* names[] = {"HTTP_PROXY",    "http_proxy", "HTTPS_PROXY",
                                          "https_proxy",   "NO_PROXY",   "no_proxy",
                                          "REQUEST_METHOD"};
  void SetUp() override {
    for (const char* n : names) {
      if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
      ::unsetenv(n);
    }
    resetProxySettingsForTesting();
  }
  void TearDown() override {
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
    resetProxySettingsForTesting();
  }
  static std::string select(std::string_view url) {
    auto got = proxyForRequest(*base::parseUrl(url));
    if (!got) return "error: " + got.error().text();
    return *got ? (*got)->host : "direct";
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ProxyEnvironment, UpperCaseFirstLowerCaseWhenEmpty) {
  ::setenv("HTTP_PROXY", "", 1);
  ::setenv("http_proxy", "lower:1", 1);
  ::setenv("HTTPS_PROXY", "upper:2", 1);
  ::setenv("https_proxy", "lower:2", 1);
  ::setenv("NO_PROXY", "", 1);
  ::setenv("no_proxy", "skip.example", 1);
  EXPECT_EQ(select("http://relay.example"), "lower:1");
  EXPECT_EQ(select("https://relay.example"), "upper:2");
  EXPECT_EQ(select("https://skip.example"), "direct");
}

TEST_F(ProxyEnvironment, ReadOnceAndKept) {
  ::setenv("HTTPS_PROXY", "first:1", 1);
  EXPECT_EQ(select("https://relay.example"), "first:1");
  // Later changes do not reach later dials (reconnections).
  ::setenv("HTTPS_PROXY", "second:2", 1);
  ::setenv("NO_PROXY", "*", 1);
  EXPECT_EQ(select("https://relay.example"), "first:1");
  resetProxySettingsForTesting();
  EXPECT_EQ(select("https://relay.example"), "direct");
}

TEST_F(ProxyEnvironment, CgiFlagFromRequestMethod) {
  ::setenv("HTTP_PROXY", "hp:1", 1);
  ::setenv("REQUEST_METHOD", "", 1);
  EXPECT_EQ(select("http://relay.example"), "hp:1");
  resetProxySettingsForTesting();
  ::setenv("REQUEST_METHOD", "GET", 1);
  EXPECT_EQ(select("http://relay.example"), "error: " + std::string(cgiProxyRefusal));
}

}  // namespace
}  // namespace quorvane::net
