// The Yamux frame header codec: every 12 bytes decode to a header that
// encodes back to the same bytes, and formats.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mux/frame.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  for (std::size_t off = 0; off + mux::headerSize <= size; off += mux::headerSize) {
    std::span<const char, mux::headerSize> bytes(p + off, mux::headerSize);
    mux::Header h = mux::decodeHeader(bytes);
    mux::HeaderBytes again = mux::encodeHeader(h);
    if (!std::equal(again.begin(), again.end(), bytes.begin())) std::abort();
    if (mux::decodeHeader(again) != h) std::abort();
    if (mux::toString(h).empty()) std::abort();
  }
  return 0;
}
