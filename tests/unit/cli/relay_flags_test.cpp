/*
 * Checks how the relay's command line becomes a RelayFlags value, which holds an outcome (run,
 * help or error), a config and a message. The tests feed argument lists to the parser and compare
 * the resulting config fields, or the exact message when a list is refused. The last test reads
 * the usage text instead and holds its option names and their order to a fixed list. The tests
 * share no state, so they can run in any order.
 */
#include "cli/relay_flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::cli {
namespace {

// Lets a test pass a braced list directly; empty braces mean no arguments, which leaves the
// defaults in place.
RelayFlags parse(std::vector<std::string> args) { return parseRelayFlags(args); }

TEST(RelayFlags, DefaultsAndValues) {
  auto d = parse({});
  // ASSERT rather than EXPECT: when parsing fails the test stops here instead of reporting a
  // mismatch for each field below.
  ASSERT_EQ(d.outcome, RelayFlags::Outcome::run);
  EXPECT_EQ(d.config.listen, "127.0.0.1:8080");
  EXPECT_EQ(d.config.domain, "localhost");
  EXPECT_EQ(d.config.reserved, std::vector<std::string>{"www"});
  EXPECT_EQ(d.config.takeoverWait, std::chrono::seconds(3));
  EXPECT_EQ(d.config.maxStreams, 1000U);
  EXPECT_EQ(d.config.tokensFile, "");
  EXPECT_TRUE(d.config.forwardedHeaders);
  EXPECT_EQ(d.config.metrics, "");
  EXPECT_FALSE(d.config.metricsPerTunnel);

  // Mixes the accepted spellings: one dash or two, and a value after "=" or in the next argument.
  // The trailing "rest" is not an option and does not make the parse fail.
  auto r = parse({"-listen", ":9000", "--domain=tunnel.example.com", "-reserved", "www, API,,admin",
                  "-takeover-wait=1.5s", "-drain", "1m30s", "-max-streams", "5", "-max-tunnels=7",
                  "-idle-timeout", "500ms", "-tokens", "/etc/quorvane/tokens",
                  "-forwarded-headers=false", "rest"});
  ASSERT_EQ(r.outcome, RelayFlags::Outcome::run) << r.message;
  EXPECT_EQ(r.config.listen, ":9000");
  EXPECT_EQ(r.config.domain, "tunnel.example.com");
  // The list is split at commas, blanks are trimmed, letters lowered and the empty entry dropped,
  // so "www, API,,admin" gives three names.
  EXPECT_EQ(r.config.reserved, (std::vector<std::string>{"www", "api", "admin"}));
  EXPECT_EQ(r.config.takeoverWait, std::chrono::milliseconds(1500));
  EXPECT_EQ(r.config.drain, std::chrono::seconds(90));
  EXPECT_EQ(r.config.maxStreams, 5U);
  EXPECT_EQ(r.config.maxTunnels, 7U);
  EXPECT_EQ(r.config.idleTimeout, std::chrono::milliseconds(500));
  EXPECT_EQ(r.config.tokensFile, "/etc/quorvane/tokens");
  EXPECT_FALSE(r.config.forwardedHeaders);

  // A boolean takes no separate value: the next argument is not its value.
  auto b = parse({"-forwarded-headers=0", "--forwarded-headers", "false"});
  ASSERT_EQ(b.outcome, RelayFlags::Outcome::run) << b.message;
  // The later use of an option wins: "=0" turns it off, then the bare form turns it on. Had
  // "false" been taken as its value, this would be false.
  EXPECT_TRUE(b.config.forwardedHeaders);

  auto l = parse({"-conn-rate", "7", "-max-conns-per-ip=9", "-max-tunnels-per-ip", "2", "-max-buffered",
                  "1048576", "-metrics", "127.0.0.1:9100", "-metrics-per-tunnel"});
  ASSERT_EQ(l.outcome, RelayFlags::Outcome::run) << l.message;
  EXPECT_EQ(l.config.connRate, 7U);
  EXPECT_EQ(l.config.maxConnsPerAddress, 9U);
  EXPECT_EQ(l.config.maxTunnelsPerAddress, 2U);
  EXPECT_EQ(l.config.maxBuffered, 1048576U);
  EXPECT_EQ(l.config.metrics, "127.0.0.1:9100");
  EXPECT_TRUE(l.config.metricsPerTunnel);
  // A boolean takes no separate value: what follows is the first argument.
  auto m = parse({"-metrics-per-tunnel=false", "-metrics-per-tunnel", "x"});
  ASSERT_EQ(m.outcome, RelayFlags::Outcome::run) << m.message;
  EXPECT_TRUE(m.config.metricsPerTunnel);
  EXPECT_EQ(parse({"-metrics-per-tunnel=maybe"}).message,
            "invalid value \"maybe\" for flag -metrics-per-tunnel: parse error");
}

TEST(RelayFlags, TlsOptions) {
  auto d = parse({});
  EXPECT_EQ(d.config.tlsListen, ":443");
  EXPECT_EQ(d.config.tlsCert, "");
  EXPECT_FALSE(d.config.redirectHttp);

  // A boolean takes no separate value: what follows it is the next option.
  auto r = parse({"-tls-cert", "c.pem", "--tls-key=k.pem", "-redirect-http", "-tls-listen", "127.0.0.1:8443"});
  ASSERT_EQ(r.outcome, RelayFlags::Outcome::run) << r.message;
  EXPECT_EQ(r.config.tlsCert, "c.pem");
  EXPECT_EQ(r.config.tlsKey, "k.pem");
  // Had the option swallowed the next argument, "-tls-listen" would be lost and tlsListen would
  // not hold the address checked below.
  EXPECT_TRUE(r.config.redirectHttp);
  EXPECT_EQ(r.config.tlsListen, "127.0.0.1:8443");

  EXPECT_FALSE(parse({"-redirect-http=false"}).config.redirectHttp);
  auto bad = parse({"-redirect-http=maybe"});
  EXPECT_EQ(bad.outcome, RelayFlags::Outcome::error);
  EXPECT_EQ(bad.message, "invalid value \"maybe\" for flag -redirect-http: parse error");
}

TEST(RelayFlags, ProxyProtocolNetworks) {
  EXPECT_TRUE(parse({}).config.proxyProtocolFrom.empty());
  auto r = parse({"-proxy-protocol-from", "10.0.0.0/8, 2001:db8::/32,192.0.2.7"});
  ASSERT_EQ(r.outcome, RelayFlags::Outcome::run) << r.message;
  // text() gives a normal form: no blank after a comma, and a bare IPv4 address written as a
  // network of one address, /32.
  EXPECT_EQ(r.config.proxyProtocolFrom.text(), "10.0.0.0/8,2001:db8::/32,192.0.2.7/32");
  EXPECT_TRUE(r.config.proxyProtocolFrom.contains(asio::ip::make_address("::ffff:10.1.2.3")));
  EXPECT_FALSE(r.config.proxyProtocolFrom.contains(asio::ip::make_address("192.0.2.8")));
  EXPECT_TRUE(parse({"-proxy-protocol-from="}).config.proxyProtocolFrom.empty());
  auto bad = parse({"-proxy-protocol-from", "10.0.0.0/33"});
  EXPECT_EQ(bad.outcome, RelayFlags::Outcome::error);
  EXPECT_EQ(bad.message,
            "invalid value \"10.0.0.0/33\" for flag -proxy-protocol-from: bad network \"10.0.0.0/33\": "
            "the prefix length must be at most 32 for IPv4");
  // Stricter than -reserved, which skips empty entries: here a trailing comma is an error.
  EXPECT_EQ(parse({"-proxy-protocol-from", "10.0.0.0/8,"}).message,
            "invalid value \"10.0.0.0/8,\" for flag -proxy-protocol-from: empty entry in the network list");
}

TEST(RelayFlags, Errors) {
  // One row of the table. args must not be empty, since args[0] labels a failure.
  struct Case {
    std::vector<std::string> args;
    RelayFlags::Outcome outcome;
    std::string message;
  };
  // A duration needs a unit, so "10" fails, and "-1s" is refused for its sign with the same text.
  // A count of "0" is a readable number below the minimum, so it gets its own message, unlike
  // "12x".
  for (const auto& c : std::vector<Case>{
           {{"-h"}, RelayFlags::Outcome::help, ""},
           {{"--help"}, RelayFlags::Outcome::help, ""},
           {{"-port", "1"}, RelayFlags::Outcome::error, "flag provided but not defined: -port"},
           {{"-listen"}, RelayFlags::Outcome::error, "flag needs an argument: -listen"},
           {{"-drain", "10"}, RelayFlags::Outcome::error, "invalid value \"10\" for flag -drain: parse error"},
           {{"-drain", "-1s"}, RelayFlags::Outcome::error, "invalid value \"-1s\" for flag -drain: parse error"},
           {{"-max-streams", "0"}, RelayFlags::Outcome::error,
            "invalid value \"0\" for flag -max-streams: must be at least 1"},
           {{"-max-streams", "12x"}, RelayFlags::Outcome::error,
            "invalid value \"12x\" for flag -max-streams: parse error"},
           {{"---listen"}, RelayFlags::Outcome::error, "bad flag syntax: ---listen"},
           {{"-forwarded-headers=no"},
            RelayFlags::Outcome::error,
            "invalid value \"no\" for flag -forwarded-headers: parse error"},
       }) {
    auto r = parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.message, c.message) << c.args[0];
  }
}

TEST(RelayFlags, UsageListsEveryOptionWithItsDefault) {
  std::string u = relayUsageText("quorvane-relay");
  EXPECT_EQ(u.rfind("Usage of quorvane-relay:\n", 0), 0U);
  // A fragment that ends in a line break right after the name shows that a boolean has no type
  // word, unlike "-listen string". Durations print in the long form, 5m0s rather than 5m.
  for (const char* line : {"  -listen string\n", "(default \"127.0.0.1:8080\")", "  -takeover-wait duration\n",
                           "(default 3s)", "  -max-streams int\n", "(default 1000)", "(default 5m0s)",
                           "(default \"www\")", "  -forwarded-headers\n", "(default true)", "  -tokens string\n",
                           "  -redirect-http\n    \t", "  -tls-cert string\n    \tcertificate", "(default \":443\")"}) {
    EXPECT_NE(u.find(line), std::string::npos) << line;
  }
  EXPECT_LT(u.find("-domain"), u.find("-takeover-wait"));
  // A boolean that is off and a text that is empty show no default.
  EXPECT_EQ(u.find("(default false)"), std::string::npos);
  EXPECT_EQ(u.find("(default \"\")"), std::string::npos);
  // Every option once, in order of name, and nothing else.
  const std::vector<std::string> names{
      "conn-rate",       "domain",        "drain",        "forwarded-headers", "head-timeout",
      "idle-timeout",    "listen",        "max-buffered", "max-conns-per-ip",  "max-head",
      "max-streams",     "max-tunnels",   "max-tunnels-per-ip", "metrics",     "metrics-per-tunnel",
      "proxy-protocol-from", "redirect-http", "reserved", "takeover-wait", "tls-cert", "tls-key",
      "tls-listen",      "tokens"};
  std::vector<std::string> listed;
  // An option line starts with two spaces and a dash, while its description starts with four
  // spaces and a tab, so only names match. Skipping 4 characters (line break, two spaces, dash)
  // lands on the name, which ends at a space, or at the line break for a boolean: "\n  -drain
  // duration" gives "drain".
  for (std::size_t at = u.find("\n  -"); at != std::string::npos; at = u.find("\n  -", at + 1)) {
    std::size_t from = at + 4;
    listed.push_back(u.substr(from, u.find_first_of(" \n", from) - from));
  }
  // Comparing whole vectors catches a missing, extra, repeated or misplaced option, so a new
  // option must also be added to names at its sorted place.
  EXPECT_EQ(listed, names);
}

}  // namespace
}  // namespace quorvane::cli
