// The relay: one TCP listener for tunnel clients and public traffic. The
// first request head of every connection decides what it is (by its Host,
// against the configured domain): a tunnel client's WebSocket upgrade on
// /connect, the relay's own /healthz, or public traffic for a tunnel, whose
// bytes then go raw through a Yamux stream of that tunnel's session.
//
// Everything runs on one io_context; no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <map>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.hpp"
#include "relay/config.hpp"
#include "relay/tokens.hpp"
#include "relay/tunnel.hpp"

namespace quorvane::relay {

// What the relay takes from the first request head of a connection.
struct RequestInfo {
  std::string method;
  std::string path;      // the target's path (origin or absolute form)
  std::string rawQuery;  // the target's query, undecoded
  std::string host;      // normalised: lower case, no port, no trailing dot
  int major = 1, minor = 1;
  std::size_t headLength = 0;  // bytes of the head; what follows is body or raw bytes
};

class Server : public std::enable_shared_from_this<Server> {
  struct Passkey {};

 public:
  // Reads the tokens file, if any (failing with its error), then binds the
  // listener; fails with "listen tcp ADDRESS: ..." when it cannot.
  static base::Result<std::shared_ptr<Server>> Listen(asio::any_io_executor ex, Config cfg);

  // Accepts connections until Stop(); then drains and returns.
  asio::awaitable<void> Run();

  // Stops accepting, sends Go Away on every session, lets open public
  // connections finish for up to the drain time, then closes everything.
  // Run() returns once that is done. Safe to call more than once.
  void Stop();

  // The address the listener is bound to ("127.0.0.1:8080").
  std::string address() const;

  // Re-reads what an operator may change while the relay runs (on SIGHUP).
  void reload();

  // Tokens loaded from the tokens file; nullopt without one.
  std::optional<std::size_t> tokenCount() const;

  Server(Passkey, asio::any_io_executor ex, Config cfg, asio::ip::tcp::acceptor acceptor);

 private:
  friend struct PublicConn;

  asio::awaitable<void> serveConnection(asio::ip::tcp::socket sock);
  asio::awaitable<void> serveRelayRequest(asio::ip::tcp::socket sock, const RequestInfo& req,
                                          const std::map<std::string, std::vector<std::string>>& fields,
                                          std::string bytes, std::string peer);
  asio::awaitable<void> serveTunnelClient(asio::ip::tcp::socket sock, const RequestInfo& req,
                                          const std::map<std::string, std::vector<std::string>>& fields,
                                          std::string bytes, std::string peer);
  asio::awaitable<void> servePublic(asio::ip::tcp::socket sock, std::string name, std::string bytes);

  // Claims `asked` (or a random free name when empty) for a newcomer holding
  // `token` (nullptr without a tokens file): the name, or the refusal reason.
  asio::awaitable<base::Result<std::string>> claimName(const std::string& asked, const Token* token,
                                                       const std::string& peer);
  // Sends Go Away to a tunnel that lost its name, then closes it.
  void retire(std::shared_ptr<Tunnel> t);
  // The tokens file again; a bad one keeps the tokens in use. Tunnels whose
  // token is gone, or whose name its patterns no longer allow, are closed.
  void reloadTokens();
  asio::awaitable<void> watchTunnel(std::shared_ptr<Tunnel> t);
  asio::awaitable<void> drain();

  asio::any_io_executor ex_;
  Config cfg_;
  asio::ip::tcp::acceptor acceptor_;
  std::optional<TokenSet> tokens_;  // with a tokens file
  std::unordered_map<std::string, std::shared_ptr<Tunnel>> tunnels_;
  // Names being granted (between the claim and the session's start).
  std::unordered_map<std::string, bool> pending_;
  std::size_t openPublic_ = 0;
  bool stopping_ = false;
  asio::steady_timer stopWake_;
};

}  // namespace quorvane::relay
