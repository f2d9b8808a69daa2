// A shard's intake: what happens to a connection from its accept until it
// is routed. From a trusted load balancer (-proxy-protocol-from) first the
// PROXY protocol header, which names the client. Admission by the client's
// address (the per-address table all shards share: on the TLS listener a
// connection past a limit is closed before any handshake, and one address
// has a bounded number of handshakes in progress), on the TLS listener the
// handshake, then the first head read under its deadline (one deadline for
// the PROXY header, the handshake and the head), then
// decide() (decide.hpp): the relay's own requests (the tunnel endpoint on
// /connect, /healthz, 404) and its own refusals are answered here; public
// traffic goes to the shard with the head's bytes and the forwarding fields.
//
// With shards, every shard runs an intake of its own on listeners bound
// with SO_REUSEPORT to the same addresses; a routed connection whose name
// another shard holds is handed to that shard (link.hpp says how).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/read_guess.hpp"
#include "relay/client_address.hpp"
#include "relay/config.hpp"
#include "relay/limits.hpp"
#include "relay/link.hpp"
#include "relay/shard.hpp"

namespace quorvane::relay {

class Intake : public std::enable_shared_from_this<Intake> {
 public:
  // `tls`: the TLS listener and the certificate of the moment, when the
  // configuration names them.
  Intake(std::shared_ptr<Shard> shard, const Config& cfg, asio::ip::tcp::acceptor acceptor,
         std::optional<asio::ip::tcp::acceptor> tlsAcceptor,
         std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<AddressTable> limits);

  // Accepts on both listeners until stop().
  asio::awaitable<void> run();
  void stop();

  std::string address() const;
  std::string tlsAddress() const;  // empty without a TLS listener
  bool hasTls() const { return tls_ != nullptr; }
  // The certificate for new handshakes; open connections keep theirs.
  void setCertificate(std::shared_ptr<asio::ssl::context> tls) { tls_ = std::move(tls); }

 private:
  using Clock = std::chrono::steady_clock;

  // What the intake knows of a connection from its accept on.
  struct Arrival {
    // From the socket, or from the PROXY header of a trusted balancer.
    ClientAddress client;
    // Whether it came from a trusted balancer (its PROXY header read).
    bool balanced = false;
    // Of the PROXY header, the TLS handshake and the first head, together.
    Clock::time_point deadline;
  };
  // What admission gave a connection it did not close.
  struct Admitted {
    AddressTable::Verdict verdict;  // ok, overRate or overOpen (plain only)
    AddressSlot slot;               // its count of open connections
    AddressSlot handshake;          // TLS: its count of handshakes in progress
  };
  // Failures of one kind, logged at most once a minute with their count.
  struct FailureLog {
    Clock::time_point last{};
    std::uint64_t unreported = 0;
    // Counts one: the count to log now, if a line is due.
    std::optional<std::uint64_t> count(Clock::time_point now);
  };

  asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, bool tls);
  // Admission by the client's address: nothing, the connection closed and
  // counted, when a limit closes it at once (closedAtAccept, and on the
  // TLS listener the handshakes in progress).
  std::optional<Admitted> admit(asio::ip::tcp::socket& sock, const ClientAddress& client, bool tls,
                                Clock::time_point now);
  // An admitted connection's task: the TLS one, the 429, or the head read.
  // `bytes`: what was read of it already (behind a PROXY header).
  void start(asio::ip::tcp::socket sock, Arrival arrival, bool tls, Admitted admitted,
             std::string bytes);
  // A connection from a trusted balancer: its PROXY header (by the
  // deadline), then admission as the client it names.
  asio::awaitable<void> serveBalanced(asio::ip::tcp::socket sock, asio::ip::tcp::endpoint remote,
                                      bool tls, Clock::time_point deadline);
  // The TLS handshake (admitted.handshake given back when it ends), then
  // serveConnection. With the PROXY protocol on, a connection from
  // elsewhere that starts with a PROXY header is closed first.
  asio::awaitable<void> serveTls(asio::ip::tcp::socket sock, Arrival arrival, Admitted admitted);
  // Reads the first head (by the deadline) and routes the connection.
  asio::awaitable<void> serveConnection(Link link, Arrival arrival, AddressSlot slot,
                                        std::string bytes);
  // serveConnection's first part, in a frame of its own: reads the first
  // head (after `bytes`, what was read already) and serves or refuses what
  // is not for a tunnel; true, with the tunnel's name and the bytes to pass
  // on (the head and what came behind it), for a public connection.
  asio::awaitable<bool> routeConnection(Link& link, const Arrival& arrival, std::string& name,
                                        std::string& bytes);
  asio::awaitable<void> serveRelayRequest(Link link, const RequestInfo& req,
                                          const base::FieldMap& fields, std::string bytes,
                                          ClientAddress client);
  // A connection closed at accept by a per-address limit: counted as
  // dropped and as a hit of `cause`.
  void dropConnection(asio::ip::tcp::socket& sock, LimitCause cause, const ClientAddress& client);
  // A plain connection refused at once by a per-address limit: its 429.
  asio::awaitable<void> refuseConnection(Link link, AddressTable::Verdict verdict,
                                         ClientAddress client, AddressSlot slot);
  void countTlsFailure(const ClientAddress& client, const std::string& why);
  // A connection from a trusted balancer without a valid PROXY header, and
  // one from elsewhere with one: counted, logged once a minute, closed.
  void refuseBadProxyHeader(asio::ip::tcp::socket& sock, const asio::ip::tcp::endpoint& remote,
                            std::string_view why);
  void refuseUntrustedProxyHeader(asio::ip::tcp::socket& sock, const ClientAddress& client);

  std::shared_ptr<Shard> shard_;
  Config cfg_;
  asio::ip::tcp::acceptor acceptor_;
  std::optional<asio::ip::tcp::acceptor> tlsAcceptor_;
  // The certificate of the moment; each connection keeps the one it began with.
  std::shared_ptr<asio::ssl::context> tls_;
  std::uint16_t tlsPort_ = 0;  // the TLS listener's, for redirects
  std::shared_ptr<AddressTable> limits_;
  bool stopping_ = false;
  FailureLog tlsFailures_, badProxyHeaders_, untrustedProxyHeaders_;
  // Whether reading a head before waiting for it finds bytes (routeConnection).
  net::ReadGuess headGuess_;
};

}  // namespace quorvane::relay
