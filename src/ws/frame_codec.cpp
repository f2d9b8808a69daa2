/*
 * Converts frame headers between fields and wire bytes, masks payloads and checks close payloads.
 * The writers place a header directly in front of a payload already in its buffer, so both can
 * leave as one contiguous range. Decoding keeps no state: after needMore the caller tries again
 * from the header's first byte with more bytes. Masking keys stay in memory order throughout, so
 * writing, decoding and xoring agree without byte swaps.
 */
#include "ws/frame_codec.hpp"

#include <cstring>

#include "base/text.hpp"

namespace quorvane::ws {

std::size_t putClientHeader(std::uint8_t* payload, bool fin, bool rsv1, int opcode,
                            std::uint64_t length, std::uint32_t maskKey) {
  // Picks the shortest length form. A 300-byte payload needs 2 extra bytes, so size is 2 + 2 + 4 =
  // 8 and the header starts at payload - 8.
  std::size_t lengthBytes = length <= 125 ? 0 : length <= 0xffff ? 2 : 8;
  std::size_t size = 2 + lengthBytes + 4;
  std::uint8_t* p = payload - size;
  p[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | (opcode & 0x0f));
  if (lengthBytes == 0) {
    p[1] = static_cast<std::uint8_t>(0x80 | length);
  } else {
    p[1] = static_cast<std::uint8_t>(0x80 | (lengthBytes == 2 ? 126 : 127));
    for (std::size_t i = 0; i < lengthBytes; ++i) {
      // Network byte order, highest byte first: 300 (0x012c) goes out as 0x01, 0x2c.
      p[2 + i] = static_cast<std::uint8_t>(length >> (8 * (lengthBytes - 1 - i)));
    }
  }
  std::memcpy(p + 2 + lengthBytes, &maskKey, 4);
  return size;
}

std::size_t putServerHeader(std::uint8_t* payload, bool fin, bool rsv1, int opcode,
                            std::uint64_t length) {
  // Same length forms as for a client, but without the key: 300 bytes of payload give a 4-byte
  // header.
  std::size_t lengthBytes = length <= 125 ? 0 : length <= 0xffff ? 2 : 8;
  std::size_t size = 2 + lengthBytes;
  std::uint8_t* p = payload - size;
  p[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | (opcode & 0x0f));
  if (lengthBytes == 0) {
    p[1] = static_cast<std::uint8_t>(length);
  } else {
    p[1] = static_cast<std::uint8_t>(lengthBytes == 2 ? 126 : 127);
    for (std::size_t i = 0; i < lengthBytes; ++i) {
      p[2 + i] = static_cast<std::uint8_t>(length >> (8 * (lengthBytes - 1 - i)));
    }
  }
  return size;
}

void maskBytes(std::uint32_t maskKey, std::span<std::uint8_t> data) {
  maskCopy(maskKey, data.data(), reinterpret_cast<const char*>(data.data()), data.size());
}

void maskCopy(std::uint32_t maskKey, std::uint8_t* dst, const char* src, std::size_t n) {
  // The key is kept in memory order, so byte i of the payload is xored with
  // byte i % 4 of the key as it appears on the wire. Each word is read before
  // it is written, so dst may be src itself.
  std::uint64_t wide = (static_cast<std::uint64_t>(maskKey) << 32) | maskKey;
  std::size_t i = 0;
  // 32 bytes a round in two 16-byte vectors (SSE2 on any x86-64; GCC and
  // Clang lower them to plain words elsewhere); all loads before the stores.
  using Vec = std::uint64_t __attribute__((vector_size(16)));
  const Vec wideKey = {wide, wide};
  // Every block size is a multiple of 4, so each loop starts at key byte 0 again. 45 bytes go as
  // 32 + 8 + 5. memcpy keeps the loads and stores valid at unaligned addresses.
  for (; i + 32 <= n; i += 32) {
    Vec a;
    Vec b;
    std::memcpy(&a, src + i, 16);
    std::memcpy(&b, src + i + 16, 16);
    a ^= wideKey;
    b ^= wideKey;
    std::memcpy(dst + i, &a, 16);
    std::memcpy(dst + i + 16, &b, 16);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= wide;
    std::memcpy(dst + i, &w, 8);
  }
  std::uint8_t key[4];
  std::memcpy(key, &maskKey, 4);
  for (; i < n; ++i) dst[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(src[i]) ^ key[i % 4]);
}

namespace {

void addFault(std::string& faults, std::string_view fault) {
  if (!faults.empty()) faults += ", ";
  faults += fault;
}

}  // namespace

HeaderDecode decodeFrameHeader(std::span<const std::uint8_t> bytes, bool compression,
                               bool readFinal, bool fromClient) {
  HeaderDecode d;
  // The status is still needMore here, its default.
  if (bytes.size() < 2) return d;
  std::uint8_t b0 = bytes[0];
  std::uint8_t b1 = bytes[1];
  FrameHeader& h = d.header;
  h.fin = (b0 & 0x80) != 0;
  h.rsv1 = (b0 & 0x40) != 0;
  h.opcode = b0 & 0x0f;
  int lengthCode = b1 & 0x7f;

  // Faults are collected rather than returned at the first one, so the text names all that these
  // two bytes show.
  if (h.rsv1 && !compression) addFault(d.faults, "RSV1 set");
  if (b0 & 0x20) addFault(d.faults, "RSV2 set");
  if (b0 & 0x10) addFault(d.faults, "RSV3 set");
  switch (h.opcode) {
    case opClose:
    case opPing:
    case opPong:
      // Codes 126 and 127 announce an extended length, which control frames may not have.
      // readFinal is not consulted, since control frames may come between the fragments of a
      // message.
      if (lengthCode > 125) addFault(d.faults, "len > 125 for control");
      if (!h.fin) addFault(d.faults, "FIN not set on control");
      break;
    case opText:
    case opBinary:
      if (!readFinal) addFault(d.faults, "data before FIN");
      break;
    case opContinuation:
      if (readFinal) addFault(d.faults, "continuation after FIN");
      break;
    default:
      addFault(d.faults, "bad opcode " + std::to_string(h.opcode));
  }
  h.masked = (b1 & 0x80) != 0;
  if (h.masked != fromClient) addFault(d.faults, "bad MASK");
  if (!d.faults.empty()) {
    d.status = HeaderStatus::fault;
    return d;
  }

  std::size_t lengthBytes = lengthCode == 126 ? 2 : lengthCode == 127 ? 8 : 0;
  std::size_t keyBytes = h.masked ? 4 : 0;
  // Length code 126 with a key needs 2 + 2 + 4 = 8 bytes before anything further is read.
  if (bytes.size() < 2 + lengthBytes + keyBytes) return d;
  std::uint64_t length = static_cast<std::uint64_t>(lengthCode);
  if (lengthBytes != 0) {
    length = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | bytes[2 + i];
  }
  if (keyBytes != 0) std::memcpy(&h.maskKey, bytes.data() + 2 + lengthBytes, 4);
  h.size = 2 + lengthBytes + keyBytes;
  // Such a length would turn negative in the signed header field, so length stays 0 and only the
  // status tells.
  if (length >> 63) {
    d.status = HeaderStatus::tooLarge;
    return d;
  }
  h.length = static_cast<std::int64_t>(length);
  d.status = HeaderStatus::ok;
  return d;
}

bool isValidReceivedCloseCode(int code) {
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008:
    case 1009: case 1010: case 1011: case 1012: case 1013:
      return true;
    default:
      // 3000 to 4999 are for libraries and applications. 1005, 1006 and 1015 also end up here and
      // are refused: they are reserved for local reporting and never belong in a frame.
      return code >= 3000 && code <= 4999;
  }
}

CloseFrame parseClosePayload(std::span<const std::uint8_t> payload) {
  CloseFrame f;
  // A close frame may be empty; the code then stays 1005, meaning that none was received.
  if (payload.size() < 2) return f;
  // Highest byte first: 0x03, 0xe8 gives 3 * 256 + 232 = 1000.
  f.code = (payload[0] << 8) | payload[1];
  if (!isValidReceivedCloseCode(f.code)) {
    f.fault = "bad close code " + std::to_string(f.code);
    return f;
  }
  f.reason.assign(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2);
  // Code and reason stay filled in beside the fault, so a caller has to test fault before using
  // them.
  if (!base::isValidUtf8(f.reason)) f.fault = "invalid utf8 payload in close frame";
  return f;
}

}  // namespace quorvane::ws
