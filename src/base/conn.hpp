// A bidirectional byte stream driven by coroutines on the one io_context:
// the multiplexer's transport (the WebSocket adapter) and its streams, and any
// in-memory or loopback stand-in used by tests.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace quorvane::base {

// Bytes handed over together with the buffer that holds them: whoever ends
// up with them frees the buffer (gives it back to its pool) once the bytes
// have been passed on.
class OwnedBytes {
 public:
  using Release = void (*)(char*);

  OwnedBytes() = default;
  OwnedBytes(char* data, std::size_t size, Release release)
      : data_(data, release), size_(size) {}

  std::span<const char> span() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char[], Release> data_{nullptr, nullptr};
  std::size_t size_ = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte (for a non-empty buffer) into buf. The normal end
  // of the stream is Error::eof(), recognised by identity.
  virtual asio::awaitable<Result<std::size_t>> read(std::span<char> buf) = 0;

  // Writes all of data, or fails; returns the number of bytes written.
  virtual asio::awaitable<Result<std::size_t>> write(std::span<const char> data) = 0;

  // Writes each piece as one write of its own, in order (for the WebSocket
  // adapter: one binary message each), so that the peer sees the same bytes
  // as from write() called piece by piece; an implementation may hand them to
  // the network together. On failure, failedAt is the index of the piece from
  // which on delivery is not known.
  // While the batch is suspended, the caller may repoint a piece to another
  // buffer holding the same bytes (and free the first one): an implementation
  // reads pieces[i] afresh after every suspension and keeps no pointer into a
  // piece across one. The default writes a copy of each piece in turn.
  virtual asio::awaitable<Status> writeBatch(std::span<const std::span<const char>> pieces,
                                             std::size_t& failedAt) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      std::vector<char> piece(pieces[i].begin(), pieces[i].end());
      auto r = co_await write(piece);
      if (!r) {
        failedAt = i;
        co_return fail(std::move(r.error()));
      }
    }
    co_return Status{};
  }

  // Writes the pieces' bytes in order, as writeBatch does, but lets the
  // implementation cut them into writes as it likes (for the WebSocket
  // adapter: messages that may join the end of one piece to the next). The
  // peer must read them as one byte stream. failedAt and repointing as for
  // writeBatch. The default is writeBatch.
  virtual asio::awaitable<Status> writeJoined(std::span<const std::span<const char>> pieces,
                                              std::size_t& failedAt) {
    co_return co_await writeBatch(pieces, failedAt);
  }

  // Closes this side (for a multiplexed stream: a half-close that sends FIN).
  virtual asio::awaitable<Status> close() = 0;

  // True once nothing written can reach the peer any more (for a multiplexed
  // stream: closed by this end, reset, or closed by force when its session
  // ended). Lets a relay stop waiting for bytes it could not pass on. The
  // default: never.
  virtual bool writeClosed() const { return false; }

  // Registers f to run once, from the stream's own task, if the stream later
  // ends for good by the peer's or the session's doing (for a multiplexed
  // stream: a reset, or a close by force when its session ends); not after
  // this end's own close. A later call replaces f. The default never runs it.
  virtual void whenGone(std::function<void()> f) { (void)f; }

  // Completes once a read would not wait: data is buffered, the stream has
  // ended, or it failed. Lets an idle reader hold no buffer while it waits.
  // The default completes at once.
  virtual asio::awaitable<void> waitReadable() { co_return; }

  // Whether bytes written here now would stay within the buffer budget of
  // whoever holds them on their way (base/byte_meter.hpp), or nothing
  // written can reach the peer any more (writeClosed()); waitRoom()
  // completes once that is so. Lets a copy stop reading its source while
  // its destination's holder is over its share, and end that wait as soon
  // as the destination is gone. The default: room, always.
  virtual bool hasRoom() const { return true; }
  virtual asio::awaitable<void> waitRoom() { co_return; }

  // Reads what is there without waiting: nullopt when a read would wait (or
  // the stream cannot tell), else what read() would have given. Lets a copy
  // loop that finds bytes ready skip a round through the event loop. The
  // default: nullopt.
  virtual std::optional<Result<std::size_t>> readNow(std::span<char>) { return std::nullopt; }

  // A source that keeps what it received in storage of its own may lend it:
  // the oldest buffered bytes, valid until endLoan(n) drops the first n of
  // them (0 when the write that used them failed), so that a copy writes
  // them on without a copy of its own. Empty when nothing is buffered (the
  // default: nothing is ever lent); then read() says why. No other read may
  // run while a loan is pending.
  virtual std::span<const char> lendBuffered() { return {}; }
  virtual asio::awaitable<void> endLoan(std::size_t n) {
    (void)n;
    co_return;
  }
  // endLoan(n) without waiting: true when it is done and nothing else is to
  // be done; false, with nothing done, when endLoan(n) must be awaited (the
  // default).
  virtual bool endLoanNow(std::size_t n) {
    (void)n;
    return false;
  }

  // Writes the bytes as write() does, taking over their buffer. A stream
  // that queues frames may return as soon as the bytes are queued, so a copy
  // can read on while they leave; a failure of their transfer is then
  // reported by a later write or close. The default writes them and frees
  // the buffer.
  virtual asio::awaitable<Result<std::size_t>> writeOwned(OwnedBytes bytes) {
    co_return co_await write(bytes.span());
  }
};

}  // namespace quorvane::base
