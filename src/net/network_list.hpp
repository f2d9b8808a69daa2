// A list of IP networks ("10.0.0.0/8,2001:db8::/32,192.0.2.7"), as an
// option names the peers it trusts, and the check whether an address is in
// one of them. Pure.
#pragma once

#include <asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvane::net {

// One IPv4 or IPv6 prefix. Built only by NetworkList::parse, so the bits
// past the prefix length are zero and an IPv4-mapped prefix is IPv4.
struct IpNetwork {
  asio::ip::address address;
  unsigned prefixLength = 0;  // 0-32 for IPv4, 0-128 for IPv6

  // Whether a (an IPv4-mapped IPv6 address counting as IPv4) is inside.
  bool contains(const asio::ip::address& a) const;
  // "10.0.0.0/8", "2001:db8::/32"; a single host keeps its length ("::1/128").
  std::string text() const;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

class NetworkList {
 public:
  NetworkList() = default;

  // Parses a comma-separated list. Each entry is an address with an optional
  // "/length" (decimal, no sign or leading zero; without one it is a single
  // host: /32 or /128), blanks around entries ignored. IPv4 is dotted quad
  // only, IPv6 any text form without zone or brackets
  // (net/ip_address.hpp). An IPv4-mapped IPv6 entry of length 96 or more is
  // taken as the IPv4 network it maps (::ffff:10.0.0.0/104 is 10.0.0.0/8).
  //
  // Errors are one line that quotes the bad entry and says what is wrong
  // with it, for the caller to put after the option's name:
  //   bad network "10.0.0.0/33": the prefix length must be at most 32 for IPv4
  //   bad network "10.1.2.3/8": bits set past the prefix length (10.0.0.0/8?)
  // An empty list or entry ("a,,b", a trailing comma) is an error too:
  // "empty entry in the network list".
  static base::Result<NetworkList> parse(std::string_view list);

  // Whether a is in one of the networks. IPv4 and IPv6 are distinct
  // families: an IPv4 address (or an IPv4-mapped IPv6 one, as a dual-stack
  // socket reports an IPv4 peer) is matched by IPv4 entries only, so "::/0"
  // covers every IPv6 address and no IPv4 one ("0.0.0.0/0,::/0" is all).
  bool contains(const asio::ip::address& a) const;

  bool empty() const { return networks_.empty(); }
  const std::vector<IpNetwork>& networks() const { return networks_; }
  // The entries as text(), comma-separated: for a start-up log line.
  std::string text() const;

 private:
  std::vector<IpNetwork> networks_;
};

}  // namespace quorvane::net
