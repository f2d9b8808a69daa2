#include "httpwire/request_reader.hpp"

#include "httpwire/request_parser.hpp"

namespace quorvane::httpwire {

asio::awaitable<base::Result<Request>> readRequest(BufReader& in) {
  RequestParser parser;
  for (;;) {
    if (!in.buffered().empty()) {
      auto step = parser.feed(in.buffered());
      if (!step) co_return std::unexpected(step.error());
      in.consume(step->consumed);
      if (step->done) co_return parser.take();
    }
    auto n = co_await in.fill();
    if (!n) {
      if (n.error().isEof()) co_return std::unexpected(parser.finish());
      co_return std::unexpected(n.error());
    }
  }
}

}  // namespace quorvane::httpwire
