#include "tunnel/session_run.hpp"

#include "tunnel/client.hpp"

namespace quorvane::tunnel {

// Holds the connection until it ends; no stream is ever accepted here.
asio::awaitable<ConnectOutcome> runSession(std::shared_ptr<ws::Connection> conn, const Client& /*client*/) {
  for (;;) {
    auto msg = co_await conn->readMessage();
    if (!msg) co_return ConnectOutcome{false, std::unexpected(msg.error().wrapPlain("sessão encerrada"))};
  }
}

}  // namespace quorvane::tunnel
