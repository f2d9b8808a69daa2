#include "base/url.hpp"

#include <gtest/gtest.h>

namespace quorvane::base {

// gtest prints a Url through this in failure messages.
void PrintTo(const Url& u, std::ostream* os) {
  *os << "{scheme=" << u.scheme << " opaque=" << u.opaque << " user="
      << (u.user ? u.user->username + (u.user->hasPassword ? ":" + u.user->password : "")
                 : "<none>")
      << " host=" << u.host << " omitHost=" << u.omitHost << " path=" << u.path
      << " rawPath=" << u.rawPath << " forceQuery=" << u.forceQuery << " rawQuery=" << u.rawQuery
      << " fragment=" << u.fragment << " rawFragment=" << u.rawFragment << "}";
}

namespace {

UserInfo user(std::string name) { return UserInfo{std::move(name), "", false}; }
UserInfo user(std::string name, std::string password) {
  return UserInfo{std::move(name), std::move(password), true};
}

struct UrlCase {
  std::string in;
  std::string err;  // full error text; empty when the text parses
  Url want;
  std::string out;  // toString(), when it differs from `in`
};

// Real-world and malformed references. Every valid one must survive a round
// trip through toString() and parseUrl() unchanged.
// clang-format off
const UrlCase urlCases[] = {
    {"http://www.google.com", "", {.scheme = "http", .host = "www.google.com"}, ""},
    {"http://www.google.com/", "", {.scheme = "http", .host = "www.google.com", .path = "/"}, ""},
    {"http://www.google.com/file%20one%26two", "",
     {.scheme = "http", .host = "www.google.com", .path = "/file one&two", .rawPath = "/file%20one%26two"}, ""},
    {"http://www.google.com/#file%20one%26two", "",
     {.scheme = "http", .host = "www.google.com", .path = "/", .fragment = "file one&two",
      .rawFragment = "file%20one%26two"}, ""},
    {"http://www.google.com/?", "", {.scheme = "http", .host = "www.google.com", .path = "/", .forceQuery = true}, ""},
    {"http://www.google.com/?foo=bar?", "",
     {.scheme = "http", .host = "www.google.com", .path = "/", .rawQuery = "foo=bar?"}, ""},
    {"http://www.google.com/a%20b?q=go+language", "",
     {.scheme = "http", .host = "www.google.com", .path = "/a b", .rawQuery = "q=go+language"}, ""},
    {"HTTP://WWW.Example.COM/", "", {.scheme = "http", .host = "WWW.Example.COM", .path = "/"},
     "http://WWW.Example.COM/"},
    {"https://example.com:443/base/path?z=1&a=2#frag", "",
     {.scheme = "https", .host = "example.com:443", .path = "/base/path", .rawQuery = "z=1&a=2", .fragment = "frag"}, ""},
    {"http://localhost:8080", "", {.scheme = "http", .host = "localhost:8080"}, ""},
    {"ftp://john%20doe@www.google.com/", "",
     {.scheme = "ftp", .user = user("john doe"), .host = "www.google.com", .path = "/"}, ""},
    {"http://user:password@google.com", "",
     {.scheme = "http", .user = user("user", "password"), .host = "google.com"}, ""},
    {"http://user:@google.com", "", {.scheme = "http", .user = user("user", ""), .host = "google.com"}, ""},
    {"http://j@ne:p@ss@google.com", "",
     {.scheme = "http", .user = user("j@ne", "p@ss"), .host = "google.com"}, "http://j%40ne:p%40ss@google.com"},
    {"http://[fe80::1%25en0]:8080/", "", {.scheme = "http", .host = "[fe80::1%en0]:8080", .path = "/"}, ""},
    {"http://[fe80::1%25%65n0]/", "", {.scheme = "http", .host = "[fe80::1%en0]", .path = "/"},
     "http://[fe80::1%25en0]/"},
    {"http://[::1]:8080/x", "", {.scheme = "http", .host = "[::1]:8080", .path = "/x"}, ""},
    {"http://%C3%A9.example/", "", {.scheme = "http", .host = "\xc3\xa9.example", .path = "/"}, ""},
    {"http://x:/", "", {.scheme = "http", .host = "x:", .path = "/"}, ""},
    {"http://x/a%2Fb", "", {.scheme = "http", .host = "x", .path = "/a/b", .rawPath = "/a%2Fb"}, ""},
    {"http://x/a b", "", {.scheme = "http", .host = "x", .path = "/a b"}, "http://x/a%20b"},
    {"http://x/a;b,c:d@e", "", {.scheme = "http", .host = "x", .path = "/a;b,c:d@e"}, ""},
    {"http://x?a=1#", "", {.scheme = "http", .host = "x", .rawQuery = "a=1"}, "http://x?a=1"},
    {"http:/path", "", {.scheme = "http", .omitHost = true, .path = "/path"}, ""},
    {"http:///path", "", {.scheme = "http", .path = "/path"}, ""},
    {"http:", "", {.scheme = "http"}, ""},
    {"mailto:webmaster@golang.org", "", {.scheme = "mailto", .opaque = "webmaster@golang.org"}, ""},
    {"ws://relay.test/connect?subdomain=app", "",
     {.scheme = "ws", .host = "relay.test", .path = "/connect", .rawQuery = "subdomain=app"}, ""},
    {"//foo", "", {.host = "foo"}, ""},
    {"//user@foo/path?a=b", "", {.user = user("user"), .host = "foo", .path = "/path", .rawQuery = "a=b"}, ""},
    {"///threeslashes", "", {.path = "///threeslashes"}, ""},
    {"/foo?query=http://bad", "", {.path = "/foo", .rawQuery = "query=http://bad"}, ""},
    {"a/b/c", "", {.path = "a/b/c"}, ""},
    {"./this:that", "", {.path = "./this:that"}, ""},
    {"*", "", {.path = "*"}, ""},
    {"", "", {}, ""},
    // Malformed.
    {":foo", R"(parse ":foo": missing protocol scheme)", {}, ""},
    {"cache_object:foo/bar", R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)", {}, ""},
    {"http://x y/", R"(parse "http://x y/": invalid character " " in host name)", {}, ""},
    {"http://%41:8080/", R"(parse "http://%41:8080/": invalid URL escape "%41")", {}, ""},
    {"http://x:port/", R"(parse "http://x:port/": invalid port ":port" after host)", {}, ""},
    {"http://x:8a/", R"(parse "http://x:8a/": invalid port ":8a" after host)", {}, ""},
    {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)", {}, ""},
    {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)", {}, ""},
    {"http://[fe80::1%25en%0a]/", R"(parse "http://[fe80::1%25en%0a]/": invalid URL escape "%0a")", {}, ""},
    {"http://us er@x/", R"(parse "http://us er@x/": net/url: invalid userinfo)", {}, ""},
    {"http://u:%zz@x/", R"(parse "http://u:%zz@x/": invalid URL escape "%zz")", {}, ""},
    {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")", {}, ""},
    {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")", {}, ""},
    {"http://x/a#%zz", R"(parse "http://x/a#%zz": invalid URL escape "%zz")", {}, ""},
    {"http://x/a\nb", R"(parse "http://x/a\nb": net/url: invalid control character in URL)", {}, ""},
    {"http://x/a\x7f", R"(parse "http://x/a\x7f": net/url: invalid control character in URL)", {}, ""},
    {"http://x/#a\tb", R"(parse "http://x/#a\tb": net/url: invalid control character in URL)", {}, ""},
};
// clang-format on

TEST(ParseUrl, Table) {
  for (const auto& c : urlCases) {
    SCOPED_TRACE(c.in);
    auto got = parseUrl(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << got->toString();
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
    std::string text = got->toString();
    EXPECT_EQ(text, c.out.empty() ? c.in : c.out);
    auto again = parseUrl(text);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(*again, *got) << text;
  }
}

TEST(ParseUrl, Accessors) {
  struct Case {
    std::string in, hostname, port, requestUri, redacted;
  };
  // clang-format off
  const Case cases[] = {
      {"http://localhost:8080", "localhost", "8080", "/", "http://localhost:8080"},
      {"http://[::1]:9/a%2Fb?x=1", "::1", "9", "/a%2Fb?x=1", "http://[::1]:9/a%2Fb?x=1"},
      {"http://[fe80::1%25en0]/", "fe80::1%en0", "", "/", "http://[fe80::1%25en0]/"},
      {"http://u:secret@x:/p?", "x", "", "/p?", "http://u:xxxxx@x:/p?"},
      {"http://u@x", "x", "", "/", "http://u@x"},
      {"mailto:a@b?s=1", "", "", "a@b?s=1", "mailto:a@b?s=1"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseUrl(c.in);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->requestUri(), c.requestUri);
    EXPECT_EQ(u->redacted(), c.redacted);
  }
}

TEST(ParseRequestUri, Targets) {
  struct Case {
    std::string in, err, path, host, rawQuery;
  };
  // clang-format off
  const Case cases[] = {
      {"*", "", "*", "", ""},
      {"/a%20b#x?q=1#y", "", "/a b#x", "", "q=1#y"},
      {"//not/host", "", "//not/host", "", ""},
      {"http://h:1/p", "", "/p", "h:1", ""},
      {"relative/path", R"(parse "relative/path": invalid URI for request)", "", "", ""},
      {"", R"(parse "": empty url)", "", "", ""},
      {"/a\r\n", R"(parse "/a\r\n": net/url: invalid control character in URL)", "", "", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseRequestUri(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(u.has_value()) << u.error().text();
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->rawQuery, c.rawQuery);
  }
}

TEST(Query, Decode) {
  struct Case {
    std::string in;
    QueryValues want;
    std::string err;  // the first error, if any
  };
  // clang-format off
  const Case cases[] = {
      {"", {}, ""},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, ""},
      {"b=1&flag", {{"b", {"1"}}, {"flag", {""}}}, ""},
      {"&&a=&", {{"a", {""}}}, ""},
      {"=v&a=b=c", {{"", {"v"}}, {"a", {"b=c"}}}, ""},
      {"q=a+b%20c%2B", {{"q", {"a b c+"}}}, ""},
      {"k%C3%A9=%e2%82%ac", {{"k\xc3\xa9", {"\xe2\x82\xac"}}}, ""},
      {"a=1;b=2&c=3", {{"c", {"3"}}}, "invalid semicolon separator in query"},
      {"x=%zz&y=1&z%4=2", {{"y", {"1"}}}, R"(invalid URL escape "%zz")"},
      {"x=%", {}, R"(invalid URL escape "%")"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseQuery(c.in);
    EXPECT_EQ(got.values, c.want);
    EXPECT_EQ(got.firstError ? got.firstError->text() : "", c.err);
  }
}

TEST(Query, Encode) {
  struct Case {
    QueryValues in;
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      {{}, ""},
      {{{"subdomain", {"my app"}}}, "subdomain=my+app"},
      {{{"subdomain", {"a&b"}}}, "subdomain=a%26b"},
      {{{"z", {"1"}}, {"a", {"2"}}, {"subdomain", {"app"}}}, "a=2&subdomain=app&z=1"},
      {{{"b", {"2", "1", ""}}, {"flag", {""}}}, "b=2&b=1&b=&flag="},
      {{{"k", {"-_.~*'()!/?:@=+%"}}}, "k=-_.~%2A%27%28%29%21%2F%3F%3A%40%3D%2B%25"},
      {{{"\xc3\xa9", {"x"}}, {"a", {"y"}}, {"Z", {"w"}}}, "Z=w&a=y&%C3%A9=x"},
      {{{"gone", {}}, {"k y", {"v"}}}, "k+y=v"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(encodeQuery(c.in), c.want);
}

TEST(HostPort, SplitAndJoin) {
  struct Case {
    std::string in, host, port, err;
  };
  // clang-format off
  const Case cases[] = {
      {"localhost:8080", "localhost", "8080", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%en0]:80", "fe80::1%en0", "80", ""},
      {":80", "", "80", ""},
      {"h:", "h", "", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = splitHostPort(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("example.com", "443"), "example.com:443");
}

TEST(Url, RedactTokensHidesOnlyTokenValues) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://relay.example.com/?token=abc", "https://relay.example.com/?token=xxxxx"},
      {"ws://h/connect?subdomain=x&token=s3cr%26t&a=1#f", "ws://h/connect?subdomain=x&token=xxxxx&a=1#f"},
      {"ws://h/connect?token=a&token=b", "ws://h/connect?token=xxxxx&token=xxxxx"},
      {"http://h/?tokens=a&xtoken=b&token", "http://h/?tokens=a&xtoken=b&token"},
      {"http://h/#token=a", "http://h/#token=a"},
      {"http://h/path", "http://h/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactTokens(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvane::base
