// The bytes a stream has received and not yet read: a ring that grows as
// bytes pile up (at most to the stream's window, which bounds them) and holds
// no storage once it is empty (a few freed blocks are kept per thread for
// the next stream). Bytes are copied in once and out once; a
// reader that lags behind never makes the writer move what is buffered.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace quorvane::mux {

class RecvBuffer {
 public:
  RecvBuffer() = default;
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;
  ~RecvBuffer();

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

  // Appends bytes. Storage comes in powers of two from 4 KiB; growing
  // doubles it, up to `limit` unless more is needed.
  void append(std::span<const char> bytes, std::size_t limit);
  // Moves up to out.size() bytes out, oldest first; frees the storage once
  // the buffer is empty.
  std::size_t take(std::span<char> out);
  // Drops every byte and the storage.
  void clear();

 private:
  void grow(std::size_t need, std::size_t limit);

  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0, head_ = 0, len_ = 0;
};

}  // namespace quorvane::mux
