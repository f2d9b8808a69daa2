/*
 * Checks how the relay chooses between serving a request itself, passing it to a tunnel and
 * answering with an error or a redirect. Each row's raw text is parsed by a HeadReader, and decide
 * then gets the head, the TLS server name and the redirect settings, with the domain fixed to
 * localhost. The rows also fix a precedence: a host that is the relay's own goes to the relay even
 * when the server name differs or redirects are on.
 */
#include "relay/decide.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "httpwire/head_reader.hpp"

namespace quorvane::relay {
namespace {

using Kind = Decision::Kind;

TEST(Decide, RoutesEachHeadAsTheRelayTableSays) {
  struct Case {
    std::string what;
    std::string head;
    // An empty string is not the same as nullopt: it means TLS whose client sent no server name.
    // There is then nothing to contradict the Host, so the request still reaches its tunnel, while
    // a differing name makes it misdirected.
    std::optional<std::string> serverName;  // nullopt: the plain listener
    bool redirect;
    // 0 means no TLS listener, so there is nowhere to redirect to and the tunnel serves the plain
    // request. 443 is the https default and is left out of the address; 8443 is written into it.
    std::uint16_t tlsPort;
    Kind want;
    // Rows that leave this and the next two empty still have them compared, so a relay decision
    // that carried a tunnel name or a reply text would fail.
    std::string name = {};     // for a tunnel
    std::string message = {};  // for the relay's own replies
    std::string extra = {};
  };
  // Sizes in the long rows count the whole text before any cut: "a." (2), 5000 x's and
  // ".localhost" (10) make 5012 bytes, and the quoted 80 are "a." and 78 x's. The target's leading
  // slash counts too, so 7999 p's give the 8000 bytes that still redirect and 8000 p's give 8001,
  // which gets 414.
  const std::vector<Case> cases{
      {"the domain itself", "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n", std::nullopt, false,
       0, Kind::relay},
      {"an IP literal", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", std::nullopt, false, 0,
       Kind::relay},
      {"a host not under the domain", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", std::nullopt,
       false, 0, Kind::relay},
      {"a tunnel, host in any case, port and trailing dot dropped",
       "GET / HTTP/1.1\r\nHost: Demo.LocalHost.:8080\r\n\r\n", std::nullopt, false, 0, Kind::tunnel,
       "demo"},
      {"an absolute-form target outranks Host",
       "GET http://alpha.localhost/x HTTP/1.1\r\nHost: beta.localhost\r\n\r\n", std::nullopt, false,
       0, Kind::tunnel, "alpha"},
      {"too deep", "GET / HTTP/1.1\r\nHost: a.b.localhost\r\n\r\n", std::nullopt, false, 0,
       Kind::notFound, "", "no tunnel named \"a.b.localhost\" here"},
      {"TLS, the server name is the tunnel's", "GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n",
       std::string("demo.localhost"), false, 0, Kind::tunnel, "demo"},
      {"TLS without a server name", "GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n", std::string(),
       false, 0, Kind::tunnel, "demo"},
      {"TLS opened for another tunnel", "GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n",
       std::string("other.localhost"), false, 0, Kind::misdirected, "",
       "this connection was opened for \"other.localhost\", not for \"demo.localhost\""},
      {"TLS opened for the domain, asked for a tunnel",
       "GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n", std::string("localhost"), false, 0,
       Kind::misdirected, "",
       "this connection was opened for \"localhost\", not for \"demo.localhost\""},
      {"TLS for the relay's own host is never misdirected",
       "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n", std::string("demo.localhost"), false, 0,
       Kind::relay},
      {"plain, redirect on, a TLS listener on 443",
       "GET /a?b=1 HTTP/1.1\r\nHost: demo.localhost:8080\r\n\r\n", std::nullopt, true, 443,
       Kind::redirect, "", "this address is served over https: https://demo.localhost/a?b=1",
       "Location: https://demo.localhost/a?b=1\r\n"},
      {"plain, redirect on, another port", "GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n",
       std::nullopt, true, 8443, Kind::redirect, "",
       "this address is served over https: https://demo.localhost:8443/",
       "Location: https://demo.localhost:8443/\r\n"},
      {"plain, redirect on, no TLS listener", "GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n",
       std::nullopt, true, 0, Kind::tunnel, "demo"},
      {"TLS with redirect on is served", "GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n",
       std::string("demo.localhost"), true, 443, Kind::tunnel, "demo"},
      {"redirect leaves the relay's own alone", "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n",
       std::nullopt, true, 443, Kind::relay},
      // What the network wrote is quoted cut to 80 bytes.
      {"too deep, a long host",
       "GET / HTTP/1.1\r\nHost: a." + std::string(5000, 'x') + ".localhost\r\n\r\n", std::nullopt,
       false, 0, Kind::notFound, "",
       "no tunnel named \"a." + std::string(78, 'x') + "\"... (5012 bytes) here"},
      {"TLS opened for another tunnel, long names",
       "GET / HTTP/1.1\r\nHost: " + std::string(3000, 'h') + ".localhost\r\n\r\n",
       std::string(2000, 's') + ".localhost", false, 0, Kind::misdirected, "",
       "this connection was opened for \"" + std::string(80, 's') +
           "\"... (2010 bytes), not for \"" + std::string(80, 'h') + "\"... (3010 bytes)"},
      // A redirect carries the target whole, up to the request-line length
      // RFC 9112 section 3 asks every recipient to take (8000 bytes).
      {"redirect, a target of 8000 bytes",
       "GET /" + std::string(7999, 'p') + " HTTP/1.1\r\nHost: demo.localhost\r\n\r\n", std::nullopt,
       true, 443, Kind::redirect, "",
       "this address is served over https: https://demo.localhost/" + std::string(7999, 'p'),
       "Location: https://demo.localhost/" + std::string(7999, 'p') + "\r\n"},
      {"redirect, a longer target: 414",
       "GET /" + std::string(8000, 'p') + " HTTP/1.1\r\nHost: demo.localhost\r\n\r\n", std::nullopt,
       true, 443, Kind::targetTooLong, "",
       "request target too long to redirect (8001 bytes; at most 8000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    httpwire::HeadReader reader;
    // A head that is not complete after one feed ends the whole test, not just its row, because
    // decide needs a finished head.
    ASSERT_EQ(reader.feed(c.head), httpwire::HeadReader::Status::done);
    std::optional<std::string_view> sni;
    // Set only when the row has a value, so that an empty name stays present and is not taken for
    // the plain listener. The view points into the row's string, which outlives the call.
    if (c.serverName) sni = *c.serverName;
    Decision d = decide(reader.head(), sni, DecideConfig{"localhost", c.redirect, c.tlsPort});
    EXPECT_EQ(d.kind, c.want);
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.message, c.message);
    EXPECT_EQ(d.extraFields, c.extra);
    // The status follows from the kind alone, so the rows do not carry it. It stays 0 for relay
    // and tunnel, where decide supplies no reply of its own.
    const int status = c.want == Kind::notFound        ? 404
                       : c.want == Kind::misdirected   ? 421
                       : c.want == Kind::redirect      ? 308
                       : c.want == Kind::targetTooLong ? 414
                                                       : 0;
    EXPECT_EQ(d.status, status);
  }
}

}  // namespace
}  // namespace quorvane::relay
