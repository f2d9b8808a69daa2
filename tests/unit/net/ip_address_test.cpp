#include "net/ip_address.hpp"

#include <gtest/gtest.h>

namespace quorvane::net {
namespace {

TEST(IpAddress, ReadsOnlyTheStrictForms) {
  for (const char* good : {"0.0.0.0", "255.255.255.255", "10.0.0.1", "192.0.2.199"}) {
    EXPECT_TRUE(parseDottedQuad(good)) << good;
  }
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.", ".1.2.3.4", "1..2.3", "01.2.3.4", "1.2.3.00", "256.1.1.1",
        "1.2.3.1000", "1.2.3.4 ", "+1.2.3.4", "0x1.2.3.4", "1.2.3.-4", "4294967295"}) {
    EXPECT_FALSE(parseDottedQuad(bad)) << bad;
  }
  for (const char* good : {"::", "::1", "2001:DB8::a", "1:2:3:4:5:6:7:8", "::ffff:1.2.3.4",
                           "1::", "0000:0000:0000:0000:0000:0000:0000:0001"}) {
    EXPECT_TRUE(parseIpv6(good)) << good;
  }
  for (const char* bad : {"", ":", ":::", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", "fe80::1%1",
                          "[::1]", "::ffff:01.2.3.4", " ::1", "1.2.3.4", "g::"}) {
    EXPECT_FALSE(parseIpv6(bad)) << bad;
  }
  EXPECT_EQ(unmapped(asio::ip::make_address("::ffff:192.0.2.1")),
            asio::ip::make_address("192.0.2.1"));
  EXPECT_EQ(unmapped(asio::ip::make_address("::1")), asio::ip::make_address("::1"));
  EXPECT_EQ(unmapped(asio::ip::make_address("192.0.2.1")), asio::ip::make_address("192.0.2.1"));
}

}  // namespace
}  // namespace quorvane::net
