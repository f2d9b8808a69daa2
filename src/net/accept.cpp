#include "net/accept.hpp"

#include <asio/detail/socket_ops.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/platform.hpp"
#include "net/socket_state.hpp"

namespace quorvane::net {
namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> accept(
    asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::endpoint& remote) {
  std::error_code ec;
  // The listener's own accepts must not wait (once per listener).
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
  for (;;) {
    ec.clear();
    std::size_t len = remote.capacity();
    const std::intptr_t fd =
        base::platform::acceptNonBlocking(acceptor.native_handle(), remote.data(), &len, ec);
    if (fd >= 0) {
      remote.resize(len);
      asio::ip::tcp::socket s(acceptor.get_executor());
      s.assign(remote.protocol(), static_cast<asio::ip::tcp::socket::native_handle_type>(fd), ec);
      if (ec) {
        // Not registered with the reactor: the descriptor is closed here.
        asio::detail::socket_ops::state_type state = 0;
        std::error_code ignored;
        asio::detail::socket_ops::close(static_cast<asio::detail::socket_type>(fd), state, true,
                                        ignored);
        co_return std::make_tuple(ec, std::move(s));
      }
      adoptNonBlocking(s);
      co_return std::make_tuple(std::error_code(), std::move(s));
    }
    if (ec == asio::error::operation_not_supported) {
      // No accept4: Asio's accept, and the socket made non-blocking after.
      auto [aec, s] = co_await acceptor.async_accept(remote, asTuple);
      std::error_code ignored;
      if (!aec) s.non_blocking(true, ignored);
      co_return std::make_tuple(aec, std::move(s));
    }
    if (ec != asio::error::would_block)
      co_return std::make_tuple(ec, asio::ip::tcp::socket(acceptor.get_executor()));
    auto [wec] = co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, asTuple);
    if (wec) co_return std::make_tuple(wec, asio::ip::tcp::socket(acceptor.get_executor()));
  }
}

}  // namespace quorvane::net
