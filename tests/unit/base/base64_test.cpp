/*
 * Checks base64 against fixed strings, base64Decode as its inverse, and malformed text, which must
 * give nullopt rather than a partial result.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quorvane::base {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64(in), want) << in;
}

TEST(Base64, EveryByteValueAndTheHighAlphabet) {
  // Bytes with the top bit set, and the last two alphabet letters.
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf, 0x00, 0x80};
  // The first three bytes regroup into the 6-bit values 62, 63, 62, 63, hence "+/+/".
  EXPECT_EQ(base64(bytes), "+/+/AIA=");
  // The RFC 6455 section 1.3 example key.
  const std::uint8_t nonce[16] = {'t', 'h', 'e', ' ', 's', 'a', 'm', 'p',
                                  'l', 'e', ' ', 'n', 'o', 'n', 'c', 'e'};
  EXPECT_EQ(base64(nonce), "dGhlIHNhbXBsZSBub25jZQ==");
}

TEST(Base64, DecodeUndoesEncodeForEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(base64Decode(base64(bytes)), bytes) << i;
    // 37 is odd, so the low byte takes all 256 values before repeating, well within 300 rounds.
    bytes += static_cast<char>((i * 37) & 0xff);
  }
  EXPECT_EQ(base64Decode("Zm9vYmE="), "fooba");
  // The explicit length keeps the zero fourth byte from ending the string early.
  EXPECT_EQ(base64Decode("+/+/AIA="), std::string("\xfb\xff\xbf\x00\x80", 5));
}

TEST(Base64, DecodeRefusesWhatNoEncoderWrites) {
  // "Zh==" fails only on leftover bits: h is 33 (100001), and its low four bits must be zero.
  for (std::string_view bad : {"Zm9", "Zm9vY", "Zm=v", "Z===", "====", "Zm9v====", "Zh==",
                               "Zm9=", "Zm-v", "Zm9v\n", "Zg==Zg=="}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quorvane::base
