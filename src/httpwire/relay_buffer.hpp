// The 32 KiB buffers that carry bytes between a stream and the local
// application. A buffer is borrowed only while bytes flow and returned when
// the copy waits again, so idle streams hold none. Returned buffers are kept
// in a small per-thread free list for the next borrower.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "base/conn.hpp"

namespace quorvane::httpwire {

class RelayBuffer {
 public:
  static constexpr std::size_t size = 32 * 1024;
  static constexpr std::size_t keptFree = 8;  // free buffers kept for reuse

  RelayBuffer();
  ~RelayBuffer();
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;

  std::span<char> span() { return {data_.get(), size}; }
  char* data() { return data_.get(); }

  // Hands the first n bytes over with the buffer, which goes back to the
  // free list when the holder is done with it. The RelayBuffer is empty then.
  base::OwnedBytes handOver(std::size_t n) &&;

  // Buffers borrowed and not yet returned, on this thread.
  static std::size_t inUse();

 private:
  std::unique_ptr<char[]> data_;
};

}  // namespace quorvane::httpwire
