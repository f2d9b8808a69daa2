#include "relay/buffer_accounts.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvane::relay
