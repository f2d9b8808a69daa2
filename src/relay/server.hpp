// The relay: one TCP listener for tunnel clients and public traffic, and
// optionally a TLS listener for the same. The first request head of every
// connection decides what it is (by its Host, against the configured
// domain): a tunnel client's WebSocket upgrade on /connect, the relay's own
// /healthz, or public traffic for a tunnel, whose bytes then go raw through a
// Yamux stream of that tunnel's session.
//
// Everything runs on one io_context; no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>

#include "base/byte_meter.hpp"
#include "base/error.hpp"
#include "base/field_map.hpp"
#include "base/deadlines.hpp"
#include "net/read_guess.hpp"
#include "relay/config.hpp"
#include "relay/tokens.hpp"
#include "relay/limits.hpp"
#include "relay/metrics.hpp"
#include "relay/tunnel.hpp"

namespace quorvane::net {
class TlsConn;
}  // namespace quorvane::net

namespace quorvane::relay {

// An accepted connection: plain TCP, or TLS once its handshake is done.
using Link = std::variant<asio::ip::tcp::socket, std::shared_ptr<net::TlsConn>>;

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
  // listener, and the TLS listener when the configuration names a
  // certificate and key (loaded here); fails with "listen tcp ADDRESS: ..."
  // or "tls: ..." when it cannot.
  static base::Result<std::shared_ptr<Server>> Listen(asio::any_io_executor ex, Config cfg);

  // Accepts connections until Stop(); then drains and returns.
  asio::awaitable<void> Run();

  // Stops accepting, sends Go Away on every session, lets open public
  // connections finish for up to the drain time, then closes everything.
  // Run() returns once that is done. Safe to call more than once.
  void Stop();

  // The address the listener is bound to ("127.0.0.1:8080").
  std::string address() const;
  // The TLS listener's address; empty without one.
  std::string tlsAddress() const;

  // Re-reads what an operator may change while the relay runs (on SIGHUP):
  // the tokens file and the TLS certificate and key.
  void reload();

  // Tokens loaded from the tokens file; nullopt without one.
  std::optional<std::size_t> tokenCount() const;
  // The address of the metrics listener; empty when there is none.
  std::string metricsAddress() const;

  // The counters behind the metrics, for the parts of the relay that count
  // events of their own (TLS handshake failures, refusals by reason).
  Metrics& counters() { return metrics_; }
  // The figures as a scrape sees them now.
  std::string renderMetricsNow() const;

  Server(Passkey, asio::any_io_executor ex, Config cfg, asio::ip::tcp::acceptor acceptor,
         std::optional<asio::ip::tcp::acceptor> metricsAcceptor);

 private:
  template <class C>
  friend struct PublicConn;

  // Admits a new connection by its client address, then serves it (TLS
  // first on the TLS listener) or refuses it.
  asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, bool tls);
  // The TLS handshake, then serveConnection, or the refusal of a connection
  // over a per-address limit (verdict other than ok), over TLS.
  // `remote` is the client's address as accept() reported it.
  asio::awaitable<void> serveTls(asio::ip::tcp::socket sock, asio::ip::tcp::endpoint remote, AddressSlot slot,
                                 AddressTable::Verdict verdict);
  // Reads the first head (by the deadline) and routes the connection.
  asio::awaitable<void> serveConnection(Link link, asio::ip::tcp::endpoint remote,
                                        std::chrono::steady_clock::time_point deadline, AddressSlot slot);
  // serveConnection's first part: reads the first head and serves or refuses
  // what is not for a tunnel; true, with the tunnel's name and the bytes to
  // pass on (the head and what came behind it), for a public connection.
  asio::awaitable<bool> routeConnection(Link& link, const asio::ip::tcp::endpoint& remote,
                                        std::chrono::steady_clock::time_point deadline, std::string& name,
                                        std::string& bytes);
  asio::awaitable<void> serveRelayRequest(Link link, const RequestInfo& req,
                                          const base::FieldMap& fields,
                                          std::string bytes, std::string peer);
  asio::awaitable<void> serveTunnelClient(Link link, const RequestInfo& req,
                                          const base::FieldMap& fields,
                                          std::string bytes, std::string peer);
  asio::awaitable<void> servePublic(Link link, std::string name, std::string bytes, AddressSlot slot);
  void countTlsFailure(const std::string& peer, const std::string& why);

  // Writes one of the relay's own replies, counted by its status, and closes.
  asio::awaitable<void> reply(Link& link, int status, std::string_view message,
                              std::string_view extraFields = {});
  // A connection refused at once by a per-address limit.
  asio::awaitable<void> refuseConnection(Link link, AddressTable::Verdict verdict, std::string addr,
                                         AddressSlot slot);
  // Counts a limit hit and logs it, once a minute per cause and address.
  void noteLimit(LimitCause cause, const std::string& addr);
  asio::awaitable<void> serveMetrics();
  asio::awaitable<void> serveMetricsRequest(asio::ip::tcp::socket sock);

  // Claims `asked` (or a random free name when empty) for a newcomer holding
  // `token` (nullptr without a tokens file): the name, or the refusal reason.
  asio::awaitable<base::Result<std::string>> claimName(const std::string& asked, const Token* token,
                                                       const std::string& peer);
  // Sends Go Away to a tunnel that lost its name, then closes it.
  void retire(std::shared_ptr<Tunnel> t);
  // The tokens file again; a bad one keeps the tokens in use. Tunnels whose
  // token is gone, or whose name its patterns no longer allow, are closed.
  void reloadTokens();
  // The certificate and key again: new handshakes use the new ones, open
  // connections keep theirs. A file that does not load keeps the old ones;
  // one log line either way. Nothing without a TLS listener.
  void reloadCertificate();
  asio::awaitable<void> watchTunnel(std::shared_ptr<Tunnel> t);
  asio::awaitable<void> drain();

  asio::any_io_executor ex_;
  Config cfg_;
  asio::ip::tcp::acceptor acceptor_;
  std::optional<TokenSet> tokens_;  // with a tokens file
  std::optional<asio::ip::tcp::acceptor> tlsAcceptor_;
  // The certificate of the moment; each connection keeps the one it began with.
  std::shared_ptr<asio::ssl::context> tls_;
  // Failed handshakes are logged at most once a minute, with their count.
  std::chrono::steady_clock::time_point lastTlsReport_{};
  std::uint64_t tlsUnreported_ = 0;
  std::unordered_map<std::string, std::shared_ptr<Tunnel>> tunnels_;
  // Names being granted (between the claim and the session's start).
  std::unordered_map<std::string, bool> pending_;
  std::size_t openPublic_ = 0;
  AddressTable limits_;
  Metrics metrics_;
  // Bytes held in stream buffers, copies under way and request heads.
  std::shared_ptr<base::ByteMeter> meter_;
  std::optional<asio::ip::tcp::acceptor> metricsAcceptor_;
  bool stopping_ = false;
  asio::steady_timer stopWake_;
  // The time limits of request heads and of idle public connections.
  base::DeadlineList headDeadlines_;
  base::DeadlineList idleDeadlines_;
  // Whether reading a head before waiting for it finds bytes (routeConnection).
  net::ReadGuess headGuess_;
};

}  // namespace quorvane::relay
