// Base64 (RFC 4648 section 4: the standard alphabet, padded), as the
// WebSocket handshake and a proxy's Basic credentials carry it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::base {

std::string base64(std::span<const std::uint8_t> bytes);
std::string base64(std::string_view bytes);

}  // namespace quorvane::base
