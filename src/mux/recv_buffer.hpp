// The bytes a stream has received and not yet read: a ring that grows as
// bytes pile up (at most to the stream's window, which bounds them) and holds
// no storage once it is empty (a few freed blocks are kept per thread for
// the next stream). Bytes are copied in once and out once, or written in
// place by the read that brings them and lent to the write that passes them
// on, without a copy of their own.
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
  // doubles it, up to `limit` unless more is needed. `frame` is the payload
  // length of the frame the bytes belong to (0: these bytes alone): the
  // pieces of a large frame grow the storage to `limit` at once.
  void append(std::span<const char> bytes, std::size_t limit, std::size_t frame = 0);
  // Moves up to out.size() bytes out, oldest first; frees the storage once
  // the buffer is empty (and nothing is written in place or lent).
  std::size_t take(std::span<char> out);
  // Drops every byte, and the storage unless a write in place or a loan is
  // pending (it goes when that ends; a pending write's bytes are dropped).
  void clear();

  // Writing in place: room for up to `want` bytes at the end, in one piece
  // (growing as append() does when the buffer is full), for a read that
  // lands straight in it. endWrite() counts the first n bytes as appended.
  // One write at a time; the room stays put while it is pending, whatever
  // else the buffer does. `frame` as for append().
  std::span<char> beginWrite(std::size_t want, std::size_t limit, std::size_t frame = 0);
  void endWrite(std::size_t n);
  bool writing() const { return writing_; }

  // Lending: the oldest bytes, in one piece, for a write straight from the
  // storage; they stay valid (even if the buffer grows meanwhile) until
  // endLoan(), which drops the first n of them. One loan at a time, and no
  // take() while it is pending.
  std::span<const char> lend();
  void endLoan(std::size_t n);
  // How many bytes endLoan(n) would drop.
  std::size_t loanDrop(std::size_t n) const { return dropLoan_ ? 0 : std::min(n, len_); }

 private:
  // To `limit` at once for a large frame (bulk), else doubling.
  void grow(std::size_t need, std::size_t limit, bool bulk);
  // Gives the storage back once it is empty and neither written nor lent.
  void releaseIfIdle();

  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0, head_ = 0, len_ = 0;
  bool writing_ = false, lent_ = false;
  bool dropWrite_ = false, dropLoan_ = false;  // cleared while pending
  // The storage a pending loan points into, once the buffer has grown away
  // from it.
  std::unique_ptr<char[]> lentFrom_;
  std::size_t lentFromCap_ = 0;
};

}  // namespace quorvane::mux
