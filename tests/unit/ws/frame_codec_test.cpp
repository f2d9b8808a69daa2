/*
 * Tests the frame codec on plain byte buffers, without sockets or an event loop. Header decoding
 * is checked on whole input, on truncated input and with payload behind it; header encoding is
 * checked against exact bytes for each length form. Masking is compared with a simple byte-by-byte
 * version, and close payloads are checked for code, reason and fault.
 */
#include "ws/frame_codec.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::ws {
namespace {

// Takes ints so that tables can use values above 127 and expressions such as code >> 8 without
// casts; the low eight bits of each are kept.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

struct HeaderCase {
  std::vector<std::uint8_t> in;
  bool compression;
  // True when no fragmented message is open. A continuation is then a fault, while with false a
  // new data frame is one. Control frames are accepted in both states, as the 0x89 row with false
  // shows.
  bool readFinal;
  HeaderStatus status;
  std::string faults;
  // Length and size are compared only when the status is ok; size counts the header bytes without
  // the payload.
  std::int64_t length;
  std::size_t size;
};

TEST(FrameHeaderDecode, TableWholeAndEveryPrefix) {
  // The low seven bits of the second byte give the length up to 125; 126 announces two more bytes
  // and 127 eight. So 0x7e 0x00 0x7e means 126 with a 4-byte header. A 64-bit length may reach
  // INT64_MAX, and with the top bit set it is too large. Faults add up in a fixed order: 0x08 0xfe
  // is a control frame that is too long, lacks FIN and has the mask bit set.
  const HeaderCase cases[] = {
      {bytes({0x82, 0x00}), false, true, HeaderStatus::ok, "", 0, 2},
      {bytes({0x81, 0x7d}), false, true, HeaderStatus::ok, "", 125, 2},
      {bytes({0x82, 0x7e, 0x00, 0x7e}), false, true, HeaderStatus::ok, "", 126, 4},
      {bytes({0x82, 0x7e, 0xff, 0xff}), false, true, HeaderStatus::ok, "", 65535, 4},
      {bytes({0x02, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}), false, true, HeaderStatus::ok, "", 65536, 10},
      {bytes({0x82, 0x7f, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), false, true,
       HeaderStatus::ok, "", INT64_MAX, 10},
      {bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}), false, true, HeaderStatus::tooLarge, "", 0, 0},
      {bytes({0x80, 0x05}), false, false, HeaderStatus::ok, "", 5, 2},
      {bytes({0x89, 0x04}), false, false, HeaderStatus::ok, "", 4, 2},
      {bytes({0xc2, 0x03}), true, true, HeaderStatus::ok, "", 3, 2},
      {bytes({0xc2, 0x03}), false, true, HeaderStatus::fault, "RSV1 set", 0, 0},
      {bytes({0xa3, 0x00}), false, true, HeaderStatus::fault, "RSV2 set, bad opcode 3", 0, 0},
      {bytes({0x92, 0x00}), false, true, HeaderStatus::fault, "RSV3 set", 0, 0},
      {bytes({0x89, 0x7e}), false, true, HeaderStatus::fault, "len > 125 for control", 0, 0},
      {bytes({0x0a, 0x00}), false, true, HeaderStatus::fault, "FIN not set on control", 0, 0},
      {bytes({0x08, 0xfe}), false, true, HeaderStatus::fault,
       "len > 125 for control, FIN not set on control, bad MASK", 0, 0},
      {bytes({0x82, 0x00}), false, false, HeaderStatus::fault, "data before FIN", 0, 0},
      {bytes({0x00, 0x00}), false, true, HeaderStatus::fault, "continuation after FIN", 0, 0},
      {bytes({0x8b, 0x00}), false, true, HeaderStatus::fault, "bad opcode 11", 0, 0},
      {bytes({0x82, 0x80}), false, true, HeaderStatus::fault, "bad MASK", 0, 0},
      {bytes({0xf3, 0xff}), false, true, HeaderStatus::fault,
       "RSV1 set, RSV2 set, RSV3 set, bad opcode 3, bad MASK", 0, 0},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    // Every proper prefix that lacks the bytes the outcome depends on asks for more.
    std::size_t needed = c.status == HeaderStatus::fault ? 2 : c.in.size();
    for (std::size_t n = 0; n < needed; ++n) {
      EXPECT_EQ(decodeFrameHeader(std::span(c.in).first(n), c.compression, c.readFinal).status,
                HeaderStatus::needMore)
          << "prefix " << n;
    }
    // Whole, and with payload bytes behind it.
    std::vector<std::uint8_t> longer = c.in;
    longer.insert(longer.end(), {0xaa, 0xbb, 0xcc});
    for (const auto& in : {c.in, longer}) {
      HeaderDecode d = decodeFrameHeader(in, c.compression, c.readFinal);
      EXPECT_EQ(d.status, c.status);
      EXPECT_EQ(d.faults, c.faults);
      if (c.status == HeaderStatus::ok) {
        EXPECT_EQ(d.header.length, c.length);
        EXPECT_EQ(d.header.size, c.size);
      }
    }
  }
}

TEST(FrameHeaderEncode, LengthFormsAndBits) {
  struct Case {
    bool fin, rsv1;
    int opcode;
    std::uint64_t length;
    std::vector<std::uint8_t> want;  // without the key
  };
  // The mask bit adds 0x80 to the length byte: 125 becomes 0xfd and 126 becomes 0xfe followed by
  // 0x00 0x7e. 65535 is the last length in the two-byte form, and 65536 takes eight bytes.
  const Case cases[] = {
      {true, false, opBinary, 0, bytes({0x82, 0x80})},
      {true, false, opBinary, 125, bytes({0x82, 0xfd})},
      {false, false, opBinary, 126, bytes({0x02, 0xfe, 0x00, 0x7e})},
      {true, false, opContinuation, 4096, bytes({0x80, 0xfe, 0x10, 0x00})},
      {true, true, opText, 65535, bytes({0xc1, 0xfe, 0xff, 0xff})},
      {true, false, opBinary, 65536, bytes({0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 0})},
      {true, false, opClose, 2, bytes({0x88, 0x82})},
  };
  for (const Case& c : cases) {
    std::uint8_t buf[maxClientHeader + 1] = {};
    const std::uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    std::uint32_t k;
    // Copied byte by byte into the integer, so the key's order in memory is its order on the wire
    // whatever the machine's byte order.
    std::memcpy(&k, key, 4);
    // The pointer marks the end of the header, not its start: the header is laid down in front of
    // it and n tells how far back it begins. A caller needs maxClientHeader bytes of room before
    // that point.
    std::size_t n = putClientHeader(buf + maxClientHeader, c.fin, c.rsv1, c.opcode, c.length, k);
    std::vector<std::uint8_t> got(buf + maxClientHeader - n, buf + maxClientHeader);
    std::vector<std::uint8_t> want = c.want;
    want.insert(want.end(), key, key + 4);
    EXPECT_EQ(got, want) << c.length;
  }
}

TEST(Masking, InPlaceAndCopyingMatchBytewiseDefinitionAtEveryLength) {
  const std::uint8_t key[4] = {0xde, 0xad, 0xbe, 0xef};
  std::uint32_t k;
  std::memcpy(&k, key, 4);
  // Lengths from 0 to 39 fall below, on and just past multiples of 4, 8, 16 and 32, where code
  // that masks several bytes at a time has to switch to a remainder.
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::vector<std::uint8_t> want = data;
    // The reference: byte i is combined with key byte i % 4, counted from the start of the buffer.
    for (std::size_t i = 0; i < n; ++i) want[i] ^= key[i % 4];
    std::vector<std::uint8_t> got = data;
    maskBytes(k, got);
    EXPECT_EQ(got, want) << n;
    // The spare byte catches a copy that writes in whole words past the end. It also keeps the
    // buffer non-empty when n is 0.
    std::vector<std::uint8_t> copied(n + 1, 0x55);  // one byte past the end stays
    maskCopy(k, copied.data(), reinterpret_cast<const char*>(data.data()), n);
    EXPECT_EQ(std::vector<std::uint8_t>(copied.begin(), copied.begin() + n), want) << n;
    EXPECT_EQ(copied[n], 0x55) << n;
  }
}

TEST(ClosePayload, CodesAndReasons) {
  struct Case {
    std::vector<std::uint8_t> in;
    int code;
    std::string reason;
    std::string fault;
  };
  // Fewer than two bytes cannot hold a code, so they yield 1005 without a fault. The reason must
  // be valid UTF-8: 0xc3 0xa9 is, 0xc3 0x28 lacks a continuation byte, and 0xed 0xa0 0x80 encodes
  // a surrogate. Even then the code 1000 is still returned beside the fault.
  std::vector<Case> cases = {
      {{}, 1005, "", ""},
      {bytes({0x03}), 1005, "", ""},
      {bytes({0x03, 0xe8}), 1000, "", ""},
      {bytes({0x03, 0xe8, 'b', 'y', 'e'}), 1000, "bye", ""},
      {bytes({0x03, 0xe8, 0xc3, 0xa9}), 1000, "\xc3\xa9", ""},
      {bytes({0x03, 0xe8, 0xc3, 0x28}), 1000, "", "invalid utf8 payload in close frame"},
      {bytes({0x03, 0xe8, 0xed, 0xa0, 0x80}), 1000, "", "invalid utf8 payload in close frame"},
  };
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 3000, 4999}) {
    cases.push_back({bytes({code >> 8, code & 0xff}), code, "", ""});
  }
  // The neighbours of the accepted ranges, such as 999, 2999 and 5000, and reserved codes. 1005
  // stands for a missing code, so a payload that spells it out is a fault, although an empty
  // payload yields that same number.
  for (int code : {0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2999, 5000, 65535}) {
    cases.push_back({bytes({code >> 8, code & 0xff}), code, "", "bad close code " + std::to_string(code)});
  }
  for (const Case& c : cases) {
    CloseFrame f = parseClosePayload(c.in);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.fault, c.fault) << c.code;
    // With a fault, the reason is left unchecked; callers of this table should read nothing into
    // it.
    if (c.fault.empty()) {
      EXPECT_EQ(f.reason, c.reason);
    }
  }
}

}  // namespace
}  // namespace quorvane::ws
