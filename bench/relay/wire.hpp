// Byte layouts of the two protocols the bench relay speaks: WebSocket frame
// headers (RFC 6455 section 5.2) and Yamux frame headers (12 bytes, big-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvane::bench {

// Yamux.
inline constexpr std::uint32_t yamuxWindow = 256 * 1024;  // initial stream window
inline constexpr std::size_t yamuxHeaderSize = 12;
enum YamuxType : std::uint8_t { typeData = 0, typeWindowUpdate = 1, typePing = 2, typeGoAway = 3 };
enum YamuxFlag : std::uint16_t { flagSyn = 1, flagAck = 2, flagFin = 4, flagRst = 8 };

struct YamuxHeader {
  std::uint8_t version;
  std::uint8_t type;
  std::uint16_t flags;
  std::uint32_t streamId;
  std::uint32_t length;
};

inline void putBe32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}
inline std::uint32_t getBe32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline void putYamuxHeader(char* p, std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                           std::uint32_t length) {
  p[0] = 0;
  p[1] = static_cast<char>(type);
  p[2] = static_cast<char>(flags >> 8);
  p[3] = static_cast<char>(flags);
  putBe32(p + 4, id);
  putBe32(p + 8, length);
}
inline YamuxHeader parseYamuxHeader(const unsigned char* p) {
  return {p[0], p[1], static_cast<std::uint16_t>((p[2] << 8) | p[3]), getBe32(p + 4), getBe32(p + 8)};
}

// WebSocket.
enum WsOpcode : std::uint8_t {
  opContinuation = 0, opText = 1, opBinary = 2, opClose = 8, opPing = 9, opPong = 10
};
inline constexpr std::size_t wsMaxHeaderSize = 14;

inline std::size_t wsHeaderSize(std::uint64_t length, bool masked) {
  std::size_t n = length <= 125 ? 2 : length <= 0xffff ? 4 : 10;
  return masked ? n + 4 : n;
}

// Writes a frame header with the shortest length form; returns its size.
inline std::size_t putWsHeader(char* p, bool fin, std::uint8_t opcode, std::uint64_t length,
                               const unsigned char* maskKey) {
  p[0] = static_cast<char>((fin ? 0x80 : 0) | opcode);
  std::size_t n;
  char maskBit = maskKey ? static_cast<char>(0x80) : 0;
  if (length <= 125) {
    p[1] = static_cast<char>(maskBit | static_cast<char>(length));
    n = 2;
  } else if (length <= 0xffff) {
    p[1] = static_cast<char>(maskBit | 126);
    p[2] = static_cast<char>(length >> 8);
    p[3] = static_cast<char>(length);
    n = 4;
  } else {
    p[1] = static_cast<char>(maskBit | 127);
    for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<char>(length >> (56 - 8 * i));
    n = 10;
  }
  if (maskKey) {
    std::memcpy(p + n, maskKey, 4);
    n += 4;
  }
  return n;
}

// Copies n bytes from src to dst XOR-ing them with the 4-byte masking key,
// starting at key position `phase` (RFC 6455 section 5.3). dst may equal src.
// Works eight bytes at a time.
inline void maskCopy(char* dst, const char* src, std::size_t n, const unsigned char key[4],
                     unsigned phase) {
  unsigned char rot[8];
  for (unsigned i = 0; i < 8; ++i) rot[i] = key[(phase + i) & 3];
  std::uint64_t k64;
  std::memcpy(&k64, rot, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= k64;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ rot[i & 7]);
}

}  // namespace quorvane::bench
