/*
 * Checks the frame header codec in both directions against one table, where each row pairs a
 * Header with its wire bytes and its printed text. The loop encodes the header, decodes the
 * literal bytes, and prints the header in two ways. Since neither direction is tested only against
 * the other, a mistake mirrored in encoder and decoder still shows.
 */
#include "mux/frame.hpp"

#include <gtest/gtest.h>

namespace quorvane::mux {
namespace {

TEST(FrameHeader, EncodesDecodesAndPrints) {
  struct Case {
    Header h;
    std::string bytes;
    const char* text;
  };
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes: built from a plain literal, a string would end at the first
  // one, which in most rows is byte 0.
  const Case cases[] = {
      {makeHeader(FrameType::windowUpdate, flagAck, 1, 0),
       "\x00\x01\x00\x02\x00\x00\x00\x01\x00\x00\x00\x00"s,
       "Vsn:0 Type:1 Flags:2 StreamID:1 Length:0"},
      {makeHeader(FrameType::data, 0, 3, 5), "\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x05"s,
       "Vsn:0 Type:0 Flags:0 StreamID:3 Length:5"},
      {makeHeader(FrameType::ping, flagAck, 0, 7), "\x00\x02\x00\x02\x00\x00\x00\x00\x00\x00\x00\x07"s,
       "Vsn:0 Type:2 Flags:2 StreamID:0 Length:7"},
      {makeHeader(FrameType::goAway, 0, 0, goAwayProtoErr),
       "\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"s,
       "Vsn:0 Type:3 Flags:0 StreamID:0 Length:1"},
      {makeHeader(FrameType::windowUpdate, flagFin, 9, 0),
       "\x00\x01\x00\x04\x00\x00\x00\x09\x00\x00\x00\x00"s,
       "Vsn:0 Type:1 Flags:4 StreamID:9 Length:0"},
      // Every byte of the big-endian fields in play, high bits set.
      {Header{0, 1, 0x8001, 0xfedcba98, 0x80000001},
       "\x00\x01\x80\x01\xfe\xdc\xba\x98\x80\x00\x00\x01"s,
       "Vsn:0 Type:1 Flags:32769 StreamID:4275878552 Length:2147483649"},
      {Header{0, 0, 0xffff, 0xffffffff, 0xffffffff}, "\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"s,
       "Vsn:0 Type:0 Flags:65535 StreamID:4294967295 Length:4294967295"},
      // Unknown version and type survive decoding so the session can refuse them.
      {Header{1, 4, flagSyn | flagRst, 0x0102, 0x040000},
       "\x01\x04\x00\x09\x00\x00\x01\x02\x00\x04\x00\x00"s,
       "Vsn:1 Type:4 Flags:9 StreamID:258 Length:262144"},
  };
  for (const auto& c : cases) {
    // Must stop the test on a mismatch, because the fixed-extent span below reads headerSize bytes
    // whatever the literal's length.
    ASSERT_EQ(c.bytes.size(), headerSize);
    const HeaderBytes enc = encodeHeader(c.h);
    EXPECT_EQ(std::string(enc.begin(), enc.end()), c.bytes) << c.text;
    EXPECT_EQ(decodeHeader(std::span<const char, headerSize>(c.bytes.data(), headerSize)), c.h)
        << c.text;
    EXPECT_EQ(toString(c.h), c.text);
    EXPECT_EQ(fmt::format("{}", c.h), c.text);
  }
}

}  // namespace
}  // namespace quorvane::mux
