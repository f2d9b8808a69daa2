#include "net/network_list.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "base/text.hpp"
#include "net/ip_address.hpp"

namespace quorvane::net {
namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// a with every bit past the first `bits` cleared.
asio::ip::address masked(const asio::ip::address& a, unsigned bits) {
  if (a.is_v4()) {
    const std::uint32_t v = a.to_v4().to_uint();
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return asio::ip::address_v4(v & mask);
  }
  auto bytes = a.to_v6().to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned have = bits > i * 8 ? bits - static_cast<unsigned>(i * 8) : 0;
    if (have < 8) bytes[i] = static_cast<unsigned char>(bytes[i] & (0xff00u >> have));
  }
  return asio::ip::address_v6(bytes);
}

base::Result<IpNetwork> parseEntry(std::string_view entry) {
  auto bad = [&](std::string_view why) {
    return base::fail(fmt::format("bad network {}: {}", base::quote(entry), why));
  };
  const auto slash = entry.find('/');
  const std::string_view addrText = entry.substr(0, slash);
  IpNetwork n;
  if (addrText.find(':') != std::string_view::npos) {
    auto v6 = parseIpv6(addrText);
    if (!v6) return bad("not an IPv4 or IPv6 address");
    n.address = *v6;
  } else {
    auto v4 = parseDottedQuad(addrText);
    if (!v4) return bad("not an IPv4 or IPv6 address");
    n.address = *v4;
  }
  const unsigned maxLength = n.address.is_v4() ? 32 : 128;
  n.prefixLength = maxLength;
  if (slash != std::string_view::npos) {
    const std::string_view lengthText = entry.substr(slash + 1);
    unsigned length = 0;
    bool digits = !lengthText.empty() && lengthText.size() <= 3 &&
                  (lengthText.size() == 1 || lengthText.front() != '0');
    for (char c : lengthText) {
      if (c < '0' || c > '9') digits = false;
      if (digits) length = length * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits) return bad("the prefix length must be a decimal number");
    if (length > maxLength) {
      return bad(fmt::format("the prefix length must be at most {} for {}", maxLength,
                             n.address.is_v4() ? "IPv4" : "IPv6"));
    }
    n.prefixLength = length;
  }
  if (n.address.is_v6() && n.address.to_v6().is_v4_mapped() && n.prefixLength >= 96) {
    n.address = unmapped(n.address);
    n.prefixLength -= 96;
  }
  const auto network = masked(n.address, n.prefixLength);
  if (network != n.address) {
    IpNetwork meant{network, n.prefixLength};
    return bad(fmt::format("bits set past the prefix length ({}?)", meant.text()));
  }
  return n;
}

}  // namespace

bool IpNetwork::contains(const asio::ip::address& a) const {
  const auto plain = unmapped(a);
  if (plain.is_v4() != address.is_v4()) return false;
  return masked(plain, prefixLength) == address;
}

std::string IpNetwork::text() const {
  return fmt::format("{}/{}", address.to_string(), prefixLength);
}

base::Result<NetworkList> NetworkList::parse(std::string_view list) {
  NetworkList out;
  for (;;) {
    const auto comma = list.find(',');
    const std::string_view entry = trimBlanks(list.substr(0, comma));
    if (entry.empty()) return base::fail("empty entry in the network list");
    auto n = parseEntry(entry);
    if (!n) return std::unexpected(n.error());
    out.networks_.push_back(*n);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool NetworkList::contains(const asio::ip::address& a) const {
  for (const auto& n : networks_) {
    if (n.contains(a)) return true;
  }
  return false;
}

std::string NetworkList::text() const {
  std::string out;
  for (const auto& n : networks_) {
    if (!out.empty()) out += ',';
    out += n.text();
  }
  return out;
}

}  // namespace quorvane::net
