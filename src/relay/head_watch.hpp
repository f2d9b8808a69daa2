// The time limit of a connection's first head (and, on the TLS listener, of
// the handshake before it: one deadline for both), as an entry of a shard's
// deadline list: when it passes, the socket's pending operations are
// cancelled and timedOut is set.
#pragma once

#include <asio/ip/tcp.hpp>

#include "base/deadlines.hpp"

namespace quorvane::relay {

struct HeadWatch : base::DeadlineList::Entry {
  explicit HeadWatch(asio::ip::tcp::socket& s)
      : Entry([](Entry& e) {
          auto& w = static_cast<HeadWatch&>(e);
          w.timedOut = true;
          std::error_code ignored;
          w.sock->cancel(ignored);
        }),
        sock(&s) {}
  asio::ip::tcp::socket* sock;  // repointed when the socket moves
  bool timedOut = false;
};

}  // namespace quorvane::relay
