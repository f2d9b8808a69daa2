#include "mux/wakeup.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvane::mux {
namespace {
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

Wakeup::Wakeup(const asio::any_io_executor& ex)
    : timer_(ex, std::chrono::steady_clock::time_point::max()) {}

void Wakeup::notify() {
  pending_ = true;
  timer_.cancel();
}

asio::awaitable<void> Wakeup::wait() {
  while (!pending_) co_await timer_.async_wait(asTuple);
  pending_ = false;
}

}  // namespace quorvane::mux
