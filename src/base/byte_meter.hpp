// A count of bytes a process holds in its buffers, against a cap. Layers that
// buffer bytes add them when they take them and subtract them when they let
// them go; tasks that would bring more bytes in wait while the count is at
// or over the cap. The count is allowed past the cap (bytes already promised
// to a peer must still be taken); waiting only stops it from growing further.
//
// One io_context, no locks.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>

namespace quorvane::base {

class ByteMeter {
 public:
  explicit ByteMeter(std::size_t cap) : cap_(cap) {}
  ByteMeter(const ByteMeter&) = delete;
  ByteMeter& operator=(const ByteMeter&) = delete;

  void add(std::size_t n) { bytes_ += n; }
  // Subtracts n (never below zero); wakes the waiters once the count drops
  // under the cap.
  void sub(std::size_t n);

  std::size_t bytes() const { return bytes_; }
  std::size_t cap() const { return cap_; }
  bool over() const { return bytes_ >= cap_; }
  // Times a wait began because the count was over the cap.
  std::uint64_t waits() const { return waits_; }

  // Completes once the count is under the cap, or after `most` at the latest
  // (the caller checks again; a waiter may have other things to notice).
  asio::awaitable<void> waitRoom(std::chrono::steady_clock::duration most);

 private:
  std::size_t cap_;
  std::size_t bytes_ = 0;
  std::uint64_t waits_ = 0;
  std::list<asio::steady_timer*> waiting_;
};

// Bytes held in the meter for as long as this object lives (or until set
// again): for a buffer whose size changes while it is held.
class MeteredBytes {
 public:
  explicit MeteredBytes(ByteMeter* meter) : meter_(meter) {}
  ~MeteredBytes() { set(0); }
  MeteredBytes(const MeteredBytes&) = delete;
  MeteredBytes& operator=(const MeteredBytes&) = delete;

  void set(std::size_t n) {
    if (meter_ == nullptr) return;
    if (n > held_) meter_->add(n - held_);
    if (n < held_) meter_->sub(held_ - n);
    held_ = n;
  }

 private:
  ByteMeter* meter_;
  std::size_t held_ = 0;
};

}  // namespace quorvane::base
