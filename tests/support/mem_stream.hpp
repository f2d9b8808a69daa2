// An in-memory byte stream for tests, fuzz targets and benchmarks, with a
// switch that makes its n-th operation fail.
//
// A MemStream is one end of a stream. Alone, its incoming bytes are scripted
// with feed() and feedEnd() and what it writes is kept in writes(); made with
// pair(), two ends are connected: what one writes, the other reads. A read
// returns bytes of at most one incoming chunk (one feed() or one write of the
// peer), as the WebSocket adapter returns bytes of one message.
//
// close() is a half-close (the peer reads what is buffered, then the end of
// the stream) or, with CloseMode::full, also ends this end's own reads and
// writes with Error::closed(), as a transport does.
//
// The fail-at-n switch: failAt(n, error) makes the n-th counted operation
// (from 0: every read and write call in order, or writes only) and every
// counted operation after it fail with error, as on a broken connection;
// reads and writes waiting at that moment fail too. ops() counts the
// operations so far, so one run without failures tells how many there are; a
// scenario then runs with n = 0, 1, 2, ... until failed() stays false.
//
// Single-threaded, like the program: every end is used from one io_context.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/conn.hpp"
#include "base/error.hpp"

namespace quorvane::test {

// Wakes every task waiting on it. Each waiter parks a timer of its own on
// its own executor, so no executor is needed up front. A waiter whose wait
// is cancelled (an `||` that another branch won) sees cancelled() true.
class MemSignal {
 public:
  void notify() {
    for (auto* t : waiters_) t->cancel();
  }

  // Returns false when the wait itself was cancelled.
  asio::awaitable<bool> wait() {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    waiters_.push_back(&t);
    struct Leave {
      MemSignal* s;
      asio::steady_timer* t;
      ~Leave() { std::erase(s->waiters_, t); }
    } leave{this, &t};
    asio::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }

 private:
  std::vector<asio::steady_timer*> waiters_;
};

// Bytes one end writes and the other reads.
struct MemDirection {
  std::deque<std::string> chunks;
  std::optional<base::Error> end;  // after the chunks: Error::eof() or a failure
  std::size_t buffered = 0;        // bytes in chunks
  MemSignal readable;
};

enum class CloseMode { half, full };

// Which operations the fail-at-n switch counts.
enum class FailOps { readsAndWrites, writes };

class MemStream : public base::Conn {
 public:
  // One end alone: incoming bytes from feed(), writes kept in writes().
  explicit MemStream(CloseMode mode = CloseMode::half)
      : in_(std::make_shared<MemDirection>()), mode_(mode) {}

  // One end alone whose incoming bytes are these chunks, then `end`.
  explicit MemStream(std::vector<std::string> chunks, base::Error end = base::Error::eof(),
                     CloseMode mode = CloseMode::half)
      : MemStream(mode) {
    for (auto& c : chunks) feed(std::move(c));
    feedEnd(std::move(end));
  }

  // Two connected ends.
  static std::pair<std::shared_ptr<MemStream>, std::shared_ptr<MemStream>> pair(
      CloseMode mode = CloseMode::half) {
    auto a = std::make_shared<MemStream>(mode);
    auto b = std::make_shared<MemStream>(mode);
    a->out_ = b->in_;
    b->out_ = a->in_;
    return {a, b};
  }

  // ---- scripting the incoming side

  void feed(std::string chunk) {
    if (chunk.empty()) return;
    in_->buffered += chunk.size();
    in_->chunks.push_back(std::move(chunk));
    in_->readable.notify();
  }
  // After the chunks fed so far and later: end-of-stream, or a failure.
  void feedEnd(base::Error e = base::Error::eof()) {
    in_->end = std::move(e);
    in_->readable.notify();
  }

  // ---- faults

  void failAt(std::size_t n, base::Error e = base::Error("mem stream: injected failure"),
              FailOps which = FailOps::readsAndWrites) {
    failAt_ = n;
    failError_ = std::move(e);
    failOps_ = which;
    counted_ = 0;
    fired_ = false;
  }
  // A write that would take the bytes written past `bytes` fails, and so
  // does every later write.
  void failWritesPast(std::size_t bytes, base::Error e = base::Error("write: broken pipe")) {
    writeLimit_ = bytes;
    writeLimitError_ = std::move(e);
  }
  // While on, writes wait (until turned off or the stream is closed).
  void blockWrites(bool on) {
    blocked_ = on;
    writeWake_.notify();
  }
  // Closed by force, as a multiplexed stream by a reset or with its session:
  // reads give what is buffered, then end-of-stream; writes fail; the
  // whenGone hook runs.
  void reset() {
    reset_ = true;
    in_->readable.notify();
    writeWake_.notify();
    if (auto f = std::move(onGone_)) f();
  }
  // Writes are counted but neither kept nor passed on (benchmarks).
  void discardWrites() { discard_ = true; }

  // Each piece is kept as a write of its own, as write() would; the call is
  // counted as one gathered write.
  asio::awaitable<base::Status> writeBatch(std::span<const std::span<const char>> pieces,
                                           std::size_t& failedAt) override {
    ++batchCount_;
    co_return co_await base::Conn::writeBatch(pieces, failedAt);
  }

  // ---- what happened

  std::size_t ops() const { return ops_; }
  bool failed() const { return fired_; }
  const std::vector<std::string>& writes() const { return writes_; }
  std::string written() const {
    std::string out;
    for (const auto& w : writes_) out += w;
    return out;
  }
  std::size_t writeCount() const { return writeCount_; }
  // Calls of writeBatch: how many gathered writes the writer made.
  std::size_t batchCount() const { return batchCount_; }
  std::size_t bytesWritten() const { return bytesWritten_; }
  std::size_t bytesRead() const { return bytesRead_; }
  // Incoming bytes not read yet.
  std::size_t pending() const { return in_->buffered; }
  std::string unread() const {
    std::string out;
    for (const auto& c : in_->chunks) out += c;
    return out;
  }
  int closes() const { return closes_; }
  bool isClosed() const { return closes_ > 0; }

  // Runs at every close(), before it takes effect.
  std::function<void()> onClose;

  // readNow() answers as read() would when read() would not wait (the end
  // and failures included), instead of never; not counted by failAt.
  bool answersReadNow = false;
  // Once the chunks are read, the next read (or readNow) fails with this,
  // once; then the reads go on to the end (a reset socket reports the reset
  // once, then the end).
  std::optional<base::Error> nextReadFails;

  // ---- base::Conn

  asio::awaitable<base::Result<std::size_t>> read(std::span<char> buf) override {
    ++ops_;
    if (auto e = injected(false)) co_return base::fail(*e);
    for (;;) {
      if (auto r = readAtHand(buf)) co_return std::move(*r);
      const bool woken = co_await in_->readable.wait();
      if (!woken) co_return base::fail(base::Error("mem stream: read cancelled"));
    }
  }

  std::optional<base::Result<std::size_t>> readNow(std::span<char> buf) override {
    if (!answersReadNow || buf.empty()) return std::nullopt;
    return readAtHand(buf);
  }

  asio::awaitable<base::Result<std::size_t>> write(std::span<const char> data) override {
    ++ops_;
    if (auto e = injected(true)) co_return base::fail(*e);
    while (blocked_ && !closedFully() && !reset_ && !brokenFor(true)) {
      const bool woken = co_await writeWake_.wait();
      if (!woken) co_return base::fail(base::Error("mem stream: write cancelled"));
    }
    if (brokenFor(true)) co_return base::fail(failError_);
    if (closedFully()) co_return base::fail(base::Error::closed());
    if (reset_ || outEnded_) co_return base::fail(base::Error("stream closed"));
    if (writeLimit_ && bytesWritten_ + data.size() > *writeLimit_)
      co_return base::fail(writeLimitError_);
    ++writeCount_;
    bytesWritten_ += data.size();
    if (discard_ || data.empty()) co_return data.size();
    writes_.emplace_back(data.begin(), data.end());
    if (auto out = out_.lock()) {
      out->buffered += data.size();
      out->chunks.emplace_back(data.begin(), data.end());
      out->readable.notify();
    }
    co_return data.size();
  }

  asio::awaitable<base::Status> close() override {
    ++closes_;
    if (onClose) onClose();
    if (!outEnded_) {
      outEnded_ = true;
      if (auto out = out_.lock(); out && !out->end) {
        out->end = base::Error::eof();
        out->readable.notify();
      }
    }
    if (mode_ == CloseMode::full) {
      in_->readable.notify();
      writeWake_.notify();
    }
    co_return base::Status{};
  }

  bool writeClosed() const override { return reset_ || outEnded_ || brokenFor(true); }

  void whenGone(std::function<void()> f) override { onGone_ = std::move(f); }

  asio::awaitable<void> waitReadable() override {
    for (;;) {
      if (readFailure() || reset_ || !in_->chunks.empty() || in_->end) co_return;
      const bool woken = co_await in_->readable.wait();
      if (!woken) co_return;
    }
  }

 private:
  // What a read gives without waiting: a failure, bytes of the first chunk,
  // the end; nullopt when it would wait.
  std::optional<base::Result<std::size_t>> readAtHand(std::span<char> buf) {
    if (readFailure()) return base::fail(*readFailure());
    if (!in_->chunks.empty()) {
      std::string& c = in_->chunks.front();
      const std::size_t n = std::min(buf.size(), c.size());
      std::copy_n(c.data(), n, buf.data());
      c.erase(0, n);
      if (c.empty()) in_->chunks.pop_front();
      in_->buffered -= n;
      bytesRead_ += n;
      return n;
    }
    if (nextReadFails) return base::fail(*std::exchange(nextReadFails, std::nullopt));
    if (reset_) return base::fail(base::Error::eof());
    if (in_->end) return base::fail(*in_->end);
    return std::nullopt;
  }

  bool closedFully() const { return mode_ == CloseMode::full && closes_ > 0; }
  bool brokenFor(bool isWrite) const {
    return fired_ && (isWrite || failOps_ == FailOps::readsAndWrites);
  }
  std::optional<base::Error> readFailure() const {
    if (brokenFor(false)) return failError_;
    if (closedFully()) return base::Error::closed();
    return std::nullopt;
  }

  // The failure for this operation, when the switch says so.
  std::optional<base::Error> injected(bool isWrite) {
    if (!failAt_ || (!isWrite && failOps_ == FailOps::writes)) return std::nullopt;
    if (counted_++ < *failAt_) return std::nullopt;
    if (!fired_) {
      fired_ = true;
      in_->readable.notify();
      writeWake_.notify();
    }
    return failError_;
  }

  std::shared_ptr<MemDirection> in_;
  std::weak_ptr<MemDirection> out_;
  CloseMode mode_;
  std::vector<std::string> writes_;
  std::size_t ops_ = 0, writeCount_ = 0, bytesWritten_ = 0, bytesRead_ = 0, batchCount_ = 0;
  int closes_ = 0;
  bool outEnded_ = false, reset_ = false, blocked_ = false, discard_ = false;
  std::optional<std::size_t> failAt_;
  std::size_t counted_ = 0;
  bool fired_ = false;
  FailOps failOps_ = FailOps::readsAndWrites;
  base::Error failError_{"mem stream: injected failure"};
  std::optional<std::size_t> writeLimit_;
  base::Error writeLimitError_{"write: broken pipe"};
  MemSignal writeWake_;
  std::function<void()> onGone_;
};

}  // namespace quorvane::test
