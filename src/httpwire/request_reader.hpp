// Reads one request head from a buffered reader over a stream.
#pragma once

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "httpwire/buf_reader.hpp"
#include "httpwire/request.hpp"

namespace quorvane::httpwire {

// Reads and parses the head of the next request. Error::eof() (by identity)
// when the stream ended before the first byte; "unexpected EOF" when it ended
// inside the head; a stream's own read error as it came. The reader stands at
// the first byte after the head; the body is read with a BodyReader.
asio::awaitable<base::Result<Request>> readRequest(BufReader& in);
// The same, parsing into `into` (a new Request) rather than returning it.
asio::awaitable<base::Status> readRequest(BufReader& in, Request& into);

}  // namespace quorvane::httpwire
