#include "net/connect.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "net/socket_state.hpp"

namespace quorvane::net {

std::error_code openNonBlocking(asio::ip::tcp::socket& sock, const asio::ip::tcp& protocol) {
#if defined(SOCK_NONBLOCK)
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::error_code(errno, std::system_category());
  std::error_code ec;
  sock.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  adoptNonBlocking(sock);
  return {};
#else
  std::error_code ec;
  sock.open(protocol, ec);
  if (!ec) sock.non_blocking(true, ec);
  return ec;
#endif
}

asio::awaitable<std::error_code> connectSocket(asio::ip::tcp::socket& sock, const asio::ip::tcp::endpoint& ep) {
  if (::connect(sock.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return std::error_code{};
  // EINTR: the connect goes on, as after EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) co_return std::error_code(errno, std::system_category());
  // A connect to a listener on this machine has usually finished by the time
  // the call returns (the answer to the SYN is handled before it does): one
  // look without waiting spares the wait for writability (an epoll change
  // and a wake-up) and the error query.
  pollfd look{sock.native_handle(), POLLOUT, 0};
  if (::poll(&look, 1, 0) == 1 && look.revents == POLLOUT) {
    // Connections begun together (streams opened in one burst) still take
    // one turn of the event loop, as the wait gave, so that they are all made
    // before any of them goes on: what each does next is allocated and freed
    // together rather than between the long-lived state of the ones before
    // it (10,000 held requests: 5.6 KiB each with the turn, 6.0 without).
    // The first connection of a turn goes on at once: alone, as when requests
    // come one at a time, it spares the turn and its poll of the network.
    thread_local bool madeThisTurn = false;
    if (madeThisTurn) {
      co_await asio::post(asio::use_awaitable);
    } else {
      madeThisTurn = true;
      asio::post(sock.get_executor(), [] { madeThisTurn = false; });
    }
    co_return std::error_code{};
  }
  std::error_code ec;
  co_await sock.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  co_return std::error_code(err, std::system_category());
}

}  // namespace quorvane::net
