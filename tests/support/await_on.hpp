// Runs one task on a test's io_context until it ends, for at most `limit`
// (the test's bound): its result, or nullopt when it did not end in time
// (the task is then left waiting on io). Other tasks on io run meanwhile.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>

namespace quorvane::test {

template <class T>
std::optional<T> awaitOn(asio::io_context& io, asio::awaitable<T> aw,
                         std::chrono::milliseconds limit) {
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(io, std::move(aw), [out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    *out = std::move(v);
  });
  const auto end = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!*out && std::chrono::steady_clock::now() < end)
    io.run_one_for(std::chrono::milliseconds(5));
  return std::move(*out);
}

}  // namespace quorvane::test
