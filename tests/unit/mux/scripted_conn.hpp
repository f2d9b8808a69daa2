// An in-memory transport for the multiplexer tests: the test feeds incoming
// chunks (each read returns bytes of at most one chunk, like the WebSocket
// adapter returns bytes of one message) and every write is captured on its
// own, so a test sees exactly which writes (messages) left.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/conn.hpp"
#include "mux/wakeup.hpp"

namespace quorvane::mux::testing {

class ScriptedConn : public base::Conn {
 public:
  explicit ScriptedConn(const asio::any_io_executor& ex) : readWake_(ex), writeWake_(ex) {}

  void feed(std::string chunk) {
    in_.push_back(std::move(chunk));
    readWake_.notify();
  }
  // After the fed chunks: end-of-stream, or a failure, for every later read.
  void feedEnd(base::Error e = base::Error::eof()) {
    end_ = std::move(e);
    readWake_.notify();
  }
  // While blocked, writes wait until unblocked or closed.
  void blockWrites(bool on) {
    blocked_ = on;
    writeWake_.notify();
  }
  void failWrites(base::Error e, std::size_t fromWrite = 0) {
    writeErr_ = std::move(e);
    failFrom_ = fromWrite;
  }

  const std::vector<std::string>& writes() const { return writes_; }
  bool isClosed() const { return closed_; }
  int closeCalls() const { return closeCalls_; }

  asio::awaitable<base::Result<std::size_t>> read(std::span<char> buf) override {
    for (;;) {
      if (closed_) co_return base::fail(base::Error::closed());
      if (!in_.empty()) {
        std::string& c = in_.front();
        const std::size_t n = std::min(buf.size(), c.size());
        std::copy_n(c.data(), n, buf.data());
        c.erase(0, n);
        if (c.empty()) in_.pop_front();
        co_return n;
      }
      if (end_) co_return base::fail(*end_);
      co_await readWake_.wait();
    }
  }

  asio::awaitable<base::Result<std::size_t>> write(std::span<const char> data) override {
    while (blocked_ && !closed_) co_await writeWake_.wait();
    if (closed_) co_return base::fail(base::Error::closed());
    if (writeErr_ && writes_.size() >= failFrom_) co_return base::fail(*writeErr_);
    writes_.emplace_back(data.begin(), data.end());
    co_return data.size();
  }

  asio::awaitable<base::Status> close() override {
    ++closeCalls_;
    closed_ = true;
    readWake_.notify();
    writeWake_.notify();
    co_return base::Status{};
  }

 private:
  std::deque<std::string> in_;
  std::optional<base::Error> end_;
  std::optional<base::Error> writeErr_;
  std::size_t failFrom_ = 0;
  std::vector<std::string> writes_;
  bool blocked_ = false;
  bool closed_ = false;
  int closeCalls_ = 0;
  Wakeup readWake_;
  Wakeup writeWake_;
};

}  // namespace quorvane::mux::testing
