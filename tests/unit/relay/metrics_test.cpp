#include "relay/metrics.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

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

// Every refusal text the relay sends has its own label.
TEST(Metrics, RefusalLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"invalid subdomain \"a_b\": only letters a-z, digits and '-' are allowed", "invalid"},
      {"subdomain \"demo\" is in use", "in_use"},
      {"subdomain \"bob\" is not allowed for this token", "not_allowed"},
      {"too many tunnels", "too_many"},
      {"too many tunnels from your address", "too_many_from_address"},
      {"no free name found", "no_free_name"},
      {"authentication required", "auth_required"},
      {"unknown token", "unknown_token"},
      {"the relay is shutting down", "stopping"},
      {"something new", "other"},
  };
  for (const auto& [reason, label] : cases) EXPECT_EQ(refusalLabel(reason), label) << reason;
}

}  // namespace
}  // namespace quorvane::relay
