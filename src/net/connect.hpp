// Connecting a TCP socket with no more system calls than a connect needs.
#pragma once

#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace quorvane::net {

// Connects `sock`, open and non-blocking, to `ep`. POSIX: the connect call;
// if it is under way, one poll() without waiting, which finds a connection
// to this machine already made (then no system call more: the first such
// connection of a turn of the event loop goes on at once, later ones of the
// same turn after the turn); otherwise a wait until the socket is writable
// and the outcome in one getsockopt (Asio's own connect always waits, then
// asks poll() and getsockopt). Windows: Asio's connect
// (ConnectEx).
asio::awaitable<std::error_code> connectSocket(asio::ip::tcp::socket& sock, const asio::ip::tcp::endpoint& ep);

// Opens sock (closed) for the protocol, non-blocking. POSIX: one socket call
// with SOCK_NONBLOCK (Asio's open and then non_blocking() take an ioctl more);
// Windows: Asio's open and non_blocking().
std::error_code openNonBlocking(asio::ip::tcp::socket& sock, const asio::ip::tcp& protocol);

}  // namespace quorvane::net
