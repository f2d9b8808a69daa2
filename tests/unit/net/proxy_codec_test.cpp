// The pure parts of proxy dialling, without sockets: where a CONNECT response
// head ends, and the SOCKS5 state machine's guards. Random input, checked
// against plain statements of the rules (a small deterministic run; the fuzz
// targets go further).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <regex>
#include <string_view>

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

// Random input, mostly near the valid forms: neither parser breaks, and
// what each decides agrees with a plain statement of the rule it follows.
TEST(ProxyParsers, RandomInputAgreesWithTheRules) {
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> byte(0, 255);

  // The head ends at the first empty line: "\n\n" or "\n\r\n".
  auto headEnd = [](std::string_view s) -> std::optional<std::size_t> {
    std::size_t best = std::string_view::npos;
    if (auto p = s.find("\n\n"); p != std::string_view::npos) best = p + 2;
    if (auto p = s.find("\n\r\n"); p != std::string_view::npos) best = std::min(best, p + 3);
    if (best == std::string_view::npos) return std::nullopt;
    return best;
  };
  // Only a well-formed status line with status 200 opens the tunnel.
  const std::regex opens(R"(HTTP/\d{1,3}\.\d{1,3} +200( [^\n]*)?\r?\n[\s\S]*)");
  const std::string heads[] = {"HTTP/1.1 200 OK\r\nVia: x\r\n\r\n", "HTTP/1.0 200\n\n",
                               "HTTP/1.1 407 Auth\r\nA: b\r\n\r\n", "HTTP/1.1 200 Connection established\r\n\r\n"};
  const std::string alphabet = "HTP/1.0 2\r\n:x\t";
  int accepted = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string s = heads[rng() % std::size(heads)];
    for (int m = static_cast<int>(rng() % 4); m > 0; --m) {
      std::size_t at = rng() % (s.size() + 1);
      char c = (i % 3) ? alphabet[rng() % alphabet.size()] : static_cast<char>(byte(rng));
      switch (rng() % 3) {
        case 0: s.insert(at, 1, c); break;
        case 1: if (at < s.size()) s.erase(at, 1); break;
        default: if (at < s.size()) s[at] = c;
      }
    }
    auto len = connectResponseHeadLength(s);
    ASSERT_EQ(len, headEnd(s)) << testing::PrintToString(s);
    if (!len) continue;
    std::string_view head = std::string_view(s).substr(0, *len);
    auto st = checkConnectResponse(head);
    if (st) {
      ++accepted;
      EXPECT_TRUE(std::regex_match(std::string(head), opens)) << testing::PrintToString(s);
    } else {
      ++refused;
      EXPECT_FALSE(st.error().text().empty());
      // A well-formed 200 head with well-formed fields is never refused.
      if (head == "HTTP/1.1 200 OK\r\nVia: x\r\n\r\n") ADD_FAILURE() << st.error().text();
    }
  }
  // Both outcomes came up, so both checks above ran.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);

  // SOCKS5 replies near the valid forms: the machine opens the tunnel
  // exactly when the replies follow RFC 1928/1929 as this client reads them
  // (any method but 0xff; with method 2 an authentication reply of status
  // 0; a connect reply of status 0 and a known address type), having taken
  // exactly the reply's length.
  auto socksOpens = [](std::string_view s) -> std::optional<std::size_t> {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.size() < 2 || at(0) != 5 || at(1) == 0xff) return std::nullopt;
    std::size_t i = 2;
    if (at(1) == 2) {
      if (s.size() < i + 2 || at(i + 1) != 0) return std::nullopt;
      i += 2;
    }
    if (s.size() < i + 4 || at(i + 1) != 0) return std::nullopt;
    std::size_t addr = 0;
    switch (at(i + 3)) {
      case 1: addr = 4; break;
      case 4: addr = 16; break;
      case 3:
        if (s.size() < i + 5) return std::nullopt;
        addr = 1 + at(i + 4);
        break;
      default: return std::nullopt;
    }
    i += 4 + addr + 2;
    if (s.size() < i) return std::nullopt;
    return i;
  };
  const unsigned char common[] = {0, 1, 2, 3, 4, 5, 0xff};
  int opened = 0, failed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    for (std::size_t k = rng() % 40; k > 0; --k) {
      s.push_back(static_cast<char>(rng() % 4 ? common[rng() % std::size(common)] : byte(rng)));
    }
    // Often a proper start, so that the later states are reached.
    if (rng() % 2 && s.size() >= 2) s[0] = 5;
    Socks5Handshake hs("p:1", base::UserInfo{"u", "", false}, "relay.example", "443");
    auto step = hs.start();
    ASSERT_TRUE(step);
    std::size_t taken = 0;
    while (step && step->need > 0 && taken + step->need <= s.size()) {
      std::size_t need = step->need;
      step = hs.onReply(std::string_view(s).substr(taken, need));
      taken += need;
    }
    const bool open = step && step->need == 0;
    auto want = socksOpens(s);
    EXPECT_EQ(open, want.has_value()) << testing::PrintToString(s);
    if (open) {
      ++opened;
      EXPECT_EQ(taken, *want);
      EXPECT_FALSE(hs.onReply("x"));
    } else if (!step) {
      ++failed;
      EXPECT_FALSE(hs.onReply(std::string_view(s).substr(0, 0)));  // failed stays failed
    }
  }
  EXPECT_GT(opened, 20);
  EXPECT_GT(failed, 100);
}

}  // namespace
}  // namespace quorvane::net
