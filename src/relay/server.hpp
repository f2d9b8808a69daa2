// The relay: one TCP listener for tunnel clients and public traffic, and
// optionally a TLS listener for the same. The first request head of every
// connection decides what it is (by its Host, against the configured
// domain): a tunnel client's WebSocket upgrade on /connect, the relay's own
// /healthz, or public traffic for a tunnel, whose bytes then go raw through a
// Yamux stream of that tunnel's session.
//
// The pieces, each in its own file:
//   intake.hpp           accept, admission, TLS, the first head, routing
//   decide.hpp           where a head goes (pure)
//   shard.hpp            the sessions, the tunnel endpoint, public connections
//   public_conn.hpp      one public connection joined to one stream
//   registry.hpp         who holds which name (local_registry.hpp, registry_core.hpp)
//   metrics_listener.hpp the Prometheus listener
// Server wires them together and is what the command line runs.
//
// Everything runs on one io_context, in one shard; no locks.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "relay/config.hpp"
#include "relay/intake.hpp"
#include "relay/limits.hpp"
#include "relay/local_registry.hpp"
#include "relay/metrics.hpp"
#include "relay/metrics_listener.hpp"
#include "relay/shard.hpp"
#include "relay/tokens.hpp"

namespace quorvane::relay {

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
  Metrics& counters() { return shard_->counters(); }
  // The figures as a scrape sees them now.
  std::string renderMetricsNow() const;

  Server(Passkey, Config cfg, std::shared_ptr<std::optional<TokenSet>> tokens,
         std::shared_ptr<AddressTable> limits, std::shared_ptr<LocalRegistry> registry,
         std::shared_ptr<Shard> shard, std::shared_ptr<Intake> intake);

 private:
  // The tokens file again; a bad one keeps the tokens in use. Tunnels whose
  // token is gone, or whose name its patterns no longer allow, are closed.
  void reloadTokens();
  // The certificate and key again: new handshakes use the new ones, open
  // connections keep theirs. A file that does not load keeps the old ones;
  // one log line either way. Nothing without a TLS listener.
  void reloadCertificate();

  Config cfg_;
  std::shared_ptr<std::optional<TokenSet>> tokens_;  // with a tokens file
  std::shared_ptr<AddressTable> limits_;             // shared by every shard
  std::shared_ptr<LocalRegistry> registry_;
  std::shared_ptr<Shard> shard_;
  std::shared_ptr<Intake> intake_;
  std::shared_ptr<MetricsListener> metrics_;  // null without -metrics
  bool stopping_ = false;
};

}  // namespace quorvane::relay
