#include "net/network_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::net {
namespace {

asio::ip::address ip(const std::string& text) { return asio::ip::make_address(text); }

TEST(NetworkList, ParsesEntriesToTheirNetworks) {
  struct Case {
    std::string list, want;  // want: the parsed list as text()
  };
  for (const auto& c : std::vector<Case>{
           {"10.0.0.0/8", "10.0.0.0/8"},
           {"192.0.2.7", "192.0.2.7/32"},
           {"::1", "::1/128"},
           {" 10.0.0.0/8 ,\t2001:DB8::/32,192.0.2.7 ", "10.0.0.0/8,2001:db8::/32,192.0.2.7/32"},
           {"0.0.0.0/0,::/0", "0.0.0.0/0,::/0"},
           {"198.51.100.0/24,198.51.100.0/24", "198.51.100.0/24,198.51.100.0/24"},
           // An IPv4-mapped entry is the IPv4 network it maps.
           {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
           {"::ffff:192.0.2.7", "192.0.2.7/32"},
           {"::ffff:0:0/96", "0.0.0.0/0"},
           // Shorter than the mapped prefix, it stays IPv6.
           {"::/80", "::/80"},
       }) {
    auto l = NetworkList::parse(c.list);
    ASSERT_TRUE(l) << c.list << ": " << l.error().text();
    EXPECT_EQ(l->text(), c.want) << c.list;
  }
}

TEST(NetworkList, NamesTheBadEntry) {
  struct Case {
    std::string list, error;
  };
  for (const auto& c : std::vector<Case>{
           {"10.0.0.0/8,10.0.0.0/33",
            R"(bad network "10.0.0.0/33": the prefix length must be at most 32 for IPv4)"},
           {"::/129", R"(bad network "::/129": the prefix length must be at most 128 for IPv6)"},
           {"10.1.2.3/8",
            R"(bad network "10.1.2.3/8": bits set past the prefix length (10.0.0.0/8?))"},
           {"2001:db8::1/32",
            R"(bad network "2001:db8::1/32": bits set past the prefix length (2001:db8::/32?))"},
           {"10.0.0.0/", R"(bad network "10.0.0.0/": the prefix length must be a decimal number)"},
           {"10.0.0.0/08",
            R"(bad network "10.0.0.0/08": the prefix length must be a decimal number)"},
           {"10.0.0.0/+8",
            R"(bad network "10.0.0.0/+8": the prefix length must be a decimal number)"},
           {"10.0.0.0/8/8",
            R"(bad network "10.0.0.0/8/8": the prefix length must be a decimal number)"},
           {"::/0128", R"(bad network "::/0128": the prefix length must be a decimal number)"},
           {"010.0.0.0/8", R"(bad network "010.0.0.0/8": not an IPv4 or IPv6 address)"},
           {"10.0.0/8", R"(bad network "10.0.0/8": not an IPv4 or IPv6 address)"},
           {"fe80::1%eth0", R"(bad network "fe80::1%eth0": not an IPv4 or IPv6 address)"},
           {"[::1]", R"(bad network "[::1]": not an IPv4 or IPv6 address)"},
           {"localhost", R"(bad network "localhost": not an IPv4 or IPv6 address)"},
           {"10.0.0.0 /8", R"(bad network "10.0.0.0 /8": not an IPv4 or IPv6 address)"},
           {"10.0.0.0/8,", "empty entry in the network list"},
           {"10.0.0.0/8,,::1", "empty entry in the network list"},
           {"", "empty entry in the network list"},
           {" ", "empty entry in the network list"},
       }) {
    auto l = NetworkList::parse(c.list);
    ASSERT_FALSE(l) << c.list;
    EXPECT_EQ(l.error().text(), c.error);
  }
}

TEST(NetworkList, ContainsByPrefixWithMappedAddressesAsIpv4) {
  auto l = NetworkList::parse("10.0.0.0/8,192.0.2.7,2001:db8:1::/48,172.16.0.0/12");
  ASSERT_TRUE(l);
  struct Case {
    std::string addr;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"10.0.0.0", true},
           {"10.255.255.255", true},
           {"11.0.0.0", false},
           {"9.255.255.255", false},
           {"192.0.2.7", true},
           {"192.0.2.6", false},
           {"192.0.2.8", false},
           {"172.31.255.255", true},
           {"172.32.0.0", false},
           {"2001:db8:1::1", true},
           {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", true},
           {"2001:db8:2::", false},
           // A dual-stack socket's view of an IPv4 peer.
           {"::ffff:10.1.2.3", true},
           {"::ffff:11.1.2.3", false},
           // IPv4-compatible is not IPv4-mapped.
           {"::10.1.2.3", false},
       }) {
    EXPECT_EQ(l->contains(ip(c.addr)), c.want) << c.addr;
  }
  // "::/0" covers every IPv6 address and no IPv4 one.
  auto v6 = NetworkList::parse("::/0");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->contains(ip("2001:db8::1")));
  EXPECT_FALSE(v6->contains(ip("192.0.2.1")));
  EXPECT_FALSE(v6->contains(ip("::ffff:192.0.2.1")));
  auto all4 = NetworkList::parse("0.0.0.0/0");
  ASSERT_TRUE(all4);
  EXPECT_TRUE(all4->contains(ip("::ffff:192.0.2.1")));
  EXPECT_FALSE(all4->contains(ip("::1")));
  EXPECT_FALSE(NetworkList().contains(ip("127.0.0.1")));
}

}  // namespace
}  // namespace quorvane::net
