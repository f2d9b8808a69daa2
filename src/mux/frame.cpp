/*
 * Packs a header into its 12 bytes and back by shifts, so the result does not depend on the host's
 * byte order or alignment. Nothing is validated: unknown versions and types pass through both
 * ways.
 */
#include "mux/frame.hpp"

namespace quorvane::mux {
namespace {

void putU16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
// For example, 262144 is 0x00040000 and is stored as 00 04 00 00.
void putU32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}
// Goes through unsigned char first: where char is signed, 0xff would otherwise widen to 0xffffffff
// and swamp the other bytes in the OR.
std::uint32_t byteAt(const char* p, int i) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i]));
}
std::uint16_t getU16(const char* p) {
  return static_cast<std::uint16_t>(byteAt(p, 0) << 8 | byteAt(p, 1));
}
std::uint32_t getU32(const char* p) {
  return byteAt(p, 0) << 24 | byteAt(p, 1) << 16 | byteAt(p, 2) << 8 | byteAt(p, 3);
}

}  // namespace

HeaderBytes encodeHeader(const Header& h) {
  HeaderBytes b{};
  b[0] = static_cast<char>(h.version);
  b[1] = static_cast<char>(h.type);
  putU16(b.data() + 2, h.flags);
  putU32(b.data() + 4, h.streamId);
  putU32(b.data() + 8, h.length);
  return b;
}

Header decodeHeader(std::span<const char, headerSize> bytes) {
  const char* p = bytes.data();
  return Header{static_cast<std::uint8_t>(byteAt(p, 0)), static_cast<std::uint8_t>(byteAt(p, 1)),
                getU16(p + 2), getU32(p + 4), getU32(p + 8)};
}

std::string toString(const Header& h) {
  return fmt::format("Vsn:{} Type:{} Flags:{} StreamID:{} Length:{}", h.version, h.type, h.flags,
                     h.streamId, h.length);
}

}  // namespace quorvane::mux
