// Serves one stream of the tunnel session: connects to the local application,
// reads the first HTTP request from the stream and writes it anew to the
// application, then relays bytes both ways without looking at them until both
// directions have ended. When the application cannot be reached, the stream
// gets a fixed 502 reply instead and nothing is read from it.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "base/conn.hpp"
#include "base/url.hpp"

namespace quorvane::tunnel {

// Owns stream and closes it exactly once, on every path: as soon as the
// application ends its side (a half-close, while the relay's bytes are still
// passed on), else at the end, after the local connection. Uses only localU's host part ("host:port") as the address to
// connect to. Never throws, sets no time limits, and ends on its own when its
// peers end; its outcome shows only in the bytes written and its log lines.
asio::awaitable<void> handleStream(std::shared_ptr<base::Conn> stream, std::shared_ptr<const base::Url> localU);

}  // namespace quorvane::tunnel
