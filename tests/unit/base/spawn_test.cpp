// Detached tasks as the relay and the client start them per request: they
// run at once up to their first wait, outlive the task that started them,
// drop what they throw, and are destroyed, not leaked, when the loop ends
// under them.
#include "base/spawn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Notes its destruction: lives in a task's frame.
struct Mark {
  explicit Mark(std::vector<std::string>& into) : log(into) {}
  ~Mark() { log.push_back("frame gone"); }
  std::vector<std::string>& log;
};

asio::awaitable<void> napThenNote(std::vector<std::string>& log, std::string name) {
  log.push_back(name + " started");
  asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
  co_await t.async_wait(asio::use_awaitable);
  log.push_back(name + " done");
}

asio::awaitable<void> throwAfterWait(std::vector<std::string>& log) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  log.push_back("throwing");
  throw std::runtime_error("dropped");
}

asio::awaitable<void> waitMarked(std::vector<std::string>& log) {
  Mark mark(log);
  asio::steady_timer long_wait(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await long_wait.async_wait(asio::use_awaitable);
  log.push_back("woken");
}

TEST(SpawnDetached, StartsAtOnceOutlivesItsStarterAndDropsWhatItThrows) {
  asio::io_context io;
  std::vector<std::string> log;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        spawnDetached(ex, throwAfterWait(log));
        spawnDetached(ex, napThenNote(log, "a"));
        log.push_back("starter returns");
      },
      asio::detached);
  io.run_for(2s);
  EXPECT_THAT(log, ElementsAre("a started", "starter returns", "throwing", "a done"));
}

TEST(SpawnDetached, ATaskWaitingWhenTheLoopEndsIsDestroyed) {
  std::vector<std::string> log;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          spawnDetached(co_await asio::this_coro::executor, waitMarked(log));
        },
        asio::detached);
    // The task keeps the loop's work while it waits: run() returns only
    // when the time is up.
    const auto start = std::chrono::steady_clock::now();
    io.run_for(50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_TRUE(log.empty());
  }
  EXPECT_THAT(log, ElementsAre("frame gone"));
}

}  // namespace
}  // namespace quorvane::base
