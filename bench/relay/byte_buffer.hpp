// A growable byte buffer that never zero-fills and keeps its memory between uses,
// with a read offset so that partly written data can be consumed from the front.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

namespace quorvane::bench {

class ByteBuffer {
 public:
  char* data() { return data_.get() + head_; }
  const char* data() const { return data_.get() + head_; }
  std::size_t size() const { return size_ - head_; }
  bool empty() const { return size_ == head_; }
  std::size_t capacity() const { return cap_; }

  // Makes room for n more bytes at the end and returns where they go; the bytes
  // count as part of the buffer until trimmed with unappend().
  char* append(std::size_t n) {
    if (size_ + n > cap_) makeRoom(n);
    char* p = data_.get() + size_;
    size_ += n;
    return p;
  }
  void append(const void* src, std::size_t n) { std::memcpy(append(n), src, n); }
  void unappend(std::size_t n) { size_ -= n; }

  void consume(std::size_t n) {
    head_ += n;
    if (head_ == size_) head_ = size_ = 0;
  }
  void clear() { head_ = size_ = 0; }
  // Gives the memory back once it has grown past `keep` bytes.
  void release(std::size_t keep) {
    if (empty() && cap_ > keep) {
      data_.reset();
      cap_ = 0;
      clear();
    }
  }

 private:
  void makeRoom(std::size_t n) {
    std::size_t live = size_ - head_;
    if (head_ > 0 && live + n <= cap_) {  // compacting is enough
      std::memmove(data_.get(), data_.get() + head_, live);
    } else {
      std::size_t cap = cap_ ? cap_ : 4096;
      while (cap < live + n) cap *= 2;
      std::unique_ptr<char[]> fresh(new char[cap]);
      if (live) std::memcpy(fresh.get(), data_.get() + head_, live);
      data_ = std::move(fresh);
      cap_ = cap;
    }
    head_ = 0;
    size_ = live;
  }

  std::unique_ptr<char[]> data_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace quorvane::bench
