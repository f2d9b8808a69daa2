// Wake-ups between the coroutines of one io_context. A steady_timer parked at
// the far future serves as a condition: notify() leaves a notice and cancels
// the parked wait. Single-threaded, so a check followed by a wait never misses
// a notice.
#pragma once

#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace quorvane::mux {

// Holds at most one pending notice; a further notice while one is pending is
// dropped. Any number of tasks may wait; each notice is taken by one of them.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& ex);

  void notify();
  // Waits until a notice is pending and takes it.
  asio::awaitable<void> wait();
  asio::any_io_executor executor() { return timer_.get_executor(); }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace quorvane::mux
