/*
 * Keeps unread bytes in storage_ between begin_ and end_: fill appends, consume advances, and an
 * empty window returns to 0. fill may move the held bytes, so a view from buffered() does not
 * survive it.
 */
#include "httpwire/buf_reader.hpp"

#include <cassert>
#include <cstring>
#include <optional>

namespace quorvane::httpwire {

void BufReader::consume(std::size_t n) {
  assert(n <= end_ - begin_ && "consuming more than is held");
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

asio::awaitable<base::Result<std::size_t>> BufReader::fill() {
  assert(!full() && "fill on a full buffer");
  const bool waited = begin_ == end_;
  if (waited) {
    // Nothing held: wait for bytes before taking the storage.
    co_await conn_->waitReadable();
  }
  if (!storage_) storage_ = std::make_unique<char[]>(size);
  // Moving the bytes to the front joins all free space behind them; as the buffer is not full,
  // room is never empty.
  if (begin_ > 0) {
    std::memmove(storage_.get(), storage_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const std::span<char> room(storage_.get() + end_, size - end_);
  // What the wait brought in is, as a rule, there to take at once.
  std::optional<base::Result<std::size_t>> now;
  // If readNow has nothing after all, the ordinary read below waits.
  if (waited) now = conn_->readNow(room);
  base::Result<std::size_t> n = std::size_t{0};
  if (now) {
    n = std::move(*now);
  } else {
    n = co_await conn_->read(room);
  }
  if (!n) co_return n;
  end_ += *n;
  co_return n;
}

asio::awaitable<base::Result<std::size_t>> BufReader::read(std::span<char> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (begin_ == end_) {
    // Going through the buffer would only add a copy here.
    if (buf.size() >= size) co_return co_await conn_->read(buf);
    auto n = co_await fill();
    if (!n) co_return n;
  }
  std::size_t n = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), storage_.get() + begin_, n);
  consume(n);
  co_return n;
}

asio::awaitable<void> BufReader::waitReadable() {
  if (begin_ != end_) co_return;
  co_await conn_->waitReadable();
}

// Held bytes keep the storage alive; otherwise the next fill allocates it anew.
void BufReader::release() {
  if (begin_ == end_) storage_.reset();
}

}  // namespace quorvane::httpwire
