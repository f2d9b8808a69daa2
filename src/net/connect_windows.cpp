/*
 * Opens and connects TCP sockets through Asio alone: a failed call comes back as the returned
 * error code rather than an exception, and non-blocking mode is set only after a successful open.
 */
#include "net/connect.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvane::net {

std::error_code openNonBlocking(asio::ip::tcp::socket& sock, const asio::ip::tcp& protocol) {
  std::error_code ec;
  sock.open(protocol, ec);
  if (!ec) sock.non_blocking(true, ec);
  return ec;
}

asio::awaitable<std::error_code> connectSocket(asio::ip::tcp::socket& sock, const asio::ip::tcp::endpoint& ep) {
  std::error_code ec;
  co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace quorvane::net
