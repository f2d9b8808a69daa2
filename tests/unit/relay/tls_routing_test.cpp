#include "relay/tls_routing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::relay {
namespace {

TEST(HttpsLocation, KeepsPathAndQueryAndNamesThePortUnless443) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string target, want;
  };
  for (const auto& c : std::vector<Case>{
           {"demo.example.com", 443, "/", "https://demo.example.com/"},
           {"demo.example.com", 443, "/a/b?x=1&y=%20z#f",
            "https://demo.example.com/a/b?x=1&y=%20z#f"},
           {"demo.localhost", 8443, "/path?q", "https://demo.localhost:8443/path?q"},
           // Absolute form: only its path and query are kept.
           {"demo.localhost", 443, "http://demo.localhost:8080/p?q=1",
            "https://demo.localhost/p?q=1"},
           {"demo.localhost", 443, "http://demo.localhost:8080?q=1", "https://demo.localhost/?q=1"},
           {"demo.localhost", 443, "http://demo.localhost", "https://demo.localhost/"},
           // Asterisk and authority forms have no path.
           {"demo.localhost", 443, "*", "https://demo.localhost/"},
           {"demo.localhost", 8443, "demo.localhost:80", "https://demo.localhost:8443/"},
       }) {
    EXPECT_EQ(httpsLocation(c.host, c.port, c.target), c.want) << c.target;
  }
}

TEST(Misdirected, OnlyWhenTheServerNameNamesAnotherTunnel) {
  struct Case {
    std::string name, serverName;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"alpha", "alpha.example.com", false},
           {"alpha", "ALPHA.Example.COM.", false},  // case and a trailing dot do not matter
           {"alpha", "", false},                    // no SNI: made to an address
           {"alpha", "beta.example.com", true},
           {"alpha", "example.com", true},          // opened for the relay itself
           {"alpha", "a.alpha.example.com", true},  // deeper name
           {"alpha", "alpha.other.org", true},      // not under the domain
           {"alpha", "alphaexample.com", true},
       }) {
    EXPECT_EQ(misdirected(c.name, c.serverName, "example.com"), c.want) << c.serverName;
  }
}

}  // namespace
}  // namespace quorvane::relay
