#include "tunnel/session_run.hpp"

#include <string_view>
#include <utility>

#include <asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/spawn.hpp"
#include "base/url.hpp"
#include "mux/session.hpp"
#include "tunnel/client.hpp"
#include "tunnel/handle_stream.hpp"
#include "ws/ws_conn_wrapper.hpp"

namespace quorvane::tunnel {
namespace {

// Closes the session on every way out of the run; the caller closes the
// WebSocket connection afterwards.
class SessionCloser {
 public:
  explicit SessionCloser(std::shared_ptr<mux::Session> session) : session_(std::move(session)) {}
  SessionCloser(const SessionCloser&) = delete;
  SessionCloser& operator=(const SessionCloser&) = delete;
  ~SessionCloser() { session_->close(); }

 private:
  std::shared_ptr<mux::Session> session_;
};

}  // namespace

asio::awaitable<ConnectOutcome> runSession(std::shared_ptr<ws::Connection> conn, const Client& client) {
  auto ex = co_await asio::this_coro::executor;

  // The WebSocket connection as a byte stream, under a Yamux session in the
  // server role with the default settings.
  auto transport = std::make_shared<ws::wsConnWrapper>(std::move(conn));
  auto session = mux::Session::server(ex, transport);
  SessionCloser closer(session);

  auto parsed = base::parseUrl(client.LocalURL);
  if (!parsed) co_return ConnectOutcome{false, base::fail(parsed.error().wrapPlain("URL local inválida"))};
  // Read-only from here on, shared by every handler of this session.
  auto localU = std::make_shared<const base::Url>(std::move(*parsed));

  base::logLine("Aguardando requisições...");

  bool connected = false;
  for (;;) {
    auto stream = co_await session->accept();
    if (stream) {
      // The handler owns the stream from now on; it is never awaited.
      base::spawnDetached(ex, handleStream(std::move(*stream), localU));
      connected = true;
      continue;
    }
    const base::Error& err = stream.error();
    if (err.isEof()) co_return ConnectOutcome{connected, {}};
    if (session->isClosed() || err.isKeepAliveTimeout()) {
      co_return ConnectOutcome{connected, base::fail(err.wrapPlain("sessão encerrada"))};
    }
    // A stream that could not be acknowledged; the session goes on.
    base::logf("Erro ao aceitar stream: {}", err);
  }
}

}  // namespace quorvane::tunnel
