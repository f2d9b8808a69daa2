// Proxy dialling through real proxies from Debian packages, each started by
// the test on loopback with its own configuration in a temporary directory
// and stopped by its process id: tinyproxy (HTTP CONNECT) and microsocks
// (SOCKS5).
#include <gtest/gtest.h>

#include "proxy_fixtures.hpp"
#include "proxy_processes.hpp"
#include "net/proxy.hpp"
#include "net/proxy_select.hpp"

namespace quorvane::net {
namespace {

using namespace proxytest;

// Dials 127.0.0.1:<echo port> (or `host`) through the proxy URL and echoes a line.
std::string echoThrough(const std::string& proxyUrl, const std::string& host = "127.0.0.1",
                        const std::string& port = "") {
  asio::io_context io;
  Connector connector;
  EchoTarget echo(io);
  DialPlan plan(proxyUrl);
  plan.targetHost = host;
  plan.targetPort = port.empty() ? echo.port() : port;
  plan.send = "hello through the proxy\n";
  plan.readAfter = plan.send.size();
  auto out = runDial(io, connector, plan);
  std::string text = outcomeText(out);
  if (text == "ok" && out.tunnel != plan.send) return "echo mismatch: " + out.tunnel;
  return text;
}

TEST(ProxyReal, TinyproxyConnect) {
  auto proxy = RealProxy::tinyproxy("");
  REQUIRE_PROXY(proxy, "tinyproxy");
  EXPECT_EQ(echoThrough("http://127.0.0.1:" + proxy->port()), "ok");
  // A bare host:port names an HTTP proxy.
  auto bare = parseProxySetting("127.0.0.1:" + proxy->port());
  ASSERT_TRUE(bare);
  EXPECT_EQ(echoThrough(bare->toString()), "ok");
}

TEST(ProxyReal, TinyproxyBasicAuth) {
  auto proxy = RealProxy::tinyproxy("secretuser secretpass");
  REQUIRE_PROXY(proxy, "tinyproxy");
  const std::string at = "127.0.0.1:" + proxy->port();
  EXPECT_EQ(echoThrough("http://secretuser:secretpass@" + at), "ok");
  EXPECT_EQ(echoThrough("http://" + at), "Proxy Authentication Required");
  // tinyproxy answers a wrong password with 401 and its own reason phrase.
  EXPECT_EQ(echoThrough("http://secretuser:wrong@" + at), "Unauthorized");
  // A user name alone sends no credentials.
  EXPECT_EQ(echoThrough("http://secretuser@" + at), "Proxy Authentication Required");
}

TEST(ProxyReal, MicrosocksConnect) {
  auto proxy = RealProxy::microsocks("", "");
  REQUIRE_PROXY(proxy, "microsocks");
  const std::string at = "127.0.0.1:" + proxy->port();
  EXPECT_EQ(echoThrough("socks5://" + at), "ok");
  // A host name goes to the proxy, which resolves it.
  EXPECT_EQ(echoThrough("socks5://" + at, "localhost"), "ok");
  // A target nobody listens on: the proxy's reply code reaches the error.
  std::string closed = freeLoopbackPort();
  std::string text = echoThrough("socks5://" + at, "127.0.0.1", closed);
  EXPECT_EQ(text, "proxy: SOCKS5 proxy at " + at + " failed to connect: connection refused");
}

TEST(ProxyReal, MicrosocksUserPassword) {
  auto proxy = RealProxy::microsocks("secretuser", "secretpass");
  REQUIRE_PROXY(proxy, "microsocks");
  const std::string at = "127.0.0.1:" + proxy->port();
  EXPECT_EQ(echoThrough("socks5://secretuser:secretpass@" + at), "ok");
  EXPECT_EQ(echoThrough("socks5://secretuser:wrong@" + at),
            "proxy: SOCKS5 proxy at " + at + " rejected username/password");
  EXPECT_EQ(echoThrough("socks5://" + at),
            "proxy: SOCKS5 proxy at " + at + " requires authentication");
}

}  // namespace
}  // namespace quorvane::net
