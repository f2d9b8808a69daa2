// Closing a TCP socket the same way everywhere in the program.
#pragma once

#include <system_error>

#include <asio/ip/tcp.hpp>

namespace quorvane::base {

// Cancels the socket's pending operations, then closes it, ignoring errors.
// Cancelling first matters on some Windows socket layers (wine's), where
// closing alone leaves a pending send waiting for ever.
inline void closeSocket(asio::ip::tcp::socket& sock) {
  std::error_code ignored;
  sock.cancel(ignored);
  sock.close(ignored);
}

}  // namespace quorvane::base
