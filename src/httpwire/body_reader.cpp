/*
 * Hands out a request body piece by piece, either counting down left_ or running a ChunkedDecoder
 * over the bytes BufReader holds. read wraps readSome to make a failure permanent, and discard
 * loops over read.
 */
#include "httpwire/body_reader.hpp"

#include <algorithm>

namespace quorvane::httpwire {

BodyReader::BodyReader(Request& req, BufReader& in)
    : in_(in),
      chunked_(req.chunked()),
      left_(req.chunked() ? 0 : req.contentLength),
      decoder_(&req.trailer),
      finished_(!req.chunked() && req.contentLength == 0) {}

asio::awaitable<base::Result<std::size_t>> BodyReader::read(std::span<char> buf) {
  if (error_) co_return std::unexpected(*error_);
  auto n = co_await readSome(buf);
  // The end of the body need not be stored, since finished_ repeats it.
  if (!n && !n.error().isEof()) error_ = n.error();
  co_return n;
}

asio::awaitable<base::Result<std::size_t>> BodyReader::readSome(std::span<char> buf) {
  if (finished_) co_return base::fail(base::Error::eof());
  if (buf.empty()) co_return std::size_t{0};
  if (!chunked_) {
    // Capped at left_ so that bytes behind the body stay unread.
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(buf.size())));
    auto n = co_await in_.read(buf.first(want));
    if (!n) {
      // Turned into another error, so that eof tells the caller the body was complete.
      if (n.error().isEof()) co_return base::fail("unexpected EOF");
      co_return n;
    }
    left_ -= static_cast<std::int64_t>(*n);
    if (left_ == 0) finished_ = true;
    co_return n;
  }
  for (;;) {
    auto step = decoder_.decode(in_.buffered(), buf);
    if (!step) co_return std::unexpected(step.error());
    in_.consume(step->consumed);
    // One step may bring both the last data and the end; the data goes out first and the next call
    // reports eof.
    if (step->done) finished_ = true;
    if (step->produced > 0) co_return step->produced;
    if (step->done) co_return base::fail(base::Error::eof());
    // The held bytes are used up (a partial line stays inside the decoder).
    auto n = co_await in_.fill();
    if (!n) {
      if (n.error().isEof()) co_return base::fail(ChunkedDecoder::truncated());
      co_return n;
    }
  }
}

asio::awaitable<base::Status> BodyReader::discard(std::span<char> buf) {
  // buf must not be empty, or read would return 0 without end.
  while (!finished_) {
    auto n = co_await read(buf);
    if (!n) {
      if (n.error().isEof()) break;
      co_return std::unexpected(n.error());
    }
  }
  co_return base::Status{};
}

}  // namespace quorvane::httpwire
