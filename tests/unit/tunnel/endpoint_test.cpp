/*
 * Checks how a server URL and a subdomain become the WebSocket URL the tunnel connects to. A
 * single table holds the inputs and the expected results, and one loop runs deriveEndpoint on each
 * row. A row then takes one of two paths: the error text is compared, or the derived URL and the
 * parsed host are. Rows share no state, so their order does not matter.
 */
#include "tunnel/endpoint.hpp"

#include <gtest/gtest.h>

namespace quorvane::tunnel {
namespace {

TEST(DeriveEndpoint, Table) {
  struct Case {
    // An empty subdomain keeps the query as written, so z=2&b=1&flag stays unchanged. A non-empty
    // one has the query rebuilt: keys sorted, old subdomain values replaced, malformed pairs
    // dropped, so a=%zz&b=1;c&d=2 with app gives d=2&subdomain=app.
    std::string server, subdomain;
    std::string wsURL;  // empty when the server URL does not parse
    std::string host;   // the host shown in the grant line
    // Doubles as the switch between the two paths: empty means the row must succeed.
    std::string err;
  };
  // clang-format off
  const Case cases[] = {
      {"https://relay.test", "app", "wss://relay.test/connect?subdomain=app", "relay.test", ""},
      {"http://relay.test:8080/base/path?z=1&a=2", "app", "ws://relay.test:8080/connect?a=2&subdomain=app&z=1",
       "relay.test:8080", ""},
      {"http://relay.test:8080?subdomain=old", "new", "ws://relay.test:8080/connect?subdomain=new", "relay.test:8080", ""},
      {"http://relay.test:8080?subdomain=old", "", "ws://relay.test:8080/connect?subdomain=old", "relay.test:8080", ""},
      {"http://h?subdomain=a&subdomain=b&x", "c", "ws://h/connect?subdomain=c&x=", "h", ""},
      {"http://h?b=1&flag", "app", "ws://h/connect?b=1&flag=&subdomain=app", "h", ""},
      {"http://h?z=2&b=1&flag", "", "ws://h/connect?z=2&b=1&flag", "h", ""},
      {"http://h", "my app", "ws://h/connect?subdomain=my+app", "h", ""},
      {"http://h", "a&b", "ws://h/connect?subdomain=a%26b", "h", ""},
      {"http://h", "t\xc3\xbanel/1", "ws://h/connect?subdomain=t%C3%BAnel%2F1", "h", ""},
      {"http://h?q=a+b%7E&e=", "x", "ws://h/connect?e=&q=a+b~&subdomain=x", "h", ""},
      {"http://h?a=%zz&b=1;c&d=2", "app", "ws://h/connect?d=2&subdomain=app", "h", ""},
      {"http://h?a=%zz&b=1;c", "", "ws://h/connect?a=%zz&b=1;c", "h", ""},
      {"http://h?", "", "ws://h/connect?", "h", ""},
      {"http://h?", "app", "ws://h/connect?subdomain=app", "h", ""},
      {"HTTP://Relay.Test:80/", "", "ws://Relay.Test:80/connect", "Relay.Test:80", ""},
      {"HTTPS://h/", "", "wss://h/connect", "h", ""},
      {"ws://h:9000/x", "", "ws://h:9000/connect", "h:9000", ""},
      {"wss://h/x?s=1", "", "wss://h/connect?s=1", "h", ""},
      // Only the first "http" is replaced, wherever it stands.
      {"ws://h/x?u=http://a", "", "ws://h/connect?u=ws://a", "h", ""},
      {"https://httpbin.test", "", "wss://httpbin.test/connect", "httpbin.test", ""},
      {"http://[::1]:8080", "", "ws://[::1]:8080/connect", "[::1]:8080", ""},
      {"https://[2001:db8::1]/p", "app", "wss://[2001:db8::1]/connect?subdomain=app", "[2001:db8::1]", ""},
      {"http://[fe80::1%25en0]:80", "", "ws://[fe80::1%25en0]:80/connect", "[fe80::1%en0]:80", ""},
      {"http://h/p#top", "", "ws://h/connect#top", "h", ""},
      {"http://h/p?a=1#x%20y", "app", "ws://h/connect?a=1&subdomain=app#x%20y", "h", ""},
      {"http://h/a%2Fb", "", "ws://h/connect", "h", ""},
      {"https://user:pw@h", "", "wss://user:pw@h/connect", "h", ""},
      {"ftp://h", "", "ftp://h/connect", "h", ""},
      {"localhost:8080", "", "localhost:8080", "", ""},
      {"//h:1", "", "//h:1/connect", "h:1", ""},
      {"http://h y", "app", "", "", R"(parse "http://h y": invalid character " " in host name)"},
      {"http://h:x", "", "", "", R"(parse "http://h:x": invalid port ":x" after host)"},
      {"::", "", "", "", R"(parse "::": missing protocol scheme)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Names the row in a failure message, since every row shares the same assertions.
    SCOPED_TRACE(c.server + " / " + c.subdomain);
    auto got = deriveEndpoint(c.server, c.subdomain);
    if (!c.err.empty()) {
      // A fatal check, because the next line reads the error, which exists only without a value.
      // It ends the whole test, so later rows do not run.
      ASSERT_FALSE(got.has_value()) << got->wsURL;
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->wsURL, c.wsURL);
    // Compared apart from the URL because the two can differ: a zone written %25en0 stays escaped
    // in wsURL but is %en0 here.
    EXPECT_EQ(got->serverU.host, c.host);
  }
}

}  // namespace
}  // namespace quorvane::tunnel
