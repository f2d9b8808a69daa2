// The Yamux frame header: 12 bytes, every multi-byte field big-endian.
//
//   0      1      2      4          8          12
//   +------+------+------+----------+----------+
//   | vsn  | type | flags| stream id|  length  |
//   +------+------+------+----------+----------+
//
// Only a Data frame is followed by a payload (length bytes). For a Window
// Update the length is the credit, for a Ping the opaque value and for a Go
// Away the reason code. Pure codec: no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

namespace quorvane::mux {

inline constexpr std::size_t headerSize = 12;
inline constexpr std::uint8_t protoVersion = 0;

enum class FrameType : std::uint8_t {
  data = 0,
  windowUpdate = 1,
  ping = 2,
  goAway = 3,
};

// Flags of a Data or Window Update frame (SYN/ACK also mark Ping request/reply).
inline constexpr std::uint16_t flagSyn = 0x0001;
inline constexpr std::uint16_t flagAck = 0x0002;
inline constexpr std::uint16_t flagFin = 0x0004;
inline constexpr std::uint16_t flagRst = 0x0008;

// Go Away reason codes.
inline constexpr std::uint32_t goAwayNormal = 0;
inline constexpr std::uint32_t goAwayProtoErr = 1;
inline constexpr std::uint32_t goAwayInternalErr = 2;

struct Header {
  std::uint8_t version = protoVersion;
  std::uint8_t type = 0;  // raw byte: values above 3 are kept so the session can refuse them
  std::uint16_t flags = 0;
  std::uint32_t streamId = 0;
  std::uint32_t length = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

using HeaderBytes = std::array<char, headerSize>;

inline Header makeHeader(FrameType type, std::uint16_t flags, std::uint32_t streamId,
                         std::uint32_t length) {
  return Header{protoVersion, static_cast<std::uint8_t>(type), flags, streamId, length};
}

HeaderBytes encodeHeader(const Header& h);
Header decodeHeader(std::span<const char, headerSize> bytes);

// "Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d"
std::string toString(const Header& h);

}  // namespace quorvane::mux

template <>
struct fmt::formatter<quorvane::mux::Header> : fmt::formatter<std::string_view> {
  auto format(const quorvane::mux::Header& h, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quorvane::mux::toString(h), ctx);
  }
};
