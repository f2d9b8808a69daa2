// The pure parts of proxy dialling, without sockets: where a CONNECT response
// head ends, and the SOCKS5 state machine's guards. Random input must never
// crash either parser (a small deterministic smoke run; fuzz targets go
// further).
#include <gtest/gtest.h>

#include <random>

#include "net/proxy_http.hpp"
#include "net/proxy_socks5.hpp"

namespace quorvane::net {
namespace {

TEST(ProxyConnectHead, EndFoundOnlyWhenWhole) {
  const std::string heads[] = {
      "HTTP/1.1 200 OK\r\n\r\n",
      "HTTP/1.1 200 OK\n\n",
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\nX: y\r\n\r\n",
      "HTTP/1.0 200 OK\nA: b\r\nC: d\n\r\n",
  };
  for (const auto& head : heads) {
    for (std::string tail : {"", "body", "\r\n\r\nmore"}) {
      std::string data = head + tail;
      for (std::size_t cut = 0; cut < head.size(); ++cut) {
        EXPECT_FALSE(connectResponseHeadLength(std::string_view(data).substr(0, cut)))
            << head << " cut " << cut;
      }
      EXPECT_EQ(connectResponseHeadLength(data), head.size()) << head;
    }
  }
  // A field with an empty value is no end of the head.
  EXPECT_FALSE(connectResponseHeadLength("HTTP/1.1 200 OK\r\nX: \r\n"));
}

TEST(ProxySocks5Machine, RejectsOutOfStepInput) {
  Socks5Handshake before("p:1", std::nullopt, "relay.example", "443");
  EXPECT_FALSE(before.onReply(std::string("\x05\x00", 2)));

  Socks5Handshake wrongSize("p:1", std::nullopt, "relay.example", "443");
  auto first = wrongSize.start();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->need, 2u);
  EXPECT_FALSE(wrongSize.onReply("\x05"));
  // Failed stays failed.
  EXPECT_FALSE(wrongSize.onReply(std::string("\x05\x00", 2)));

  Socks5Handshake twice("p:1", std::nullopt, "relay.example", "443");
  ASSERT_TRUE(twice.start());
  EXPECT_FALSE(twice.start());
}

TEST(ProxySocks5Machine, WalksToTheOpenTunnel) {
  Socks5Handshake hs("p:1", base::UserInfo{"u", "pw", true}, "relay.example", "443");
  auto step = hs.start();
  ASSERT_TRUE(step);
  EXPECT_EQ(step->send, std::string("\x05\x02\x00\x02", 4));
  std::string replies[] = {std::string("\x05\x02", 2),
                           std::string("\x01\x00", 2),
                           std::string("\x05\x00\x00\x03", 4),
                           "\x03",
                           "abc",
                           std::string("\x00\x50", 2)};
  std::string sendWhat[] = {"authentication request", "connect request", "", "", "", ""};
  for (std::size_t i = 0; i < std::size(replies); ++i) {
    ASSERT_TRUE(step && step->need == replies[i].size()) << i;
    step = hs.onReply(replies[i]);
    ASSERT_TRUE(step) << i << ": " << step.error().text();
    EXPECT_EQ(step->sendWhat, sendWhat[i]) << i;
  }
  EXPECT_EQ(step->need, 0u);
  EXPECT_FALSE(hs.onReply("x"));
}

TEST(ProxyParsers, RandomInputNeverBreaksThem) {
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::string alphabet = "HTP/1.0 2\r\n:x";
  for (int i = 0; i < 3000; ++i) {
    std::string s(static_cast<std::size_t>(rng() % 64), '\0');
    for (char& c : s)
      c = (i % 2) ? static_cast<char>(byte(rng)) : alphabet[rng() % alphabet.size()];
    if (auto len = connectResponseHeadLength(s)) {
      ASSERT_LE(*len, s.size());
      (void)checkConnectResponse(std::string_view(s).substr(0, *len));
    }
    (void)checkConnectResponse(s);

    Socks5Handshake hs("p:1", base::UserInfo{"u", "", false}, "relay.example", "443");
    auto step = hs.start();
    std::size_t at = 0;
    for (int round = 0; step && step->need > 0 && round < 10; ++round) {
      std::size_t need = step->need;
      if (at + need > s.size()) break;
      step = hs.onReply(std::string_view(s).substr(at, need));
      at += need;
    }
  }
}

}  // namespace
}  // namespace quorvane::net
