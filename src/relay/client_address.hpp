// The address of a public or tunnel client as the relay spells it: the one
// place that decides how the address is written (in X-Forwarded-For and in
// the log) and which key the per-address limits count it under.
//
// An IPv4 client of a dual-stack listener arrives as an IPv4-mapped IPv6
// address (::ffff:a.b.c.d); it is an IPv4 client here, in every spelling.
// An IPv6 client is counted by its /64: one host is usually given a whole
// /64, so counting its addresses one by one would let a single machine pass
// every per-address limit.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::relay {

// What the per-address limits count a client under: an IPv4 address whole,
// or the first 64 bits of an IPv6 one.
struct AddressKey {
  std::uint64_t bits = 0;
  bool v6 = false;
  friend bool operator==(const AddressKey&, const AddressKey&) = default;
};

class ClientAddress {
 public:
  ClientAddress() = default;
  explicit ClientAddress(const asio::ip::address& a, std::uint16_t port = 0);
  explicit ClientAddress(const asio::ip::tcp::endpoint& ep)
      : ClientAddress(ep.address(), ep.port()) {}

  // An address written alone ("203.0.113.7", "2001:db8::1", "[2001:db8::1]"
  // or "::ffff:203.0.113.7"); nothing for any other text.
  static std::optional<ClientAddress> parse(std::string_view text);

  // IPv4 for an IPv4-mapped address.
  const asio::ip::address& address() const { return address_; }
  std::uint16_t port() const { return port_; }

  // The address alone, as X-Forwarded-For carries it and the log names a
  // client: "203.0.113.7", "2001:db8::1" (no brackets).
  std::string text() const;
  // With the port, as the log names a connection: "203.0.113.7:5050",
  // "[2001:db8::1]:5050".
  std::string textWithPort() const;

  AddressKey key() const;
  // What the limits count, as their log lines name it: the address for
  // IPv4, the network for IPv6 ("2001:db8:1:2::/64").
  std::string keyText() const;

 private:
  asio::ip::address address_;
  std::uint16_t port_ = 0;
};

// The text of a key, as ClientAddress::keyText writes it.
std::string keyText(const AddressKey& key);

}  // namespace quorvane::relay
