#include "net/socket_state.hpp"

#include <asio/detail/socket_ops.hpp>

namespace quorvane::net {

void adoptNonBlocking(asio::ip::tcp::socket& s) {
#if defined(ASIO_HAS_EPOLL)
  namespace ops = asio::detail::socket_ops;
  auto& impl = SocketImplAccess::of(s);
  impl.state_ = static_cast<ops::state_type>(
      (impl.state_ | ops::user_set_non_blocking | ops::internal_non_blocking) & ~ops::possible_dup);
#else
  (void)s;
#endif
}

}  // namespace quorvane::net
