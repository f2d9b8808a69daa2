// The second half of one tunnel session: everything after the relay server
// granted the tunnel, on the WebSocket connection whose handshake message has
// been consumed.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "base/error.hpp"
#include "ws/connection.hpp"

namespace quorvane::tunnel {

class Client;

// What one tunnel session ended with: `connected` is true only when the
// session accepted at least one stream; an empty status means a clean end.
struct ConnectOutcome {
  bool connected = false;
  base::Status status;
};

// Runs the session over conn until it ends. The caller keeps ownership of
// conn and closes it after this returns.
asio::awaitable<ConnectOutcome> runSession(std::shared_ptr<ws::Connection> conn,
                                           const Client& client);

}  // namespace quorvane::tunnel
