#include "tunnel/client.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/url.hpp"
#include "base/text.hpp"
#include "tunnel/endpoint.hpp"
#include "ws/greeting.hpp"

namespace quorvane::tunnel {
namespace {

using ws::grantPrefix;
using ws::refusalPrefix;
// The most of the relay's handshake message that is kept. The message is a
// short text ("CONNECTED:name", "ERROR:reason"); a longer one is cut here so
// that a relay cannot make the client hold an unbounded message in memory.
// The unread rest is skipped by the next message reader.
constexpr std::size_t handshakeMessageLimit = 4096;

// The first bytes (at most handshakeMessageLimit) of the next data message,
// whatever its type.
asio::awaitable<base::Result<std::string>> readHandshakeMessage(ws::Connection& conn) {
  auto type = co_await conn.nextReader();
  if (!type) co_return std::unexpected(std::move(type.error()));
  std::string msg(handshakeMessageLimit, '\0');
  std::size_t len = 0;
  while (len < msg.size()) {
    auto n = co_await conn.readSome(std::span(msg).subspan(len));
    if (!n) {
      if (n.error().isEof()) break;
      co_return std::unexpected(std::move(n.error()));
    }
    len += *n;
  }
  msg.resize(len);
  co_return msg;
}

// The public subdomain in "CONNECTED:name[:anything]".
std::string_view grantedSubdomain(std::string_view msg) {
  std::string_view rest = msg.substr(grantPrefix.size());
  return rest.substr(0, rest.find(':'));
}

}  // namespace

asio::awaitable<void> sleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

std::shared_ptr<Client> NewClient(std::string serverURL, std::string localURL,
                                  std::string subdomain) {
  return std::make_shared<Client>(std::move(serverURL), std::move(localURL), std::move(subdomain));
}

asio::awaitable<base::Status> supervise(ConnectFn connectOnce, SleepFn sleep) {
  int attempts = 0;
  for (;;) {
    ConnectOutcome outcome = co_await connectOnce();
    if (outcome.status) {
      base::logLine("Conexão encerrada normalmente.");
      co_return base::Status{};
    }
    const base::Error& err = outcome.status.error();
    if (outcome.connected) attempts = 0;
    ++attempts;
    if (attempts > maxReconnectAttempts) {
      co_return base::fail(
          fmt::format("falha após {} tentativas de reconexão: {}", maxReconnectAttempts, err));
    }
    std::chrono::nanoseconds delay = baseReconnectDelay * (1 << (attempts - 1));
    base::logf("Conexão perdida: {}", err);
    base::logf("Tentando reconexão {}/{} em {}...", attempts, maxReconnectAttempts,
               base::formatDuration(delay));
    co_await sleep(delay);
  }
}

asio::awaitable<base::Status> Client::Start() const {
  SleepFn sleep = test_.sleep ? test_.sleep : SleepFn(sleepFor);
  co_return co_await supervise([this] { return connect(); }, std::move(sleep));
}

asio::awaitable<ConnectOutcome> Client::connect() const {
  auto endpoint = deriveEndpoint(ServerURL, Subdomain);
  if (!endpoint) co_return ConnectOutcome{false, std::unexpected(std::move(endpoint.error()))};
  base::logf("Conectando ao servidor: {}", base::redactTokens(endpoint->wsURL));

  auto dialed = co_await ws::dial(endpoint->wsURL, test_.dial);
  if (!dialed) {
    co_return ConnectOutcome{
        false, std::unexpected(dialed.error().wrapPlain("falha ao conectar no servidor"))};
  }
  std::shared_ptr<ws::Connection> conn = std::move(*dialed);

  // The handshake message, its type ignored. No time limit of our own: the
  // session's keep-alive starts only after it.
  auto msg = co_await readHandshakeMessage(*conn);
  if (!msg) {
    conn->close();
    co_return ConnectOutcome{false, std::unexpected(msg.error().wrapPlain("falha no handshake"))};
  }
  std::string_view msgStr = *msg;
  if (msgStr.starts_with(refusalPrefix)) {
    conn->close();
    co_return ConnectOutcome{false, base::fail(fmt::format("servidor recusou: {}", msgStr))};
  }
  if (msgStr.starts_with(grantPrefix)) {
    base::logf("Túnel estabelecido! Acesse via: {}.{}", grantedSubdomain(msgStr),
               endpoint->serverU.host);
  }

  ConnectOutcome outcome = co_await runSession(conn, *this);
  conn->close();
  co_return outcome;
}

}  // namespace quorvane::tunnel
