/*
 * Lets each waiting coroutine sleep on its own timer, which sub() cancels when the count falls
 * from the cap or above to below it.
 */
#include "base/byte_meter.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvane::base {

void ByteMeter::sub(std::size_t n) {
  const bool wasOver = over();
  bytes_ -= std::min(n, bytes_);
  if (wasOver && !over()) {
    // Cancelling only queues the completions, so no waiter erases itself from the list during this
    // loop.
    for (auto* t : waiting_) t->cancel();
  }
}

asio::awaitable<void> ByteMeter::waitRoom(std::chrono::steady_clock::duration most) {
  if (!over()) co_return;
  ++waits_;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(most);
  auto pos = waiting_.insert(waiting_.end(), &timer);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  waiting_.erase(pos);
}

}  // namespace quorvane::base
