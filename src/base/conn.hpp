// A bidirectional byte stream driven by coroutines on the one io_context:
// the multiplexer's transport (the WebSocket adapter) and its streams, and any
// in-memory or loopback stand-in used by tests.
#pragma once

#include <cstddef>
#include <span>

#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace quorvane::base {

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte (for a non-empty buffer) into buf. The normal end
  // of the stream is Error::eof(), recognised by identity.
  virtual asio::awaitable<Result<std::size_t>> read(std::span<char> buf) = 0;

  // Writes all of data, or fails; returns the number of bytes written.
  virtual asio::awaitable<Result<std::size_t>> write(std::span<const char> data) = 0;

  // Closes this side (for a multiplexed stream: a half-close that sends FIN).
  virtual asio::awaitable<Status> close() = 0;

  // Completes once a read would not wait: data is buffered, the stream has
  // ended, or it failed. Lets an idle reader hold no buffer while it waits.
  // The default completes at once.
  virtual asio::awaitable<void> waitReadable() { co_return; }
};

}  // namespace quorvane::base
