// A request head being read, as it counts against the relay's buffer cap
// (-max-buffered): the bytes it holds so far (what was read of it, and of
// what came behind it), and the wait for room before each read. The one
// place where the intake's head read meets the meter.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "base/byte_meter.hpp"

namespace quorvane::relay {

class HeadMeter {
 public:
  explicit HeadMeter(base::ByteMeter& meter) : meter_(meter), held_(&meter) {}

  // Before a read: waits while the relay is over its cap, until `timedOut`
  // (the head's deadline passed) at the latest.
  asio::awaitable<void> waitForRoom(const bool& timedOut) {
    while (meter_.over() && !timedOut) co_await meter_.waitRoom(std::chrono::seconds(1));
  }

  // The head holds `bytes` now (its buffer's size, not its capacity: the
  // room a read may fill is not held). Zero when the head is done.
  void hold(std::size_t bytes) { held_.set(bytes); }

 private:
  base::ByteMeter& meter_;
  base::MeteredBytes held_;
};

}  // namespace quorvane::relay
