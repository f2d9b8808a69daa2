// A shard's intake: what happens to a connection from its accept until it
// is routed. Admission by the client's address (the per-address table all
// shards share: on the TLS listener a connection past a limit is closed
// before any handshake, and one address has a bounded number of handshakes
// in progress), on the TLS listener the handshake, then the first head read
// under its deadline (one deadline for the handshake and the head), then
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
  asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, bool tls);
  // The TLS handshake (`handshake`: its count for the client's address,
  // given back when it ends), then serveConnection.
  asio::awaitable<void> serveTls(asio::ip::tcp::socket sock, ClientAddress client, AddressSlot slot,
                                 AddressSlot handshake);
  // Reads the first head (by the deadline) and routes the connection.
  asio::awaitable<void> serveConnection(Link link, ClientAddress client,
                                        std::chrono::steady_clock::time_point deadline,
                                        AddressSlot slot);
  // serveConnection's first part, in a frame of its own: reads the first
  // head and serves or refuses what is not for a tunnel; true, with the
  // tunnel's name and the bytes to pass on (the head and what came behind
  // it), for a public connection.
  asio::awaitable<bool> routeConnection(Link& link, const ClientAddress& client,
                                        std::chrono::steady_clock::time_point deadline,
                                        std::string& name, std::string& bytes);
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

  std::shared_ptr<Shard> shard_;
  Config cfg_;
  asio::ip::tcp::acceptor acceptor_;
  std::optional<asio::ip::tcp::acceptor> tlsAcceptor_;
  // The certificate of the moment; each connection keeps the one it began with.
  std::shared_ptr<asio::ssl::context> tls_;
  std::uint16_t tlsPort_ = 0;  // the TLS listener's, for redirects
  std::shared_ptr<AddressTable> limits_;
  bool stopping_ = false;
  // Failed handshakes are logged at most once a minute, with their count.
  std::chrono::steady_clock::time_point lastTlsReport_{};
  std::uint64_t tlsUnreported_ = 0;
  // Whether reading a head before waiting for it finds bytes (routeConnection).
  net::ReadGuess headGuess_;
};

}  // namespace quorvane::relay
