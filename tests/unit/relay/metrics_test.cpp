#include "relay/metrics.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "relay/refusal.hpp"

namespace quorvane::relay {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/tests/unit/relay/fixtures/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every series the relay serves, with per-tunnel series, label values that
// need escaping, the totals of ended tunnels added to the live ones, and
// every Yamux event's series, seen or not.
TEST(Metrics, RendersTheExpositionText) {
  Metrics m;
  m.connections = {{"served", 7}, {"404", 1}, {"429", 3}};
  m.refusals = {{"in_use", 2}, {"say \"hi\"\\\n", 1}};
  m.limitHits = {{"rate", 3}};
  (*m.yamuxEvents)[static_cast<std::size_t>(mux::Event::lateFrame)] = 28;
  (*m.yamuxEvents)[static_cast<std::size_t>(mux::Event::unknownStream)] = 1000;
  m.takeovers = 1;
  m.tlsHandshakes = 5;
  m.bytesIn = 100;
  m.bytesOut = 1000;
  Gauges g;
  g.tunnelsOpen = 2;
  g.streamsOpen = 3;
  g.publicOpen = 3;
  g.bytesIn = 5;
  g.bytesOut = 50;
  g.bufferedBytes = 4096;
  g.bufferCap = 134217728;
  g.addressesTracked = 4;
  g.residentBytes = 12345678;
  g.openDescriptors = 17;
  g.tunnels = {{"alpha", 2, 10, 3, 30}, {"beta", 1, 4, 2, 20}};
  EXPECT_EQ(renderMetrics(m, g), fixture("metrics_full.txt"));
}

// Where the system does not tell memory and descriptors, and without
// per-tunnel series: those families are left out, not shown as zero.
TEST(Metrics, LeavesOutWhatIsNotKnown) {
  std::string text = renderMetrics(Metrics{}, Gauges{});
  EXPECT_EQ(text.find("resident_memory"), std::string::npos);
  EXPECT_EQ(text.find("open_fds"), std::string::npos);
  EXPECT_EQ(text.find("tunnel_bytes_total"), std::string::npos);
  EXPECT_NE(text.find("quorvane_relay_tls_handshake_failures_total 0\n"), std::string::npos);
  EXPECT_NE(text.find("quorvane_relay_bytes_total{direction=\"in\"} 0\n"), std::string::npos);
}

// Every refusal the relay sends: its text and its own label.
TEST(Metrics, RefusalLabels) {
  struct Case {
    RefusalReason reason;
    std::string detail, text, label;
  };
  const Case cases[] = {
      {RefusalReason::invalidName,
       "invalid subdomain \"a_b\": only letters a-z, digits and '-' are allowed",
       "invalid subdomain \"a_b\": only letters a-z, digits and '-' are allowed", "invalid"},
      {RefusalReason::inUse, "demo", "subdomain \"demo\" is in use", "in_use"},
      {RefusalReason::notAllowed, "bob", "subdomain \"bob\" is not allowed for this token",
       "not_allowed"},
      {RefusalReason::tooMany, "", "too many tunnels", "too_many"},
      {RefusalReason::tooManyFromAddress, "", "too many tunnels from your address",
       "too_many_from_address"},
      {RefusalReason::noFreeName, "", "no free name found", "no_free_name"},
      {RefusalReason::authRequired, "", "authentication required", "auth_required"},
      {RefusalReason::unknownToken, "", "unknown token", "unknown_token"},
      {RefusalReason::stopping, "", "the relay is shutting down", "stopping"},
      {RefusalReason::clusterUnavailable, "", "the relay cannot reach its cluster",
       "cluster_unavailable"},
  };
  for (const auto& c : cases) {
    Refusal r = Refusal::of(c.reason, c.detail);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.label(), c.label) << c.text;
  }
}

}  // namespace
}  // namespace quorvane::relay
