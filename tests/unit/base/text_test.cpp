#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/http_syntax.hpp"
#include "base/log.hpp"

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

// tchar of RFC 9110 section 5.6.2, for every byte value (bytes above 0x7f
// included, which a signed char must not turn into an index below 0).
TEST(HttpSyntax, TokenCharsAreExactlyTheRfcSet) {
  const std::string_view specials = "!#$%&'*+-.^_`|~";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool want = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                      specials.find(c) != std::string_view::npos;
    EXPECT_EQ(isTokenChar(c), want) << "byte " << b;
  }
}

TEST(FormatDuration, CompactForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},           {1500ns, "1.5µs"},
      {100ms, "100ms"},     {1500ms, "1.5s"},       {2s, "2s"},
      {4s, "4s"},           {8s, "8s"},             {90s, "1m30s"},
      {3600s, "1h0m0s"},    {-2s, "-2s"},           {10s + 1ms, "10.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"túnel", "\"túnel\""},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Quote, CutsNetworkTextWithAMark) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string in;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 3, R"("abc")"},
      {"abcd", 3, R"("abc"... (4 bytes))"},
      {std::string(60000, '\xff'), 80, "\"" + repeat("\\xff", 80) + "\"... (60000 bytes)"},
      {"X: 6.6.6.6\rX-Evil: 1", 12, R"("X: 6.6.6.6\rX"... (20 bytes))"},
      // A character is kept whole or left out.
      {"ab\xc3\xa9z", 3, R"("ab"... (5 bytes))"},
      {"ab\xc3\xa9z", 4, "\"ab\xc3\xa9\"... (5 bytes)"},
      {"ab\xc3", 2, R"("ab"... (3 bytes))"},
      {"\xe6\x1es3br3", 3, R"("\xe6\x1es"... (7 bytes))"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteCut(c.in, c.limit), c.want) << c.in;
  EXPECT_EQ(quoteCut(std::string(80, 'a')), quote(std::string(80, 'a')));
}

TEST(Error, CloseTextsAndWrapping) {
  EXPECT_EQ(Error::wsClose(1006, "unexpected EOF").text(),
            "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(Error::wsClose(1001, "").text(), "websocket: close 1001 (going away)");
  EXPECT_EQ(Error::wsClose(4000, "bye").text(), "websocket: close 4000: bye");
  EXPECT_EQ(Error::wsClose(1004, "").text(), "websocket: close 1004");

  Error w = Error::eof().wrap("falha");
  EXPECT_EQ(w.text(), "falha: EOF");
  EXPECT_TRUE(w.isEof());
  EXPECT_FALSE(Error::eof().wrapPlain("falha").isEof());
  EXPECT_EQ(fmt::format("x {}", Error("boom")), "x boom");
}

TEST(Log, LineLayout) {
  std::string got;
  setLogSink([&](std::string_view line) { got = line; });
  logf("Conectando ao servidor: {}", "ws://h/connect");
  setLogSink({});
  // "YYYY/MM/DD HH:MM:SS " then the message and one newline.
  ASSERT_GT(got.size(), 20u);
  EXPECT_EQ(got.substr(20), "Conectando ao servidor: ws://h/connect\n");
  for (int i : {4, 7}) EXPECT_EQ(got[i], '/');
  for (int i : {13, 16}) EXPECT_EQ(got[i], ':');
  EXPECT_EQ(got[10], ' ');
  EXPECT_EQ(formatLogLine("ends\n").substr(20), "ends\n");
}

TEST(ParseDuration, ReadsWhatFormatDurationWrites) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  for (auto [text, want] : std::vector<std::pair<std::string, nanoseconds>>{
           {"0", nanoseconds{0}}, {"3s", std::chrono::seconds(3)}, {"500ms", milliseconds(500)},
           {"1.5s", milliseconds(1500)}, {"1m30s", std::chrono::seconds(90)}, {"5m0s", std::chrono::minutes(5)},
           {"2h0m0s", std::chrono::hours(2)}, {".5s", milliseconds(500)}}) {
    auto got = parseDuration(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
    if (want.count() != 0) {
      EXPECT_EQ(parseDuration(formatDuration(want)), want) << text;
    }
  }
  for (std::string_view bad : {"", "10", "s", "-1s", "1x", "1s2", "1.s.", "99999999999h"}) {
    EXPECT_FALSE(parseDuration(bad)) << bad;
  }
}

TEST(Utf8, ValidAndInvalidForms) {
  for (std::string_view ok : {"", "abc", "\xc2\x80", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                              "\xf4\x8f\xbf\xbf", "\xef\xbf\xbf"}) {
    EXPECT_TRUE(isValidUtf8(ok)) << ok;
  }
  for (std::string_view bad : {"\x80", "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf", "\xed\xa0\x80",
                               "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xe2\x82", "\xff"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << ::testing::PrintToString(std::string(bad));
  }
}

}  // namespace
}  // namespace quorvane::base
