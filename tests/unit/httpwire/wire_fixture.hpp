// Test stand-ins for the request reader and writer: a scripted stream that
// hands out its bytes in given pieces, a sink that records what is written,
// and helpers to run a coroutine to completion and to cut a message apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/conn.hpp"

namespace quorvane::httpwire::test {

class ScriptConn : public base::Conn {
 public:
  explicit ScriptConn(std::vector<std::string> pieces, std::optional<base::Error> end = std::nullopt)
      : pieces_(std::move(pieces)), end_(std::move(end)) {}

  asio::awaitable<base::Result<std::size_t>> read(std::span<char> buf) override {
    while (idx_ < pieces_.size() && off_ == pieces_[idx_].size()) {
      ++idx_;
      off_ = 0;
    }
    if (idx_ == pieces_.size()) co_return std::unexpected(end_.value_or(base::Error::eof()));
    std::size_t n = std::min(buf.size(), pieces_[idx_].size() - off_);
    std::copy_n(pieces_[idx_].data() + off_, n, buf.data());
    off_ += n;
    bytesRead += n;
    co_return n;
  }

  asio::awaitable<base::Result<std::size_t>> write(std::span<const char> data) override {
    if (failWritesFrom && written.size() + data.size() > *failWritesFrom) {
      co_return base::fail("write: broken pipe");
    }
    written.append(data.data(), data.size());
    writes.emplace_back(data.data(), data.size());
    co_return data.size();
  }

  asio::awaitable<base::Status> close() override { co_return base::Status{}; }

  // The scripted bytes not yet read.
  std::string unread() const {
    std::string out;
    for (std::size_t i = idx_; i < pieces_.size(); ++i) out += pieces_[i].substr(i == idx_ ? off_ : 0);
    return out;
  }

  std::string written;
  std::vector<std::string> writes;
  std::optional<std::size_t> failWritesFrom;  // a write that would pass this count fails
  std::size_t bytesRead = 0;

 private:
  std::vector<std::string> pieces_;
  std::optional<base::Error> end_;
  std::size_t idx_ = 0;
  std::size_t off_ = 0;
};

// Runs aw on a fresh io_context and returns its result.
template <class T>
T runAwaitable(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

// The ways one message is cut into pieces: whole, in two at every offset,
// and byte by byte.
inline std::vector<std::vector<std::string>> cuts(const std::string& msg) {
  std::vector<std::vector<std::string>> out;
  out.push_back({msg});
  for (std::size_t i = 1; i < msg.size(); ++i) out.push_back({msg.substr(0, i), msg.substr(i)});
  std::vector<std::string> bytes;
  for (char c : msg) bytes.emplace_back(1, c);
  out.push_back(bytes);
  return out;
}

inline std::string describe(const std::vector<std::string>& pieces) {
  std::string out = std::to_string(pieces.size()) + " piece(s):";
  for (std::size_t i = 0; i < pieces.size() && i < 3; ++i) out += " [" + std::to_string(pieces[i].size()) + "]";
  return out;
}

}  // namespace quorvane::httpwire::test
