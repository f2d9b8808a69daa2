#include "net/ip_address.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <system_error>

namespace quorvane::net {

std::optional<asio::ip::address_v4> parseDottedQuad(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes{};
  std::size_t i = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (i != text.size()) return std::nullopt;
  return asio::ip::address_v4(bytes);
}

std::optional<asio::ip::address_v6> parseIpv6(std::string_view text) {
  // The longest text form is eight groups of four digits, or six and a
  // dotted quad: 45 characters.
  if (text.empty() || text.size() > 45) return std::nullopt;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return std::nullopt;
  }
  // A dotted quad at the end is held to the strict form here: the systems'
  // own readers differ on leading zeros in it (Windows takes "01.2.3.4").
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon > dot || !parseDottedQuad(text.substr(colon + 1))) {
      return std::nullopt;
    }
  }
  std::error_code ec;
  auto a = asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

}  // namespace quorvane::net
