/*
 * Brings a client's address to one form on construction and derives its texts and limit key from
 * that form. Parsed text passes through the same constructor, so an IPv4-mapped address gets the
 * same key whether it came as text or from a socket. A key can be written out without its address,
 * since its flag tells the families apart.
 */
#include "relay/client_address.hpp"

#include <fmt/format.h>

#include "net/ip_address.hpp"
#include "net/net_stream.hpp"

namespace quorvane::relay {

ClientAddress::ClientAddress(const asio::ip::address& a, std::uint16_t port)
    : address_(net::unmapped(a)), port_(port) {
}

std::optional<ClientAddress> ClientAddress::parse(std::string_view text) {
  // The size check leaves "[]" as it is, so no empty text comes out of the brackets.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  // The strict readers: the systems' own differ (Windows takes "1.2.3" and
  // "1.2.3.4:80").
  if (text.find(':') != std::string_view::npos) {
    auto v6 = net::parseIpv6(text);
    if (!v6) return std::nullopt;
    return ClientAddress(asio::ip::address(*v6));
  }
  auto v4 = net::parseDottedQuad(text);
  if (!v4) return std::nullopt;
  return ClientAddress(asio::ip::address(*v4));
}

std::string ClientAddress::text() const { return net::addressText(address_); }

std::string ClientAddress::textWithPort() const {
  if (address_.is_v6()) return fmt::format("[{}]:{}", address_.to_string(), port_);
  return fmt::format("{}:{}", text(), port_);
}

AddressKey ClientAddress::key() const {
  if (address_.is_v4()) return {address_.to_v4().to_uint(), false};
  const auto bytes = address_.to_v6().to_bytes();
  std::uint64_t bits = 0;
  // The first byte ends up highest: 2001:db8:1:2::5 gives 0x20010db800010002, and the last eight
  // bytes are dropped.
  for (std::size_t i = 0; i < 8; ++i) bits = bits << 8 | bytes[i];
  return {bits, true};
}

std::string ClientAddress::keyText() const { return relay::keyText(key()); }

std::string keyText(const AddressKey& key) {
  if (!key.v6) return net::addressText(asio::ip::address_v4(static_cast<std::uint32_t>(key.bits)));
  asio::ip::address_v6::bytes_type bytes{};
  // Undoes the packing in key(): i = 0 shifts by 56 and takes the top byte. The other eight bytes
  // stay zero.
  for (std::size_t i = 0; i < 8; ++i)
    bytes[i] = static_cast<unsigned char>(key.bits >> (56 - 8 * i));
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace quorvane::relay
