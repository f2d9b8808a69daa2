// An in-memory stream with two ends, standing in for a multiplexed stream:
// bytes written at one end are read at the other; close is a half-close (the
// other end reads what is buffered, then end-of-stream); reset fails reads
// and writes, as a stream closed by force does.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/conn.hpp"

namespace quorvane::tunnel::test {

class PipeEnd;

struct PipeDirection {
  explicit PipeDirection(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  std::string data;
  bool finished = false;  // the writing end closed
  std::size_t delivered = 0;
  asio::steady_timer wake;  // cancelled to wake waiting readers
  void notify() { wake.cancel(); }
  asio::awaitable<void> wait() {
    asio::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};

class PipeEnd : public base::Conn {
 public:
  PipeEnd(std::shared_ptr<PipeDirection> in, std::shared_ptr<PipeDirection> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  asio::awaitable<base::Result<std::size_t>> read(std::span<char> buf) override {
    for (;;) {
      if (reset_ && in_->data.empty()) co_return base::fail(base::Error::eof());
      if (!in_->data.empty()) {
        std::size_t n = std::min(buf.size(), in_->data.size());
        std::copy_n(in_->data.data(), n, buf.data());
        in_->data.erase(0, n);
        in_->delivered += n;
        co_return n;
      }
      if (in_->finished) co_return base::fail(base::Error::eof());
      co_await in_->wait();
    }
  }

  asio::awaitable<base::Result<std::size_t>> write(std::span<const char> data) override {
    if (out_->finished || reset_) co_return base::fail("stream closed");
    out_->data.append(data.data(), data.size());
    out_->notify();
    co_return data.size();
  }

  asio::awaitable<base::Status> close() override {
    ++closes;
    if (onClose) onClose();
    out_->finished = true;
    out_->notify();
    co_return base::Status{};
  }

  asio::awaitable<void> waitReadable() override {
    while (!reset_ && in_->data.empty() && !in_->finished) co_await in_->wait();
  }

  bool writeClosed() const override { return reset_ || out_->finished; }

  void whenGone(std::function<void()> f) override { onGone_ = std::move(f); }

  void reset() {
    reset_ = true;
    in_->notify();
    if (auto f = std::move(onGone_)) f();
  }

  // Bytes written toward this end and not yet read by it.
  std::size_t pending() const { return in_->data.size(); }

  int closes = 0;
  std::function<void()> onClose;

 private:
  std::shared_ptr<PipeDirection> in_;
  std::shared_ptr<PipeDirection> out_;
  bool reset_ = false;
  std::function<void()> onGone_;
};

inline std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> makePipe(const asio::any_io_executor& ex) {
  auto ab = std::make_shared<PipeDirection>(ex);
  auto ba = std::make_shared<PipeDirection>(ex);
  return {std::make_shared<PipeEnd>(ba, ab), std::make_shared<PipeEnd>(ab, ba)};
}

}  // namespace quorvane::tunnel::test
