// The WebSocket dial through proxies named by the environment, end to end:
// the npm ws relay behind tinyproxy (HTTP CONNECT) and microsocks (SOCKS5),
// with the proxy variables set and the settings read afresh for each case.
//
// The relay listens on 127.0.0.1, which proxy selection always reaches
// directly; the endpoint therefore names it "127.1", a host name for proxy
// selection that the proxy's resolver (getaddrinfo) turns into 127.0.0.1.
#include <gtest/gtest.h>

#include "net/proxy.hpp"
#include "net/proxy_fixtures.hpp"
#include "net/proxy_processes.hpp"
#include "net/proxy_select.hpp"
#include "ws/dial.hpp"

namespace quorvane::ws {
namespace {

using namespace net::proxytest;

// Dials the endpoint and reads the relay's first message: "CONNECTED:..."
// on success, else the dial's error text.
std::string dialAndGreet(asio::io_context& io, const std::string& url,
                         std::chrono::milliseconds limit = 10s, bool* timedOut = nullptr) {
  std::string result;
  bool done = false;
  auto client = [&]() -> asio::awaitable<void> {
    DialOptions options;
    options.timeout = limit;
    auto conn = co_await dial(url, options);
    if (!conn) {
      result = conn.error().text();
      if (timedOut) *timedOut = conn.error().isTimeout();
    } else {
      auto msg = co_await (*conn)->readMessage();
      result = msg ? msg->data.substr(0, 10) : "read: " + msg.error().text();
      (*conn)->close();
    }
    done = true;
  };
  asio::co_spawn(io, client(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  runUntil(
      io, [&] { return done; }, limit + 5s);
  return done ? result : "dial did not return";
}

std::string dialAndGreet(const std::string& url) {
  asio::io_context io;
  return dialAndGreet(io, url);
}

class ProxyWsDial : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!relay_.available()) GTEST_SKIP() << "node is not installed";
    ASSERT_FALSE(relay_.port().empty()) << "relay did not start: " << relay_.log();
  }
  std::string endpoint(const char* host = "127.1") const {
    return std::string("ws://") + host + ":" + relay_.port() + "/connect";
  }
  Relay relay_;
  ScopedProxyEnv env_;
};

TEST_F(ProxyWsDial, HttpConnectFromEnvironment) {
  auto proxy = RealProxy::tinyproxy("secretuser secretpass");
  REQUIRE_PROXY(proxy, "tinyproxy");
  const std::string at = "127.0.0.1:" + proxy->port();

  env_.set({{"HTTP_PROXY", "http://secretuser:secretpass@" + at}});
  EXPECT_EQ(dialAndGreet(endpoint()), "CONNECTED:");
  // Lower-case variable, bare host:port: the proxy is used (and refuses).
  env_.set({{"http_proxy", at}});
  EXPECT_EQ(dialAndGreet(endpoint()), "Proxy Authentication Required");
  // Exceptions and loopback bypass the proxy.
  env_.set({{"HTTP_PROXY", at}, {"NO_PROXY", "example.com, 127.1"}});
  EXPECT_EQ(dialAndGreet(endpoint()), "CONNECTED:");
  env_.set({{"HTTP_PROXY", at}});
  EXPECT_EQ(dialAndGreet(endpoint("127.0.0.1")), "CONNECTED:");
  // A CGI program refuses HTTP_PROXY.
  env_.set({{"HTTP_PROXY", at}, {"REQUEST_METHOD", "GET"}});
  EXPECT_EQ(dialAndGreet(endpoint()), std::string(net::cgiProxyRefusal));
}

TEST_F(ProxyWsDial, Socks5FromEnvironment) {
  auto proxy = RealProxy::microsocks("secretuser", "secretpass");
  REQUIRE_PROXY(proxy, "microsocks");
  const std::string at = "127.0.0.1:" + proxy->port();

  env_.set({{"HTTP_PROXY", "socks5://secretuser:secretpass@" + at}});
  EXPECT_EQ(dialAndGreet(endpoint()), "CONNECTED:");
  env_.set({{"HTTP_PROXY", "socks5://secretuser:wrong@" + at}});
  std::string refused = dialAndGreet(endpoint());
  EXPECT_EQ(refused, "proxy: SOCKS5 proxy at " + at + " rejected username/password");
  EXPECT_EQ(refused.find("secret"), std::string::npos);
  // No port: fails at the TCP connect to the proxy.
  env_.set({{"HTTP_PROXY", "socks5://127.0.0.1"}});
  EXPECT_EQ(dialAndGreet(endpoint()), "dial tcp: address 127.0.0.1: missing port in address");
}

// wss: TLS and the upgrade run inside the tunnel, with the relay's certificate
// (made for the name 127.1) trusted through SSL_CERT_FILE.
TEST(ProxyWssDial, TlsInsideTunnels) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string cert = (dir.path() / "relay.pem").string();
  const std::string key = (dir.path() / "relay.key").string();
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.1 -addext "
      "subjectAltName=DNS:127.1 -addext basicConstraints=critical,CA:TRUE -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  if (findProgram("openssl").empty() || findProgram("node").empty())
    GTEST_SKIP() << "openssl or node missing";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Relay relay({"--cert", cert, "--key", key});
  ASSERT_FALSE(relay.port().empty()) << "relay did not start: " << relay.log();
  auto http = RealProxy::tinyproxy("");
  REQUIRE_PROXY(http, "tinyproxy");
  auto socks = RealProxy::microsocks("", "");
  REQUIRE_PROXY(socks, "microsocks");

  ScopedProxyEnv env;
  const char* certVars[] = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* n : certVars) {
    if (const char* v = std::getenv(n)) saved.emplace_back(n, v);
  }
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);

  const std::string url = "wss://127.1:" + relay.port() + "/connect";
  // A host and port without scheme: an HTTP CONNECT tunnel.
  env.set({{"HTTPS_PROXY", "127.0.0.1:" + http->port()}});
  EXPECT_EQ(dialAndGreet(url), "CONNECTED:");
  env.set({{"https_proxy", "socks5://127.0.0.1:" + socks->port()}});
  EXPECT_EQ(dialAndGreet(url), "CONNECTED:");
  // The tunnels above were no direct connections: a dead HTTPS proxy fails the dial.
  env.set({{"HTTPS_PROXY", "http://127.0.0.1:" + freeLoopbackPort()}});
  EXPECT_TRUE(dialAndGreet(url).starts_with("dial tcp 127.0.0.1:"));
  // HTTP_PROXY does not serve wss: direct, where 127.1 resolves locally.
  env.set({{"HTTP_PROXY", "http://127.0.0.1:1"}});
  EXPECT_EQ(dialAndGreet(url), "CONNECTED:");

  for (const char* n : certVars) ::unsetenv(n);
  for (const auto& [n, v] : saved) ::setenv(n.c_str(), v.c_str(), 1);
}

TEST_F(ProxyWsDial, UnknownSchemeAndSilentProxy) {
  env_.set({{"HTTPS_PROXY", "https://secretuser:secretpass@127.0.0.1:1"}});
  EXPECT_EQ(dialAndGreet("wss://127.1:1/connect"), "proxy: unknown scheme: https");

  // A proxy that accepts and never answers: the dial's (shortened) limit ends it.
  for (std::string scheme : {"http", "socks5"}) {
    asio::io_context io;
    CannedProxy silent(io, "", false);
    env_.set({{"HTTP_PROXY", scheme + "://" + silent.address()}});
    bool timedOut = false;
    std::string text = dialAndGreet(io, endpoint(), 500ms, &timedOut);
    EXPECT_TRUE(timedOut) << scheme << ": " << text;
    // The proxy saw the request, then the close.
    EXPECT_TRUE(runUntil(
        io, [&] { return silent.finished(); }, 5s))
        << scheme;
    EXPECT_FALSE(silent.received().empty()) << scheme;
  }
}

}  // namespace
}  // namespace quorvane::ws
