// permessage-deflate (RFC 7692) without context takeover: raw deflate at
// level 1, reset for every message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <zlib.h>

namespace quorvane::ws {

class Deflater {
 public:
  Deflater();
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Starts a new message.
  void reset();
  // Gives all of `in` (once, then empty spans) and collects output into out
  // with a sync flush; returns the bytes produced. The message's output is
  // complete when a call leaves room in out.
  std::size_t compress(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out);

 private:
  z_stream z_{};
};

class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Starts a new message.
  void reset();

  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool end = false;    // the deflate stream ended
    bool error = false;  // corrupt input
  };
  Step inflate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

 private:
  z_stream z_{};
};

// What the sender removed from the end of each message, and a final empty
// block that lets the inflater see the end of the stream.
inline constexpr std::uint8_t deflateTail[] = {0x00, 0x00, 0xff, 0xff, 0x01, 0x00, 0x00, 0xff, 0xff};

}  // namespace quorvane::ws
