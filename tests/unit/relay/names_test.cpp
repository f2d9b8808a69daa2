/*
 * Checks how tunnel names are validated, generated and found in a Host value, and the exact bytes
 * of the relay's own replies. Names from the generator are passed back through the validator, so
 * the two must agree on what a legal name is. Host values are normalized before routing, so the
 * routing table covers both steps together.
 */
#include "relay/names.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "httpwire/head_reader.hpp"
#include "relay/replies.hpp"

namespace quorvane::relay {
namespace {

// Entries are lower case, yet "WWW" is refused below: the comparison disregards the case of the
// asked name, while the message repeats it as it was typed.
const std::vector<std::string> reserved{"www", "admin"};

TEST(CheckName, AcceptsAndLowerCases) {
  // The 63-character name is the longest accepted; the refusal table starts with 64.
  for (auto [asked, want] : std::vector<std::pair<std::string, std::string>>{
           {"demo", "demo"}, {"My-App", "my-app"}, {"a", "a"}, {"0x1", "0x1"}, {std::string(63, 'z'), std::string(63, 'z')}}) {
    auto got = checkName(asked, reserved);
    ASSERT_TRUE(got) << asked << ": " << got.error().text();
    EXPECT_EQ(*got, want);
  }
}

TEST(CheckName, RefusesWithReason) {
  struct Case {
    std::string asked, reason;
  };
  // Control bytes appear escaped in the message, while the UTF-8 letter in "túnel" is kept. The
  // 64-character name is quoted whole, but the one of 10,000 is cut to 80 characters followed by
  // its full size.
  for (const auto& c : std::vector<Case>{
           {std::string(64, 'a'),
            "invalid subdomain \"" + std::string(64, 'a') + "\": must be 1 to 63 characters long"},
           {"my_app", "invalid subdomain \"my_app\": only letters a-z, digits and '-' are allowed"},
           {"a.b", "invalid subdomain \"a.b\": only letters a-z, digits and '-' are allowed"},
           {"túnel", "invalid subdomain \"túnel\": only letters a-z, digits and '-' are allowed"},
           {"-app", "invalid subdomain \"-app\": must not start or end with '-'"},
           {"a\nb\x1b[0m",
            "invalid subdomain \"a\\nb\\x1b[0m\": only letters a-z, digits and '-' are allowed"},
           {"app-", "invalid subdomain \"app-\": must not start or end with '-'"},
           {"WWW", "invalid subdomain \"WWW\": is reserved"},
           {"admin", "invalid subdomain \"admin\": is reserved"},
           // What the network sent is cut short in the refusal and the log.
           {std::string(10000, 'a'), "invalid subdomain \"" + std::string(80, 'a') +
                                         "\"... (10000 bytes): must be 1 to 63 characters long"},
       }) {
    auto got = checkName(c.asked, reserved);
    ASSERT_FALSE(got) << c.asked;
    EXPECT_EQ(got.error().text(), c.reason);
  }
}

TEST(RandomName, EightCharactersOfTheAlphabetAndNotRepeating) {
  std::set<std::string> seen;
  // With 36 characters in 8 places there are about 2.8 trillion names. If draws are uniform, the
  // 19,900 pairs among 200 names give a chance of a repeat near 7 in a billion, so the check for
  // 200 distinct names does not fail by luck.
  for (int i = 0; i < 200; ++i) {
    std::string n = randomName();
    ASSERT_EQ(n.size(), 8U);
    for (char c : n) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << n;
    EXPECT_TRUE(checkName(n, reserved)) << n;
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 200U);
}

TEST(RouteHost, ByDomain) {
  struct Case {
    std::string host;
    Route::Kind kind;
    std::string name;
  };
  // Only one non-empty label directly before ".localhost" names a tunnel. "xlocalhost" lacks the
  // dot and ".localhost" has an empty label, so both go to the relay itself, as do foreign hosts,
  // IP addresses and an empty host; two labels are tooDeep.
  for (const auto& c : std::vector<Case>{
           {"Demo.LocalHost:8080", Route::Kind::tunnel, "demo"},
           {"demo.localhost.", Route::Kind::tunnel, "demo"},
           {"localhost:8080", Route::Kind::relay, ""},
           {"localhost.", Route::Kind::relay, ""},
           {"127.0.0.1:8080", Route::Kind::relay, ""},
           {"[::1]:8080", Route::Kind::relay, ""},
           {"example.com", Route::Kind::relay, ""},
           {"xlocalhost", Route::Kind::relay, ""},
           {".localhost", Route::Kind::relay, ""},
           {"a.b.localhost", Route::Kind::tooDeep, ""},
           {"", Route::Kind::relay, ""},
       }) {
    Route r = routeHost(httpwire::normalizeHost(c.host), "localhost");
    EXPECT_EQ(r.kind, c.kind) << c.host;
    EXPECT_EQ(r.name, c.name) << c.host;
  }
}

TEST(OwnReply, CompleteResponseWithLengthAndClose) {
  // The length counts the newline added to the text: 24 characters plus 1 make 25.
  EXPECT_EQ(ownReply(404, "no tunnel named \"x\" here"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 25\r\n"
            "Connection: close\r\n\r\nno tunnel named \"x\" here\n");
  // The extra header brings its own CRLF and is placed after Connection, just before the blank
  // line that ends the head.
  EXPECT_EQ(ownReply(426, "x", "Sec-WebSocket-Version: 13\r\n"),
            "HTTP/1.1 426 Upgrade Required\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
            "Connection: close\r\nSec-WebSocket-Version: 13\r\n\r\nx\n");
}

}  // namespace
}  // namespace quorvane::relay
