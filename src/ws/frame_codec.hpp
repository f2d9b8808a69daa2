// The WebSocket frame header (RFC 6455 section 5.2) as either role writes and
// reads it, masking, and the checks on a received close frame. Pure byte
// functions with no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::ws {

inline constexpr int opContinuation = 0;
inline constexpr int opText = 1;
inline constexpr int opBinary = 2;
inline constexpr int opClose = 8;
inline constexpr int opPing = 9;
inline constexpr int opPong = 10;

inline constexpr std::size_t maxControlPayload = 125;
inline constexpr std::size_t maxClientHeader = 14;  // 2 + 8 length bytes + 4 key bytes
inline constexpr std::size_t maxServerHeader = 10;  // no masking key

inline bool isControl(int opcode) { return opcode >= opClose; }
inline bool isData(int opcode) { return opcode == opText || opcode == opBinary; }

// Writes a masked client frame header so that it ends exactly at `payload`,
// which must have maxClientHeader bytes of room in front of it. Returns the
// header's length.
std::size_t putClientHeader(std::uint8_t* payload, bool fin, bool rsv1, int opcode,
                            std::uint64_t length, std::uint32_t maskKey);

// Writes an unmasked server frame header so that it ends exactly at
// `payload`, which must have maxServerHeader bytes of room in front of it.
// Returns the header's length.
std::size_t putServerHeader(std::uint8_t* payload, bool fin, bool rsv1, int opcode,
                            std::uint64_t length);

// Masks (or unmasks) data in place with a key that applies from data[0]
// (RFC 6455 section 5.3). Works a machine word at a time.
void maskBytes(std::uint32_t maskKey, std::span<std::uint8_t> data);

// Copies n bytes from src to dst, masking them on the way: one pass over the
// payload instead of a copy followed by maskBytes. dst is either src itself or
// a range that does not overlap it.
void maskCopy(std::uint32_t maskKey, std::uint8_t* dst, const char* src, std::size_t n);

// A received frame header.
struct FrameHeader {
  bool fin = false;
  bool rsv1 = false;
  int opcode = 0;
  std::int64_t length = 0;
  std::size_t size = 0;      // header bytes, extended length and masking key included
  bool masked = false;
  std::uint32_t maskKey = 0;  // in memory order, as maskBytes takes it
};

enum class HeaderStatus : std::uint8_t {
  ok,
  needMore,      // fewer bytes than the header needs
  fault,         // a protocol error; `faults` holds the joined fault texts
  tooLarge,      // a 64-bit length with its top bit set
};

struct HeaderDecode {
  HeaderStatus status = HeaderStatus::needMore;
  FrameHeader header;
  std::string faults;
};

// Decodes the header of a received frame. `compression` tells whether
// permessage-deflate is on; `readFinal` whether the final fragment of the
// previous data message has been seen; `fromClient` whether the peer is a
// client, whose frames must all be masked (a server's never are; RFC 6455
// section 5.1). Faults of the first two bytes are reported as soon as those
// two bytes are present.
HeaderDecode decodeFrameHeader(std::span<const std::uint8_t> bytes, bool compression,
                               bool readFinal, bool fromClient = false);

// Whether a close code may appear in a received close frame.
bool isValidReceivedCloseCode(int code);

// A received close frame's payload: code and reason, or a fault text.
struct CloseFrame {
  int code = 1005;
  std::string reason;
  std::string fault;  // non-empty on a protocol error
};
CloseFrame parseClosePayload(std::span<const std::uint8_t> payload);

}  // namespace quorvane::ws
