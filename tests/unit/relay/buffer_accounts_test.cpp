#include "relay/buffer_accounts.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::relay {
namespace {

// Which client addresses share one buffer account.
TEST(AddressAccountKey, OneAccountPerIPv4AddressAndPerIPv6Slash64) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"203.0.113.7", "203.0.113.7", true},
      {"203.0.113.7", "203.0.113.8", false},
      {"203.0.113.7", "::ffff:203.0.113.7", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8::1", "2002:db8::1", false},
      {"0.0.0.1", "::1", false},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(addressAccountKey(asio::ip::make_address(c.a)) ==
                  addressAccountKey(asio::ip::make_address(c.b)),
              c.same);
  }
}

// A head is charged to its address only once it waits for bytes or the
// heads' meter is over; then heads of one address share its account.
TEST(HeadBytes, ChargedOnceItWaitsOrTheMeterIsOver) {
  auto meter = std::make_shared<base::ByteMeter>(100);
  HeadBytes first(*meter, 1);
  first.set(50);
  EXPECT_EQ(meter->bytes(), 0U) << "read whole at once: nobody could look";
  EXPECT_TRUE(first.mayGrow());
  first.charge();
  EXPECT_EQ(meter->bytes(), 50U);
  std::optional<HeadBytes> second(std::in_place, *meter, 1);
  second->set(60);
  second->charge();
  EXPECT_TRUE(meter->over());
  HeadBytes other(*meter, 2);
  EXPECT_TRUE(other.mayGrow()) << "another address holds nothing";
  EXPECT_FALSE(second->mayGrow()) << "address 1 holds 110 of 100";
  EXPECT_FALSE(first.mayGrow());
  EXPECT_EQ(meter->holders(addressAccounts), 1U);
  second.reset();
  EXPECT_EQ(meter->bytes(), 50U);
  EXPECT_TRUE(first.mayGrow());
  first.set(0);
  EXPECT_EQ(meter->bytes(), 0U);
}

}  // namespace
}  // namespace quorvane::relay
