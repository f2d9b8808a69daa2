// Starting a detached task: what asio::co_spawn(ex, task, asio::detached)
// does, for the tasks started per request.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace quorvane::base {

// Runs `task` on ex at once, as far as its first wait, as co_spawn does
// when called from a task on ex's loop, which is the only place to call this
// from; nothing waits for its end, and an exception it lets out is dropped,
// as with asio::detached. A task that waits stays alive through what it waits for (an
// operation, a timer, a Wakeup), each of which keeps the loop's work, so no
// work guard is held for it.
//
// co_spawn's own entry point costs about six times as much: two work
// guards, a dispatch through a coroutine of its own on the way in and a
// handler posted on the way out. Here the task runs as the bottom of a new
// Asio coroutine thread, as co_spawn's entry point does; for Asio versions
// other than the one this was written against, co_spawn itself is used.
void spawnDetached(const asio::any_io_executor& ex, asio::awaitable<void> task);

}  // namespace quorvane::base
