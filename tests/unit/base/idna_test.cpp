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

// The two flag sets differ: only the lookup applies the STD3 ASCII rules,
// which refuse "_" in a label.
TEST(Idna, OnlyTheLookupAppliesStd3Rules) {
  const std::string name = std::string("a_b.") + buecher;
  EXPECT_TRUE(idnaToAsciiNonTransitional(name));
  EXPECT_FALSE(idnaLookupNfcStd3NonTransitional(name));
}

}  // namespace
}  // namespace quorvane::base
