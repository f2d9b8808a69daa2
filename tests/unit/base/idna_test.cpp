#include "base/idna.hpp"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(Idna, InternationalNamesBecomePunycode) {
  EXPECT_EQ(idnaToAsciiNonTransitional("relay.example").value(), "relay.example");
  EXPECT_EQ(idnaToAsciiNonTransitional("b\xc3\xbc" "cher.example").value(), "xn--bcher-kva.example");
  EXPECT_EQ(idnaToAsciiNonTransitional("::1").value(), "::1");
  EXPECT_FALSE(idnaToAsciiNonTransitional("bad\xff.example"));

  EXPECT_EQ(idnaLookupNfcStd3NonTransitional("b\xc3\xbc" "cher.example").value(), "xn--bcher-kva.example");
  auto bad = idnaLookupNfcStd3NonTransitional("bad\xff.example");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("idna: ")) << bad.error().text();
}

// The two flag sets differ: only the lookup applies the STD3 ASCII rules,
// which refuse "_" in a label.
TEST(Idna, OnlyTheLookupAppliesStd3Rules) {
  EXPECT_TRUE(idnaToAsciiNonTransitional("a_b.b\xc3\xbc" "cher"));
  EXPECT_FALSE(idnaLookupNfcStd3NonTransitional("a_b.b\xc3\xbc" "cher"));
}

}  // namespace
}  // namespace quorvane::base
