#include "base/idna.hpp"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

constexpr const char* buecher = "b\u00fccher.example";

TEST(Idna, InternationalNamesBecomePunycode) {
  EXPECT_EQ(idnaToAsciiNonTransitional("relay.example").value(), "relay.example");
  EXPECT_EQ(idnaToAsciiNonTransitional(buecher).value(), "xn--bcher-kva.example");
  EXPECT_EQ(idnaToAsciiNonTransitional("::1").value(), "::1");
  EXPECT_FALSE(idnaToAsciiNonTransitional("bad\xff.example"));

  EXPECT_EQ(idnaLookupNfcStd3NonTransitional(buecher).value(), "xn--bcher-kva.example");
  auto bad = idnaLookupNfcStd3NonTransitional("bad\xff.example");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("idna: ")) << bad.error().text();
}

// The two flag sets differ: under the lookup's STD3 ASCII rules libidn2
// drops the ASCII bytes those rules leave out of a name ("_", " ") where the
// other conversion keeps "_" and refuses " ".
TEST(Idna, TheFlagSetsTreatNonStd3BytesApart) {
  const std::string underscore = std::string("a_b.") + buecher;
  EXPECT_EQ(idnaToAsciiNonTransitional(underscore).value(), "a_b.xn--bcher-kva.example");
  EXPECT_EQ(idnaLookupNfcStd3NonTransitional(underscore).value(), "ab.xn--bcher-kva.example");
  const std::string space = std::string("a ") + buecher;
  EXPECT_FALSE(idnaToAsciiNonTransitional(space));
  EXPECT_TRUE(idnaLookupNfcStd3NonTransitional(space));
}

}  // namespace
}  // namespace quorvane::base
