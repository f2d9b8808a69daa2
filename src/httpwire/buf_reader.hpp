// A buffered reader of 4096 bytes over a byte stream. Every read of a stream
// after its first request goes through it, so bytes read ahead beyond the
// request stay available to whoever reads next. The storage is taken when
// bytes are to be read and can be given back while the reader is empty, so an
// idle reader costs no buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/conn.hpp"
#include "base/error.hpp"

namespace quorvane::httpwire {

class BufReader {
 public:
  static constexpr std::size_t size = 4096;

  explicit BufReader(std::shared_ptr<base::Conn> conn) : conn_(std::move(conn)) {}
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  // The bytes held and not yet consumed.
  std::string_view buffered() const {
    return {storage_.get() + begin_, end_ - begin_};
  }
  void consume(std::size_t n);
  // Whether the held bytes fill the whole buffer.
  bool full() const { return end_ - begin_ == size; }

  // Reads more bytes from the stream behind what is held (moving the held
  // bytes to the front first). Precondition: !full(). Returns the count
  // added; Error::eof() at the end of the stream.
  asio::awaitable<base::Result<std::size_t>> fill();

  // Reads at least one byte into buf: held bytes first; with nothing held, a
  // large buf is read into directly, bypassing the buffer.
  asio::awaitable<base::Result<std::size_t>> read(std::span<char> buf);

  // Completes when a read would not wait.
  asio::awaitable<void> waitReadable();

  // Gives the storage back when nothing is held.
  void release();

  const std::shared_ptr<base::Conn>& conn() const { return conn_; }

 private:
  std::shared_ptr<base::Conn> conn_;
  std::unique_ptr<char[]> storage_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace quorvane::httpwire
