#include "relay/client_address.hpp"

#include <fmt/format.h>

#include "net/net_stream.hpp"

namespace quorvane::relay {

ClientAddress::ClientAddress(const asio::ip::address& a, std::uint16_t port)
    : address_(a), port_(port) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    address_ = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
}

std::optional<ClientAddress> ClientAddress::parse(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  std::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return ClientAddress(a);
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
  for (std::size_t i = 0; i < 8; ++i) bits = bits << 8 | bytes[i];
  return {bits, true};
}

std::string ClientAddress::keyText() const { return relay::keyText(key()); }

std::string keyText(const AddressKey& key) {
  if (!key.v6) return net::addressText(asio::ip::address_v4(static_cast<std::uint32_t>(key.bits)));
  asio::ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < 8; ++i)
    bytes[i] = static_cast<unsigned char>(key.bits >> (56 - 8 * i));
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace quorvane::relay
