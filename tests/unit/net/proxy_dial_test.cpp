// Proxy dialling against scripted loopback proxies: every SOCKS5 reply code,
// bound address types, truncated replies, CONNECT statuses, exact request
// bytes, and a proxy that accepts and stays silent.
#include <gtest/gtest.h>

#include "base/http_syntax.hpp"
#include "proxy_fixtures.hpp"
#include "net/proxy.hpp"
#include "net/proxy_http.hpp"

namespace quorvane::net {
namespace {

using namespace proxytest;

// Credentials used by the tests; no error text may carry them.
constexpr std::string_view secretUser = "secretuser";
constexpr std::string_view secretPass = "secretpass";

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Connect request for relay.example:443 (address type 3).
const std::string connectRelay = bytes({5, 1, 0, 3, 13}) + "relay.example" + bytes({0x01, 0xbb});
const std::string greetNoAuth = bytes({5, 1, 0});
const std::string greetAuth = bytes({5, 2, 0, 2});
const std::string chooseNone = bytes({5, 0});
// Greeting reply (no authentication) and a connect reply with an IPv4 bound address.
const std::string okV4 = chooseNone + bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34});

struct Socks5Case {
  Socks5Case(const char* n, std::string r, bool e, std::string w, std::string sent = "",
             std::string user = "", std::string h = "relay.example", std::string p = "443")
      : name(n),
        reply(std::move(r)),
        end(e),
        want(std::move(w)),
        wantSent(std::move(sent)),
        userInfo(std::move(user)),
        host(std::move(h)),
        port(std::move(p)) {}
  const char* name;
  std::string reply;     // all the proxy sends, at once
  bool end;              // the proxy ends its side after the reply
  std::string want;      // outcome; "{A}" stands for the proxy address
  std::string wantSent;  // what the client sent, when checked
  std::string userInfo;  // "user:pass@" or ""
  std::string host;
  std::string port;
};

std::string expand(std::string s, const std::string& addr) {
  for (auto at = s.find("{A}"); at != std::string::npos; at = s.find("{A}")) s.replace(at, 3, addr);
  return s;
}

void checkNoSecrets(const DialOutcome& o, const char* name) {
  if (!o.status || *o.status) return;
  EXPECT_EQ(o.status->error().text().find("secret"), std::string::npos)
      << name << ": " << o.status->error().text();
}

TEST(ProxySocks5, RepliesAndErrors) {
  const std::string at = "proxy: SOCKS5 proxy at {A}";
  std::vector<Socks5Case> cases = {
      {"bound ipv4, tunnel bytes kept", okV4 + "TUNNEL", true, "ok", greetNoAuth + connectRelay},
      {"bound ipv6",
       chooseNone + bytes({5, 0, 0, 4}) + std::string(16, '\x01') + bytes({0, 80}) + "TUNNEL", true,
       "ok"},
      {"bound name", chooseNone + bytes({5, 0, 0, 3, 5}) + "bound" + bytes({0, 80}) + "TUNNEL",
       true, "ok"},
      {"bound empty name", chooseNone + bytes({5, 0, 0, 3, 0, 0, 80}) + "TUNNEL", true, "ok"},
      {"reply version not examined", chooseNone + bytes({4, 0, 0, 1, 1, 2, 3, 4, 0, 1}) + "TUNNEL",
       true, "ok"},
      {"other method proceeds", bytes({5, 1}) + okV4.substr(2) + "TUNNEL", true, "ok",
       greetNoAuth + connectRelay},
      {"greeting version", bytes({4, 0}), true, at + " has unexpected version 4"},
      {"no acceptable method", bytes({5, 255}), true, at + " requires authentication"},
      {"unknown address type 0", chooseNone + bytes({5, 0, 0, 0}), true,
       "proxy: got unknown address type 0 from SOCKS5 proxy at {A}"},
      {"unknown address type 2", chooseNone + bytes({5, 0, 0, 2, 1, 2, 3, 4, 0, 1}), true,
       "proxy: got unknown address type 2 from SOCKS5 proxy at {A}"},
      {"unknown address type 255", chooseNone + bytes({5, 0, 0, 255}), false,
       "proxy: got unknown address type 255 from SOCKS5 proxy at {A}"},
      // Truncated replies, at each read.
      {"no greeting reply", "", true,
       "proxy: failed to read greeting from SOCKS5 proxy at {A}: EOF"},
      {"half greeting reply", bytes({5}), true,
       "proxy: failed to read greeting from SOCKS5 proxy at {A}: unexpected EOF"},
      {"no connect reply", chooseNone, true,
       "proxy: failed to read connect reply from SOCKS5 proxy at {A}: EOF",
       greetNoAuth + connectRelay},
      {"short connect reply", chooseNone + bytes({5, 0, 0}), true,
       "proxy: failed to read connect reply from SOCKS5 proxy at {A}: unexpected EOF"},
      {"short ipv4 address", chooseNone + bytes({5, 0, 0, 1, 10, 0}), true,
       "proxy: failed to read address from SOCKS5 proxy at {A}: unexpected EOF"},
      {"missing ipv6 address", chooseNone + bytes({5, 0, 0, 4}), true,
       "proxy: failed to read address from SOCKS5 proxy at {A}: EOF"},
      {"missing name length", chooseNone + bytes({5, 0, 0, 3}), true,
       "proxy: failed to read domain length from SOCKS5 proxy at {A}: EOF"},
      {"short name", chooseNone + bytes({5, 0, 0, 3, 5}) + "bo", true,
       "proxy: failed to read address from SOCKS5 proxy at {A}: unexpected EOF"},
      {"missing port", chooseNone + bytes({5, 0, 0, 1, 1, 2, 3, 4}), true,
       "proxy: failed to read port from SOCKS5 proxy at {A}: EOF"},
      {"short port", chooseNone + bytes({5, 0, 0, 1, 1, 2, 3, 4, 0}), true,
       "proxy: failed to read port from SOCKS5 proxy at {A}: unexpected EOF"},
      // Target addresses.
      {"ipv4 target", okV4, true, "ok", greetNoAuth + bytes({5, 1, 0, 1, 192, 0, 2, 1, 0x1f, 0x90}),
       "", "192.0.2.1", "8080"},
      {"mapped ipv4 target", okV4, true, "ok",
       greetNoAuth + bytes({5, 1, 0, 1, 192, 0, 2, 1, 0, 80}), "", "::ffff:192.0.2.1", "80"},
      {"ipv6 target", okV4, true, "ok",
       greetNoAuth + bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0,    0,
                            0, 0, 0, 0, 0,    0,    0,    0,    1, 0xff, 0xff}),
       "", "2001:db8::1", "65535"},
      {"longest host name", okV4, true, "ok",
       greetNoAuth + bytes({5, 1, 0, 3, 255}) + std::string(255, 'h') + bytes({0, 1}), "",
       std::string(255, 'h'), "1"},
      {"host name too long", chooseNone, true,
       "proxy: destination host name too long: " + std::string(256, 'h'), greetNoAuth, "",
       std::string(256, 'h')},
      {"port not a number", "", true, "proxy: failed to parse port number: https", "", "",
       "relay.example", "https"},
      {"port empty", "", true, "proxy: failed to parse port number: ", "", "", "relay.example", ""},
      {"port zero", "", true, "proxy: port number out of range: 0", "", "", "relay.example", "0"},
      {"port too big", "", true, "proxy: port number out of range: 65536", "", "", "relay.example",
       "65536"},
      // User name and password (RFC 1929).
      {"password accepted", chooseNone.substr(0, 1) + bytes({2, 1, 0}) + okV4.substr(2) + "TUNNEL",
       true, "ok",
       greetAuth + bytes({1, 10}) + "secretuser" + bytes({10}) + "secretpass" + connectRelay,
       "secretuser:secretpass@"},
      {"password rejected", bytes({5, 2, 1, 1}), true, at + " rejected username/password", "",
       "secretuser:secretpass@"},
      {"auth reply missing", bytes({5, 2}), true,
       "proxy: failed to read authentication reply from SOCKS5 proxy at {A}: EOF", "",
       "secretuser:secretpass@"},
      {"auth not chosen", okV4 + "TUNNEL", true, "ok", greetAuth + connectRelay,
       "secretuser:secretpass@"},
      {"user without password", bytes({5, 2, 1, 0}) + okV4.substr(2), true, "ok",
       greetAuth + bytes({1, 10}) + "secretuser" + bytes({0}) + connectRelay, "secretuser@"},
      {"no user, proxy picks auth anyway", bytes({5, 2, 1, 0}) + okV4.substr(2), true, "ok",
       greetNoAuth + bytes({1, 0, 0}) + connectRelay},
      {"empty user is not offered", okV4, true, "ok", greetNoAuth + connectRelay, ":secretpass@"},
  };
  // Every reply code.
  const char* messages[] = {"general failure",       "connection forbidden",
                            "network unreachable",   "host unreachable",
                            "connection refused",    "TTL expired",
                            "command not supported", "address type not supported"};
  for (int code = 1; code <= 8; ++code) {
    cases.push_back({"reply code", chooseNone + bytes({5, code, 0, 1}), true,
                     at + " failed to connect: " + messages[code - 1]});
  }
  for (int code : {9, 10, 128, 255}) {
    cases.push_back({"unknown reply code", chooseNone + bytes({5, code, 0, 1}), true,
                     at + " failed to connect: unknown error"});
  }

  for (const auto& c : cases) {
    asio::io_context io;
    Connector connector;
    CannedProxy proxy(io, c.reply, c.end);
    DialPlan plan("socks5://" + c.userInfo + proxy.address());
    plan.targetHost = c.host;
    plan.targetPort = c.port;
    bool tunnels = c.reply.ends_with("TUNNEL");
    if (tunnels) plan.readAfter = 6;
    auto out = runDial(io, connector, plan);
    std::string label = std::string(c.name) + " " + c.port;
    EXPECT_EQ(outcomeText(out), expand(c.want, proxy.address())) << label;
    if (tunnels) {
      EXPECT_EQ(out.tunnel, "TUNNEL") << label;
    }
    // Every failure after the TCP connect closes the connection.
    if (out.status && !*out.status) {
      EXPECT_FALSE(out.socketOpenAfter) << label;
    }
    checkNoSecrets(out, c.name);
    EXPECT_EQ(connector.calls, std::vector<std::string>{"127.0.0.1 " + proxy.port()}) << label;
    if (!c.wantSent.empty()) {
      EXPECT_TRUE(runUntil(io, [&] { return proxy.finished(); })) << label;
      EXPECT_EQ(proxy.received(), c.wantSent) << label;
    }
  }
}

TEST(ProxySocks5, OverlongCredentialsAreNeverSentCut) {
  // 256 bytes do not fit RFC 1929's length byte: user name and password
  // authentication is not offered, and a proxy that picks it anyway is refused
  // rather than sent a cut user name.
  asio::io_context io;
  Connector connector;
  CannedProxy proxy(io, bytes({5, 2}), false);
  DialPlan plan("socks5://" + std::string(256, 'u') + ":pw@" + proxy.address());
  auto out = runDial(io, connector, plan);
  EXPECT_EQ(outcomeText(out),
            "proxy: SOCKS5 proxy at " + proxy.address() + " requires authentication");
  ASSERT_TRUE(runUntil(io, [&] { return proxy.finished(); }));
  EXPECT_EQ(proxy.received(), greetNoAuth);
}

TEST(ProxySocks5, NoPortFailsAtTcpConnect) {
  asio::io_context io;
  Connector connector;
  auto out = runDial(io, connector, DialPlan("socks5://secretuser:secretpass@127.0.0.1"));
  EXPECT_EQ(outcomeText(out), "dial tcp: address 127.0.0.1: missing port in address");
  EXPECT_TRUE(connector.calls.empty());
}

TEST(ProxyDial, UnknownSchemes) {
  for (std::string scheme : {"https", "socks4", "ftp", "socks5h"}) {
    asio::io_context io;
    Connector connector;
    auto out = runDial(io, connector, DialPlan(scheme + "://secretuser:secretpass@127.0.0.1:1"));
    EXPECT_EQ(outcomeText(out), "proxy: unknown scheme: " + scheme);
    EXPECT_TRUE(connector.calls.empty()) << scheme;
  }
}

TEST(ProxyDial, TcpFailureToTheProxyIsTheConnectError) {
  for (std::string url :
       {"http://secretuser:secretpass@127.0.0.1:1", "socks5://secretuser:secretpass@127.0.0.1:1"}) {
    asio::io_context io;
    Connector connector;
    connector.refuse = true;
    auto out = runDial(io, connector, DialPlan(url));
    EXPECT_EQ(outcomeText(out), "dial tcp: refused by the test") << url;
    EXPECT_EQ(connector.calls, std::vector<std::string>{"127.0.0.1 1"});
  }
}

struct ConnectCase {
  ConnectCase(const char* n, std::string r, std::string w, bool e = true)
      : name(n), reply(std::move(r)), want(std::move(w)), end(e) {}
  const char* name;
  std::string reply;
  std::string want;
  bool end;
};

TEST(ProxyHttpConnect, Statuses) {
  const ConnectCase cases[] = {
      {"200", "HTTP/1.1 200 Connection established\r\n\r\n", "ok"},
      {"200 with fields, 1.0", "HTTP/1.0 200 OK\r\nProxy-Agent: test\r\nVia: 1.1 p\r\n\r\n", "ok"},
      {"200 bare LF", "HTTP/1.1 200 OK\nX: y\n\n", "ok"},
      {"200 no reason", "HTTP/1.1 200\r\n\r\n", "ok"},
      {"407",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
       "realm=\"p\"\r\n\r\n",
       "Proxy Authentication Required"},
      {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", "Forbidden"},
      {"502", "HTTP/1.0 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nbad", "Bad Gateway"},
      {"201 is not 200", "HTTP/1.1 201 Created\r\n\r\n", "Created"},
      {"blanks before the code", "HTTP/1.1   503 Service Unavailable\r\n\r\n",
       "Service Unavailable"},
      {"no reason", "HTTP/1.1 407\r\n\r\n", "proxy: CONNECT failed with status 407"},
      {"empty reason", "HTTP/1.1 407 \r\n\r\n", "proxy: CONNECT failed with status 407"},
      {"no blank", "garbage\r\n\r\n", "malformed HTTP response \"garbage\""},
      {"short code", "HTTP/1.1 20 OK\r\n\r\n", "malformed HTTP status code \"20\""},
      {"letters in code", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\""},
      {"bad version", "HTTX/1.1 200 OK\r\n\r\n", "malformed HTTP version \"HTTX/1.1\""},
      {"field without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n",
       "malformed MIME header line: \"broken\""},
      {"field name with blank", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
       "malformed MIME header line: \"Bad Name: x\""},
      {"closed at once", "", "unexpected EOF"},
      {"closed mid head", "HTTP/1.1 200 OK\r\nX: y\r\n", "unexpected EOF"},
      {"endless head", "HTTP/1.1 200 OK\r\n" + std::string(70000, 'X'),
       "proxy: CONNECT response head too long", false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Connector connector;
    CannedProxy proxy(io, c.reply, c.end);
    auto out = runDial(io, connector, DialPlan("http://" + proxy.address()));
    EXPECT_EQ(outcomeText(out), c.want) << c.name;
    if (out.status && !*out.status) {
      EXPECT_FALSE(out.socketOpenAfter) << c.name;
    }
  }
}

TEST(ProxyHttpConnect, RequestBytes) {
  const std::string ua = "User-Agent: " + std::string(base::userAgent) + "\r\n";
  struct Case {
    const char* name;
    std::string userInfo;
    std::string host;
    std::string port;
    std::string want;
  };
  const Case cases[] = {
      {"no user", "", "relay.example", "443",
       "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n" + ua + "\r\n"},
      {"user and password", "secretuser:secretpass@", "relay.example", "80",
       "CONNECT relay.example:80 HTTP/1.1\r\nHost: relay.example:80\r\n" + ua +
           "Proxy-Authorization: Basic c2VjcmV0dXNlcjpzZWNyZXRwYXNz\r\n\r\n"},
      {"user only: no credentials", "secretuser@", "relay.example", "443",
       "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n" + ua + "\r\n"},
      {"empty password counts", "secretuser:@", "relay.example", "443",
       "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n" + ua +
           "Proxy-Authorization: Basic c2VjcmV0dXNlcjo=\r\n\r\n"},
      {"escaped password", "u:p%40ss%3Aw@", "relay.example", "443",
       "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n" + ua +
           "Proxy-Authorization: Basic dTpwQHNzOnc=\r\n\r\n"},
      {"ipv6 target", "", "2001:db8::1", "8443",
       "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n" + ua + "\r\n"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Connector connector;
    CannedProxy proxy(io, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", true);
    DialPlan plan("http://" + c.userInfo + proxy.address());
    plan.targetHost = c.host;
    plan.targetPort = c.port;
    auto out = runDial(io, connector, plan);
    EXPECT_EQ(outcomeText(out), "Proxy Authentication Required") << c.name;
    ASSERT_TRUE(runUntil(io, [&] { return proxy.finished(); })) << c.name;
    EXPECT_EQ(proxy.received(), c.want) << c.name;
    checkNoSecrets(out, c.name);
  }
}

TEST(ProxyHttpConnect, DefaultPort80) {
  asio::io_context io;
  Connector connector;
  connector.refuse = true;
  runDial(io, connector, DialPlan("http://proxy.example"));
  runDial(io, connector, DialPlan("http://[::1]:3128"));
  EXPECT_EQ(connector.calls, (std::vector<std::string>{"proxy.example 80", "::1 3128"}));
}

TEST(ProxyDial, SilentProxyIsBoundedByTheDialLimit) {
  for (std::string scheme : {"http", "socks5"}) {
    asio::io_context io;
    Connector connector;
    CannedProxy proxy(io, "", false);
    auto start = std::chrono::steady_clock::now();
    DialPlan plan(scheme + "://" + proxy.address());
    plan.limit = 300ms;
    auto out = runDial(io, connector, plan);
    EXPECT_EQ(outcomeText(out), "time limit") << scheme;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << scheme;
    // The proxy saw the request and then the close.
    ASSERT_TRUE(runUntil(io, [&] { return proxy.finished(); })) << scheme;
    EXPECT_TRUE(proxy.received().starts_with(scheme == "http" ? "CONNECT " : "\x05")) << scheme;
  }
}

}  // namespace
}  // namespace quorvane::net
