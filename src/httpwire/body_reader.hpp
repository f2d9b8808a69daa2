// Reads the body of a parsed request from the buffered reader it came from:
// exactly Content-Length bytes, or a chunked body decoded (its trailer fields
// stored into the request). Reads no byte beyond the body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "httpwire/buf_reader.hpp"
#include "httpwire/chunked.hpp"
#include "httpwire/request.hpp"

namespace quorvane::httpwire {

class BodyReader {
 public:
  // req must outlive the reader (trailer fields are stored into it).
  BodyReader(Request& req, BufReader& in);

  // Reads at least one byte of the body into buf. Error::eof() at the end of
  // the body; "unexpected EOF" when the stream ends inside it. A chunked body
  // yields in one read whatever decoded data the held bytes give, across
  // chunk boundaries, and waits for the stream only when they give none.
  asio::awaitable<base::Result<std::size_t>> read(std::span<char> buf);

  // Reads the rest of the body and drops it, using buf as scratch space.
  asio::awaitable<base::Status> discard(std::span<char> buf);

  bool finished() const { return finished_; }

 private:
  asio::awaitable<base::Result<std::size_t>> readSome(std::span<char> buf);

  BufReader& in_;
  bool chunked_;
  std::int64_t left_;  // bytes left of a body of stated length
  ChunkedDecoder decoder_;
  bool finished_ = false;
  std::optional<base::Error> error_;  // a failed body keeps failing
};

}  // namespace quorvane::httpwire
