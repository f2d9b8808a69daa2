// Base64 (RFC 4648 section 4: the standard alphabet, padded), as the
// WebSocket handshake and a proxy's Basic credentials carry it, and as etcd's
// JSON gateway carries keys and values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::base {

std::string base64(std::span<const std::uint8_t> bytes);
std::string base64(std::string_view bytes);

// The bytes of a padded Base64 text; nullopt when it is not one: a length
// that is not a multiple of 4, a byte outside the alphabet, padding anywhere
// but at the end, or pad bits that are not zero (each byte string has one
// encoding).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace quorvane::base
