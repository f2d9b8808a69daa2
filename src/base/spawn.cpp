#include "base/spawn.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/version.hpp>
#include <utility>

// The coroutine thread's constructor and launch() (asio/impl/awaitable.hpp)
// are the ones co_spawn uses; they are Asio's internals, checked against
// 1.22 (Debian 12, and the Windows build, which uses the same headers).
#if ASIO_VERSION >= 102200 && ASIO_VERSION < 102300
#define QUORVANE_SPAWN_THREAD 1
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/use_awaitable.hpp>
#endif

namespace quorvane::base {

#if defined(QUORVANE_SPAWN_THREAD)
namespace {

asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor> entry(
    asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    // Dropped, as asio::detached drops it.
  }
}

}  // namespace

void spawnDetached(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::detail::awaitable_handler<asio::any_io_executor>(
      entry(std::move(task)), ex, asio::cancellation_slot(), asio::cancellation_state())
      .launch();
}
#else
void spawnDetached(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), asio::detached);
}
#endif

}  // namespace quorvane::base
