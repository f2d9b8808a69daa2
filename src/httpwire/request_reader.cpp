/*
 * Feeds one parser whatever is buffered, and fills the buffer from the stream only when the head
 * needs more.
 */
#include "httpwire/request_reader.hpp"

#include "httpwire/request_parser.hpp"

namespace quorvane::httpwire {

asio::awaitable<base::Status> readRequest(BufReader& in, Request& into) {
  RequestParser parser(into);
  for (;;) {
    if (!in.buffered().empty()) {
      auto step = parser.feed(in.buffered());
      if (!step) co_return std::unexpected(step.error());
      in.consume(step->consumed);
      if (step->done) co_return base::Status{};
    }
    auto n = co_await in.fill();
    if (!n) {
      // Only the parser knows whether a byte of this request came, so it chooses between a plain
      // eof and an error.
      if (n.error().isEof()) co_return std::unexpected(parser.finish());
      co_return std::unexpected(n.error());
    }
  }
}

asio::awaitable<base::Result<Request>> readRequest(BufReader& in) {
  Request req;
  if (auto st = co_await readRequest(in, req); !st) co_return std::unexpected(st.error());
  co_return req;
}

}  // namespace quorvane::httpwire
