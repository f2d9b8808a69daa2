// Accepting the connections of a listener, each socket non-blocking from
// the start (accept4), so that a new connection costs no ioctl and its close
// no epoll_ctl. Where the system has no accept4, Asio's own accept, and
// the socket made non-blocking after it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <system_error>
#include <tuple>

namespace quorvane::net {

// The next connection, waiting for one as needed; remote is set to the
// client's address. A failure of the listener is returned as it is.
asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> accept(
    asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::endpoint& remote);

}  // namespace quorvane::net
