#include "relay/server.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream_base.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/socket.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "relay/forwarding.hpp"
#include "relay/names.hpp"
#include "relay/replies.hpp"
#include "relay/tls_context.hpp"
#include "relay/tls_routing.hpp"
#include "httpwire/head_reader.hpp"
#include "net/accept.hpp"
#include "net/net_stream.hpp"
#include "net/tls_conn.hpp"

namespace quorvane::relay {
namespace {

using asio::ip::tcp;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// After the relay's own reply, what the client still sends is read and
// dropped for a short while, so that closing with unread bytes does not
// reset the connection before the client has read the reply.
constexpr auto lingerAfterReply = std::chrono::seconds(1);
constexpr std::size_t lingerBytes = 256 * 1024;

// The address alone, as X-Forwarded-For carries it: an IPv4 client of a
// dual-stack listener as IPv4, IPv6 without brackets.
std::string forwardedAddress(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::addressText(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  }
  return net::addressText(a);
}

}  // namespace

// Writes one of the relay's own replies and closes the connection.
asio::awaitable<void> writeOwnReply(tcp::socket& sock, std::string reply) {
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(reply), asTuple);
  (void)n;
  if (!ec) {
    std::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(sock.get_executor());
    timer.expires_after(lingerAfterReply);
    timer.async_wait([&sock](std::error_code e) {
      std::error_code ignore;
      if (!e) sock.cancel(ignore);
    });
    std::array<char, 4096> sink{};
    std::size_t total = 0;
    while (total < lingerBytes) {
      auto [rec, got] = co_await sock.async_read_some(asio::buffer(sink), asTuple);
      if (rec) break;
      total += got;
    }
    timer.cancel();
  }
  base::closeSocket(sock);
}

// The same over TLS: the reply, close_notify and FIN, what the client still
// sends read and dropped for a short while, then the close.
asio::awaitable<void> writeOwnReply(net::TlsConn& conn, std::string reply) {
  auto sent = co_await conn.write(std::span<const char>(reply.data(), reply.size()));
  if (sent) {
    conn.shutdownSend();
    asio::steady_timer timer(conn.socket().get_executor());
    timer.expires_after(lingerAfterReply);
    timer.async_wait([&conn](std::error_code e) {
      if (!e) conn.stopReading();
    });
    std::array<char, 4096> sink{};
    std::size_t total = 0;
    while (total < lingerBytes) {
      auto got = co_await conn.read(sink);
      if (!got) break;
      total += *got;
    }
    timer.cancel();
  }
  (void)co_await conn.close();
}

asio::awaitable<void> writeOwnReply(Link& link, std::string reply) {
  if (auto* sock = std::get_if<tcp::socket>(&link)) {
    co_await writeOwnReply(*sock, std::move(reply));
  } else {
    co_await writeOwnReply(*std::get<std::shared_ptr<net::TlsConn>>(link), std::move(reply));
  }
}

namespace {

// A listening socket on address ("host:port"; an empty host is every
// interface).
base::Result<tcp::acceptor> bindListener(const asio::any_io_executor& ex, const std::string& address) {
  auto fail = [&](std::string_view op, const std::error_code& ec) {
    return base::fail(fmt::format("listen tcp {}: {}: {}", address, op, base::platform::errorText(ec)));
  };
  auto hp = base::splitHostPort(address);
  if (!hp) return base::fail(fmt::format("listen tcp {}: {}", address, hp.error().text()));
  std::error_code ec;
  tcp::resolver resolver(ex);
  auto results = resolver.resolve(hp->host.empty() ? std::string("0.0.0.0") : hp->host, hp->port,
                                  tcp::resolver::passive, ec);
  if (ec) return fail("lookup", ec);
  if (results.empty()) return fail("lookup", asio::error::host_not_found);
  tcp::endpoint ep = results.begin()->endpoint();
  tcp::acceptor acceptor(ex);
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
#ifndef _WIN32
  // On Windows SO_REUSEADDR would let a second relay share the port.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acceptor.bind(ep, ec);
  if (ec) return fail("bind", ec);
  // Accepted sockets inherit TCP_NODELAY from the listener on Linux: no
  // setsockopt per connection.
  acceptor.set_option(tcp::no_delay(true), ec);
  if (ec) return fail("setsockopt", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return acceptor;
}

}  // namespace

base::Result<std::shared_ptr<Server>> Server::Listen(asio::any_io_executor ex, Config cfg) {
  std::optional<TokenSet> tokens;
  if (!cfg.tokensFile.empty()) {
    auto loaded = TokenSet::load(cfg.tokensFile);
    if (!loaded) return base::fail(loaded.error());
    tokens = std::move(*loaded);
  }
  std::shared_ptr<asio::ssl::context> tls;
  if (!cfg.tlsCert.empty()) {
    auto loaded = loadServerContext(cfg.tlsCert, cfg.tlsKey);
    if (!loaded) return base::fail(std::move(loaded.error()));
    tls = std::move(*loaded);
  }
  auto acceptor = bindListener(ex, cfg.listen);
  if (!acceptor) return base::fail(std::move(acceptor.error()));
  std::optional<tcp::acceptor> tlsAcceptor;
  if (tls) {
    auto bound = bindListener(ex, cfg.tlsListen);
    if (!bound) return base::fail(std::move(bound.error()));
    tlsAcceptor.emplace(std::move(*bound));
  }
  std::optional<tcp::acceptor> metrics;
  if (!cfg.metrics.empty()) {
    auto bound = bindListener(ex, cfg.metrics);
    if (!bound) return base::fail(std::move(bound.error()));
    metrics.emplace(std::move(*bound));
  }
  auto server = std::make_shared<Server>(Passkey{}, std::move(ex), std::move(cfg), std::move(*acceptor),
                                         std::move(metrics));
  server->tlsAcceptor_ = std::move(tlsAcceptor);
  server->tls_ = std::move(tls);
  server->tokens_ = std::move(tokens);
  return server;
}

Server::Server(Passkey, asio::any_io_executor ex, Config cfg, tcp::acceptor acceptor,
               std::optional<tcp::acceptor> metricsAcceptor)
    : ex_(std::move(ex)),
      cfg_(std::move(cfg)),
      acceptor_(std::move(acceptor)),
      limits_(AddressLimits{cfg_.maxConnsPerAddress, cfg_.connRate, cfg_.maxTunnelsPerAddress,
                            cfg_.trackedAddresses}),
      meter_(std::make_shared<base::ByteMeter>(cfg_.maxBuffered)),
      metricsAcceptor_(std::move(metricsAcceptor)),
      stopWake_(ex_),
      headDeadlines_(ex_),
      idleDeadlines_(ex_) {}

std::string Server::address() const {
  std::error_code ec;
  return net::endpointText(acceptor_.local_endpoint(ec));
}

void Server::reload() {
  reloadTokens();
  reloadCertificate();
}

std::optional<std::size_t> Server::tokenCount() const {
  if (!tokens_) return std::nullopt;
  return tokens_->tokens().size();
}

void Server::reloadTokens() {
  if (!tokens_) return;
  auto loaded = TokenSet::load(cfg_.tokensFile);
  if (!loaded) {
    base::logf("reload: {}; the {} token(s) in use are kept", loaded.error(),
               tokens_->tokens().size());
    return;
  }
  tokens_ = std::move(*loaded);
  base::logf("reload: {} token(s) from {}", tokens_->tokens().size(), cfg_.tokensFile);
  std::vector<std::shared_ptr<Tunnel>> revoked;
  for (auto& [name, t] : tunnels_) {
    if (!t->token) continue;
    const Token* now = tokens_->find(*t->token);
    if (now && nameAllowed(*now, name)) continue;
    base::logf("tunnel {} closed: {} (token={})", base::quote(name),
               now ? "its token no longer allows the name" : "its token was removed",
               tokenFingerprint(*t->token));
    revoked.push_back(t);
  }
  for (auto& t : revoked) {
    tunnels_.erase(t->name);
    retire(t);
  }
}

void Server::retire(std::shared_ptr<Tunnel> t) {
  asio::co_spawn(
      ex_,
      [](std::shared_ptr<Tunnel> tun) -> asio::awaitable<void> {
        // Bounded by the session's write timeout when the holder is silent.
        (void)co_await tun->session->goAway();
        tun->session->close();
      }(std::move(t)),
      asio::detached);
}

std::string Server::tlsAddress() const {
  if (!tlsAcceptor_) return {};
  std::error_code ec;
  return net::endpointText(tlsAcceptor_->local_endpoint(ec));
}

void Server::reloadCertificate() {
  if (!tls_) return;
  auto loaded = loadServerContext(cfg_.tlsCert, cfg_.tlsKey);
  if (!loaded) {
    base::logf("{}; the certificate in use stays", loaded.error());
    return;
  }
  tls_ = std::move(*loaded);
  base::logf("tls: certificate {} and key {} reloaded", cfg_.tlsCert, cfg_.tlsKey);
}

void Server::countTlsFailure(const std::string& peer, const std::string& why) {
  ++metrics_.tlsHandshakeFailures;
  ++metrics_.connections["tls_failed"];
  ++tlsUnreported_;
  auto now = std::chrono::steady_clock::now();
  if (lastTlsReport_ != std::chrono::steady_clock::time_point{} && now - lastTlsReport_ < std::chrono::minutes(1)) {
    return;
  }
  base::logf("tls: {} handshake(s) failed since the last report; the latest from {}: {}", tlsUnreported_, peer, why);
  lastTlsReport_ = now;
  tlsUnreported_ = 0;
}

std::string Server::metricsAddress() const {
  if (!metricsAcceptor_) return {};
  std::error_code ec;
  return net::endpointText(metricsAcceptor_->local_endpoint(ec));
}

asio::awaitable<void> Server::reply(Link& link, int status, std::string_view message,
                                    std::string_view extraFields) {
  ++metrics_.connections[std::to_string(status)];
  co_await writeOwnReply(link, ownReply(status, message, extraFields));
}

void Server::noteLimit(LimitCause cause, const std::string& addr) {
  std::string_view what, key;
  std::size_t limit = 0;
  switch (cause) {
    case LimitCause::connections:
      what = "open connections";
      key = "connections";
      limit = cfg_.maxConnsPerAddress;
      break;
    case LimitCause::rate:
      what = "new connections per second";
      key = "rate";
      limit = cfg_.connRate;
      break;
    case LimitCause::tunnels:
      what = "tunnels";
      key = "tunnels";
      limit = cfg_.maxTunnelsPerAddress;
      break;
    case LimitCause::addresses:
      what = "client addresses tracked";
      key = "addresses";
      limit = cfg_.trackedAddresses;
      break;
  }
  ++metrics_.limitHits[std::string(key)];
  if (!limits_.shouldLog(addr, cause, std::chrono::steady_clock::now())) return;
  if (cause == LimitCause::addresses) {
    base::logf("[WARN] limit: {} (limit {}); new addresses are dropped; further ones this minute not logged",
               what, limit);
  } else {
    base::logf("[WARN] limit: {} from {} (limit {}); further ones this minute not logged", what, addr,
               limit);
  }
}

asio::awaitable<void> Server::refuseConnection(Link link, AddressTable::Verdict verdict, std::string addr,
                                               AddressSlot slot) {
  if (verdict == AddressTable::Verdict::overRate) {
    noteLimit(LimitCause::rate, addr);
    co_await reply(link, 429, "too many new connections from your address; try again in a second",
                   "Retry-After: 1\r\n");
  } else {
    noteLimit(LimitCause::connections, addr);
    co_await reply(link, 429, "too many open connections from your address");
  }
  slot.release();
}

asio::awaitable<void> Server::Run() {
  auto self = shared_from_this();
  if (metricsAcceptor_) asio::co_spawn(ex_, serveMetrics(), asio::detached);
  if (tlsAcceptor_) asio::co_spawn(ex_, acceptLoop(*tlsAcceptor_, true), asio::detached);
  co_await acceptLoop(acceptor_, false);
  co_await drain();
}

asio::awaitable<void> Server::acceptLoop(tcp::acceptor& acceptor, bool tls) {
  auto self = shared_from_this();
  auto lastComplaint = std::chrono::steady_clock::time_point{};
  while (!stopping_) {
    // The client's address comes with the accept (no getpeername per
    // connection).
    tcp::endpoint remote;
    // Non-blocking from the accept on (accept4): no ioctl per connection.
    auto [ec, sock] = co_await net::accept(acceptor, remote);
    if (stopping_) break;
    if (ec) {
      // Out of descriptors, most likely: say so once a minute, pause, go on.
      auto now = std::chrono::steady_clock::now();
      if (now - lastComplaint >= std::chrono::minutes(1)) {
        base::logf("accept: {}", base::platform::errorText(ec));
        lastComplaint = now;
      }
      asio::steady_timer pause(ex_);
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asTuple);
      continue;
    }
    std::error_code ignored;
    std::string addr = net::addressText(remote.address());
    auto verdict = limits_.admitConnection(addr, std::chrono::steady_clock::now());
    if (verdict == AddressTable::Verdict::drop) {
      ++metrics_.connections["dropped"];
      noteLimit(limits_.size() >= cfg_.trackedAddresses ? LimitCause::addresses : LimitCause::connections,
                addr);
      base::closeSocket(sock);
      continue;
    }
    AddressSlot slot(&limits_, addr, AddressSlot::Kind::connection);
    // (TCP_NODELAY comes from the listener. The socket is non-blocking where
    // accept4 made it so; else one ioctl here, before Asio's first operation
    // would make its own.)
    if (!sock.non_blocking()) sock.non_blocking(true, ignored);
    if (tls) {
      // Refused or not, a TLS client gets its answer over TLS.
      base::spawnDetached(ex_, serveTls(std::move(sock), remote, std::move(slot), verdict));
      continue;
    }
    if (verdict != AddressTable::Verdict::ok) {
      base::spawnDetached(ex_, refuseConnection(Link(std::move(sock)), verdict, std::move(addr), std::move(slot)));
      continue;
    }
    base::spawnDetached(ex_, serveConnection(Link(std::move(sock)), remote,
                                             std::chrono::steady_clock::now() + cfg_.headTimeout, std::move(slot)));
  }
}

void Server::Stop() {
  if (stopping_) return;
  stopping_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  if (metricsAcceptor_) metricsAcceptor_->close(ignored);
  if (tlsAcceptor_) tlsAcceptor_->close(ignored);
}

asio::awaitable<void> Server::serveTls(tcp::socket sock, tcp::endpoint remote, AddressSlot slot,
                                       AddressTable::Verdict verdict) {
  auto deadline = std::chrono::steady_clock::now() + cfg_.headTimeout;
  std::error_code ec;
  // (The client's address is known: no getsockname and getpeername unless an
  // error text needs them.)
  auto stream = std::make_unique<net::NetStream>(std::move(sock), tls_, remote);
  // The handshake and the first head share one deadline.
  asio::steady_timer timer(ex_);
  bool handshaking = true;
  bool timedOut = false;
  timer.expires_at(deadline);
  timer.async_wait([&, s = stream.get()](std::error_code e) {
    if (e || !handshaking) return;
    timedOut = true;
    s->cancel();
  });
  ec = co_await stream->handshake(true);
  handshaking = false;
  timer.cancel();
  if (ec) {
    countTlsFailure(net::endpointText(remote), timedOut ? std::string("no handshake within ") + base::formatDuration(cfg_.headTimeout)
                                   : net::errorMessage(ec));
    // A connection over a limit counts as a hit even when it never got as
    // far as its 429.
    if (verdict != AddressTable::Verdict::ok) {
      noteLimit(verdict == AddressTable::Verdict::overRate ? LimitCause::rate : LimitCause::connections,
                net::addressText(remote.address()));
    }
    stream->closeSocket();
    co_return;
  }
  Link link(std::make_shared<net::TlsConn>(std::move(stream)));
  if (verdict != AddressTable::Verdict::ok) {
    co_await refuseConnection(std::move(link), verdict, net::addressText(remote.address()), std::move(slot));
    co_return;
  }
  co_await serveConnection(std::move(link), remote, deadline, std::move(slot));
}

asio::awaitable<void> Server::drain() {
  base::logf("stopping: Go Away sent to {} tunnel(s); open connections get up to {} to finish",
             tunnels_.size(), base::formatDuration(cfg_.drain));
  for (auto& [name, t] : tunnels_) asio::co_spawn(ex_, t->session->goAway(), asio::detached);
  auto deadline = std::chrono::steady_clock::now() + cfg_.drain;
  // Woken when the last public connection ends (see PublicConn), else at
  // the deadline.
  while (openPublic_ > 0 && std::chrono::steady_clock::now() < deadline) {
    stopWake_.expires_at(deadline);
    co_await stopWake_.async_wait(asTuple);
  }
  auto left = tunnels_;
  for (auto& [name, t] : left) t->session->close();
  base::logf("stopped ({} connection(s) still open were closed)", openPublic_);
}

asio::awaitable<void> Server::serveConnection(Link link, tcp::endpoint remote,
                                              std::chrono::steady_clock::time_point deadline, AddressSlot slot) {
  std::string name;
  std::string bytes;
  // The head is read by a task of its own, so that its frame (the head
  // reader, the timer, the request's parts) is gone while the connection
  // lives on.
  if (!co_await routeConnection(link, remote, deadline, name, bytes)) co_return;
  co_await servePublic(std::move(link), std::move(name), std::move(bytes), std::move(slot));
}

asio::awaitable<bool> Server::routeConnection(Link& link, const tcp::endpoint& remote,
                                              std::chrono::steady_clock::time_point deadline, std::string& name,
                                              std::string& bytes) {
  auto* plain = std::get_if<tcp::socket>(&link);
  std::shared_ptr<net::TlsConn> tls = plain != nullptr ? nullptr : std::get<std::shared_ptr<net::TlsConn>>(link);
  tcp::socket& sock = plain != nullptr ? *plain : tls->socket();
  // Routing needs the Host field only; a request to the relay itself is
  // parsed again whole (serveRelayRequest).
  httpwire::HeadReader reader(cfg_.maxHead, httpwire::HeadReader::Fields::none);
  base::MeteredBytes headHeld(meter_.get());

  // At the deadline, the read under way is cancelled.
  struct HeadWatch : base::DeadlineList::Entry {
    explicit HeadWatch(tcp::socket& s)
        : Entry([](Entry& e) {
            auto& w = static_cast<HeadWatch&>(e);
            w.timedOut = true;
            std::error_code ignored;
            w.sock.cancel(ignored);
          }),
          sock(s) {}
    tcp::socket& sock;
    bool timedOut = false;
  } watch(sock);
  headDeadlines_.place(watch, deadline);
  const bool& timedOut = watch.timedOut;
  for (;;) {
    auto status = reader.feed(bytes);
    if (status == httpwire::HeadReader::Status::done) break;
    if (status == httpwire::HeadReader::Status::tooLarge) {
      headDeadlines_.remove(watch);
      co_await reply(link, 431, "request head too large");
      co_return false;
    }
    if (status == httpwire::HeadReader::Status::malformed) {
      headDeadlines_.remove(watch);
      co_await reply(link, 400, "malformed request: " + reader.error());
      co_return false;
    }
    // Over the buffer cap, heads wait too (their time limit still runs).
    while (meter_->over() && !timedOut) co_await meter_->waitRoom(std::chrono::seconds(1));
    if (timedOut) {
      co_await reply(link, 408, "request head not received in time");
      co_return false;
    }
    std::size_t had = bytes.size();
    // (A TLS stream reads this straight into place: the size is that of its
    // own buffer, which stays empty for the bytes behind the head.)
    bytes.resize(had + net::NetStream::readBufferSize);
    std::size_t n = 0;
    bool failed = false;
    if (plain != nullptr) {
      // A new connection's head is usually there by the time it is accepted:
      // it is taken at once, without a round through the event loop (Asio
      // posts the completion of a read even when the read found its bytes at
      // once). The read is not tried while such reads keep finding nothing.
      auto room = asio::buffer(bytes.data() + had, net::NetStream::readBufferSize);
      std::error_code rec;
      bool nothing = true;
      if (plain->non_blocking() && headGuess_.worthTrying()) {
        n = plain->read_some(room, rec);
        nothing = rec == asio::error::would_block || rec == asio::error::try_again;
        headGuess_.record(!nothing);
      }
      if (nothing) std::tie(rec, n) = co_await plain->async_read_some(room, asTuple);
      failed = static_cast<bool>(rec);
    } else {
      auto got = co_await tls->read(std::span<char>(bytes.data() + had, net::NetStream::readBufferSize));
      failed = !got;
      if (got) n = *got;
    }
    bytes.resize(had + n);
    headHeld.set(bytes.capacity());
    if (failed) {
      headDeadlines_.remove(watch);
      if (timedOut) {
        co_await reply(link, 408, "request head not received in time");
      } else {
        ++metrics_.connections["closed"];
        base::closeSocket(sock);
      }
      co_return false;
    }
  }
  headDeadlines_.remove(watch);
  headHeld.set(0);

  const httpwire::RequestHead& head = reader.head();
  RequestInfo req;
  req.method = head.method;
  req.major = head.major;
  req.minor = head.minor;
  req.headLength = reader.headSize();
  req.host = httpwire::normalizeHost(head.host);
  // The path and query of an origin-form or absolute-form target.
  std::string_view target = head.target;
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    auto slash = target.find('/', scheme + 3);
    auto query = target.find('?', scheme + 3);
    target = target.substr(std::min(slash, query) == std::string_view::npos ? target.size() : std::min(slash, query));
  }
  auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));

  Route route = routeHost(req.host, cfg_.domain);
  switch (route.kind) {
    case Route::Kind::relay:
      {
        httpwire::HeadReader whole(cfg_.maxHead);
        whole.feed(bytes);
        co_await serveRelayRequest(std::move(link), req, whole.head().fields, std::move(bytes),
                                   net::endpointText(remote));
      }
      co_return false;
    case Route::Kind::tooDeep:
      co_await reply(link, 404, fmt::format("no tunnel named {} here", base::quote(req.host)));
      co_return false;
    case Route::Kind::tunnel:
      if (tls) {
        // A browser may send requests for another name on a connection it
        // opened for this one; the client must open one for that name.
        std::string serverName = tls->serverName();
        if (misdirected(route.name, serverName, cfg_.domain)) {
          co_await reply(link, 421,
                         fmt::format("this connection was opened for {}, not for {}", base::quote(serverName),
                                     base::quote(req.host)));
          co_return false;
        }
      } else if (cfg_.redirectHttp && tlsAcceptor_) {
        std::error_code ignored;
        std::string location = httpsLocation(req.host, tlsAcceptor_->local_endpoint(ignored).port(), head.target);
        co_await reply(link, 308, "this address is served over https: " + location,
                       "Location: " + location + "\r\n");
        co_return false;
      }
      if (cfg_.forwardedHeaders) {
        // The scheme is the listener's: https on the TLS one, http on the plain one.
        // (What came behind the head is carried over unchanged.)
        bytes = addForwardingFields(bytes, forwardedAddress(remote.address()), tls ? "https" : "http", head.host);
      }
      name = std::move(route.name);
      co_return true;
  }
  co_return false;
}

asio::awaitable<void> Server::serveRelayRequest(Link link, const RequestInfo& req,
                                                const httpwire::Header& fields, std::string bytes,
                                                std::string peer) {
  if (req.path == "/connect") {
    co_await serveTunnelClient(std::move(link), req, fields, std::move(bytes), std::move(peer));
    co_return;
  }
  if (req.path == "/healthz" && (req.method == "GET" || req.method == "HEAD")) {
    co_await reply(link, 200, stopping_ ? "stopping" : "ok");
    co_return;
  }
  co_await reply(link, 404, fmt::format("nothing here; tunnels are reached as NAME.{}", cfg_.domain));
}

asio::awaitable<base::Result<std::string>> Server::claimName(const std::string& asked, const Token* token,
                                                             const std::string& peer) {
  auto taken = [this](const std::string& n) { return tunnels_.contains(n) || pending_.contains(n); };
  auto full = [this] { return tunnels_.size() + pending_.size() >= cfg_.maxTunnels; };
  std::string wanted = asked;
  // A token whose first pattern is a plain name: asking for no name is
  // asking for that one.
  if (wanted.empty() && token && !token->patterns.front().ends_with('*'))
    wanted = token->patterns.front();
  if (wanted.empty()) {
    if (full()) co_return base::fail("too many tunnels");
    // 36^8 names: a clash is rare, and a few draws settle it.
    for (int i = 0; i < 16; ++i) {
      std::string name = token ? nameForToken(*token) : randomName();
      if (taken(name) || !checkName(name, cfg_.reserved)) continue;
      pending_[name] = true;
      co_return name;
    }
    co_return base::fail("no free name found");
  }
  auto checked = checkName(wanted, cfg_.reserved);
  if (!checked) co_return base::fail(checked.error());
  std::string name = std::move(*checked);
  if (token && !nameAllowed(*token, name)) {
    co_return base::fail(
        fmt::format("subdomain {} is not allowed for this token", base::quote(name)));
  }
  auto inUse = [&] { return base::fail(fmt::format("subdomain {} is in use", base::quote(name))); };
  if (pending_.contains(name)) co_return inUse();
  auto held = tunnels_.find(name);
  if (held == tunnels_.end()) {
    if (full()) co_return base::fail("too many tunnels");
    pending_[name] = true;
    co_return name;
  }
  std::shared_ptr<Tunnel> holder = held->second;
  if (token) {
    // With tokens, a name changes hands only between clients of the same
    // token, and then at once: it is the same client come back, or another
    // of its machines taking over.
    if (!holder->token || !sameDigest(*holder->token, token->digest)) co_return inUse();
    base::logf(
        "tunnel {}: taken over by {} with the same token (token={}); the session from {} is closed",
        base::quote(name), peer, token->fingerprint, holder->client);
    tunnels_.erase(held);
    retire(holder);
    ++metrics_.takeovers;
    pending_[name] = true;
    co_return name;
  }
  // A client that lost its connection comes back for its name while the
  // relay may not have noticed the loss yet: the holder must prove it is
  // alive by answering a Ping in time, or it loses the name.
  pending_[name] = true;
  auto rtt = co_await holder->session->ping(cfg_.takeoverWait);
  pending_.erase(name);
  if (rtt) co_return inUse();
  held = tunnels_.find(name);
  if (held == tunnels_.end() || held->second != holder) {
    if (held != tunnels_.end() || pending_.contains(name)) co_return inUse();
  } else {
    base::logf("tunnel {}: its holder {} did not answer a Ping within {}; the name is taken over",
               base::quote(name), holder->client, base::formatDuration(cfg_.takeoverWait));
    tunnels_.erase(held);
    holder->session->close();
    ++metrics_.takeovers;
  }
  pending_[name] = true;
  co_return name;
}

asio::awaitable<void> Server::watchTunnel(std::shared_ptr<Tunnel> t) {
  base::Error cause = co_await t->session->waitClosed();
  auto it = tunnels_.find(t->name);
  if (it != tunnels_.end() && it->second == t) tunnels_.erase(it);
  t->slot.release();
  metrics_.bytesIn += t->bytesIn;
  metrics_.bytesOut += t->bytesOut;
  auto lasted = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t->started);
  base::logf("tunnel {} ended after {}: {}; {} stream(s), {} bytes in, {} bytes out", base::quote(t->name),
             base::formatDuration(lasted), cause, t->streams, t->bytesIn, t->bytesOut);
}

}  // namespace quorvane::relay
