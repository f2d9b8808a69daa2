#include "relay/intake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <tuple>
#include <utility>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/socket.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "httpwire/head_reader.hpp"
#include "net/accept.hpp"
#include "net/net_stream.hpp"
#include "net/tls_conn.hpp"
#include "relay/buffer_accounts.hpp"
#include "relay/decide.hpp"
#include "relay/forwarding.hpp"
#include "relay/head_watch.hpp"
#include "relay/proxy_header.hpp"
#include "relay/proxy_read.hpp"

namespace quorvane::relay {
namespace {

using asio::ip::tcp;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The limit for which a connection is closed at accept without a word, if
// any: over twice the open limit, no room in the address table, or, on the
// TLS listener, past any limit. A TLS handshake costs the relay far more
// CPU than the connection itself, so a client over its rate or its open
// connections gets none: a readable 429 is not worth that to a client that
// is over its limits (a plain connection still gets its 429, cheaply).
std::optional<LimitCause> closedAtAccept(AddressTable::Verdict verdict, bool tls) {
  switch (verdict) {
    case AddressTable::Verdict::ok:
      return std::nullopt;
    case AddressTable::Verdict::overRate:
      return tls ? std::optional(LimitCause::rate) : std::nullopt;
    case AddressTable::Verdict::overOpen:
      return tls ? std::optional(LimitCause::connections) : std::nullopt;
    case AddressTable::Verdict::drop:
      return LimitCause::connections;
    case AddressTable::Verdict::full:
      return LimitCause::addresses;
  }
  return std::nullopt;
}

}  // namespace

Intake::Intake(std::shared_ptr<Shard> shard, const Config& cfg, tcp::acceptor acceptor,
               std::optional<tcp::acceptor> tlsAcceptor, std::shared_ptr<asio::ssl::context> tls,
               std::shared_ptr<AddressTable> limits)
    : shard_(std::move(shard)),
      cfg_(cfg),
      acceptor_(std::move(acceptor)),
      tlsAcceptor_(std::move(tlsAcceptor)),
      tls_(std::move(tls)),
      limits_(std::move(limits)) {
  if (tlsAcceptor_) {
    std::error_code ignored;
    tlsPort_ = tlsAcceptor_->local_endpoint(ignored).port();
  }
}

std::string Intake::address() const {
  std::error_code ec;
  return net::endpointText(acceptor_.local_endpoint(ec));
}

std::string Intake::tlsAddress() const {
  if (!tlsAcceptor_) return {};
  std::error_code ec;
  return net::endpointText(tlsAcceptor_->local_endpoint(ec));
}

void Intake::stop() {
  if (stopping_) return;
  stopping_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  if (tlsAcceptor_) tlsAcceptor_->close(ignored);
}

asio::awaitable<void> Intake::run() {
  auto self = shared_from_this();
  if (tlsAcceptor_)
    asio::co_spawn(shard_->executor(), acceptLoop(*tlsAcceptor_, true), asio::detached);
  co_await acceptLoop(acceptor_, false);
}

std::optional<std::uint64_t> Intake::FailureLog::count(Clock::time_point now) {
  ++unreported;
  if (last != Clock::time_point{} && now - last < std::chrono::minutes(1)) return std::nullopt;
  last = now;
  return std::exchange(unreported, 0);
}

void Intake::countTlsFailure(const ClientAddress& client, const std::string& why) {
  Metrics& metrics = shard_->counters();
  ++metrics.tlsHandshakeFailures;
  ++metrics.connections["tls_failed"];
  if (auto n = tlsFailures_.count(Clock::now())) {
    base::logf("tls: {} handshake(s) failed since the last report; the latest from {}: {}", *n,
               client.textWithPort(), why);
  }
}

void Intake::refuseBadProxyHeader(tcp::socket& sock, const tcp::endpoint& remote,
                                  std::string_view why) {
  ++shard_->counters().connections["proxy_invalid"];
  if (auto n = badProxyHeaders_.count(Clock::now())) {
    base::logf(
        "proxy: {} connection(s) from -proxy-protocol-from networks closed without a valid PROXY "
        "protocol header since the last report; the latest from {}: {}",
        *n, ClientAddress(remote).textWithPort(), why);
  }
  base::closeSocket(sock);
}

void Intake::refuseUntrustedProxyHeader(tcp::socket& sock, const ClientAddress& client) {
  ++shard_->counters().connections["proxy_untrusted"];
  if (auto n = untrustedProxyHeaders_.count(Clock::now())) {
    base::logf(
        "proxy: {} connection(s) closed for a PROXY protocol header from an address "
        "-proxy-protocol-from does not list, since the last report; the latest from {}",
        *n, client.textWithPort());
  }
  base::closeSocket(sock);
}

asio::awaitable<void> Intake::refuseConnection(Link link, AddressTable::Verdict verdict,
                                               ClientAddress client, AddressSlot slot) {
  if (verdict == AddressTable::Verdict::overRate) {
    shard_->noteLimit(LimitCause::rate, client);
    co_await shard_->reply(link, 429,
                           "too many new connections from your address; try again in a second",
                           "Retry-After: 1\r\n");
  } else {
    shard_->noteLimit(LimitCause::connections, client);
    co_await shard_->reply(link, 429, "too many open connections from your address");
  }
  slot.release();
}

asio::awaitable<void> Intake::acceptLoop(tcp::acceptor& acceptor, bool tls) {
  auto self = shared_from_this();
  const asio::any_io_executor& ex = shard_->executor();
  auto lastComplaint = Clock::time_point{};
  while (!stopping_) {
    // The client's address comes with the accept (no getpeername per
    // connection).
    tcp::endpoint remote;
    // Non-blocking from the accept on (accept4): no ioctl per connection.
    auto [ec, sock] = co_await net::accept(acceptor, remote);
    if (stopping_) break;
    if (ec) {
      // Out of descriptors, most likely: say so once a minute, pause, go on.
      auto now = Clock::now();
      if (now - lastComplaint >= std::chrono::minutes(1)) {
        base::logf("accept: {}", base::platform::errorText(ec));
        lastComplaint = now;
      }
      asio::steady_timer pause(ex);
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asTuple);
      continue;
    }
    const auto now = Clock::now();
    // A trusted balancer's connection is admitted once its PROXY header
    // has said whose it is.
    const bool balanced = cfg_.proxyProtocolFrom.contains(remote.address());
    std::optional<Admitted> admitted;
    const ClientAddress client(remote);
    if (!balanced) {
      admitted = admit(sock, client, tls, now);
      if (!admitted) continue;
    }
    // (TCP_NODELAY comes from the listener. The socket is non-blocking where
    // accept4 made it so; else one ioctl here, before Asio's first operation
    // would make its own.)
    std::error_code ignored;
    if (!sock.non_blocking()) sock.non_blocking(true, ignored);
    if (balanced) {
      base::spawnDetached(ex, serveBalanced(std::move(sock), remote, tls, now + cfg_.headTimeout));
      continue;
    }
    start(std::move(sock), Arrival{client, false, now + cfg_.headTimeout}, tls,
          std::move(*admitted), {});
  }
}

std::optional<Intake::Admitted> Intake::admit(tcp::socket& sock, const ClientAddress& client,
                                              bool tls, Clock::time_point now) {
  auto [verdict, slot] = limits_->admitConnection(client, now);
  if (auto cause = closedAtAccept(verdict, tls)) {
    dropConnection(sock, *cause, client);
    return std::nullopt;
  }
  // The handshakes one address may have in progress are bounded too: a
  // stalled one holds its buffers until the head time-out.
  AddressSlot handshake;
  if (tls) {
    auto taken = limits_->admitHandshake(client, now);
    if (!taken) {
      dropConnection(sock, LimitCause::handshakes, client);
      return std::nullopt;
    }
    handshake = std::move(*taken);
  }
  return Admitted{verdict, std::move(slot), std::move(handshake)};
}

void Intake::start(tcp::socket sock, Arrival arrival, bool tls, Admitted admitted,
                   std::string bytes) {
  const asio::any_io_executor& ex = shard_->executor();
  if (tls) {
    base::spawnDetached(ex, serveTls(std::move(sock), std::move(arrival), std::move(admitted)));
  } else if (admitted.verdict != AddressTable::Verdict::ok) {
    base::spawnDetached(ex, refuseConnection(Link(std::move(sock)), admitted.verdict,
                                             arrival.client, std::move(admitted.slot)));
  } else {
    base::spawnDetached(ex, serveConnection(Link(std::move(sock)), std::move(arrival),
                                            std::move(admitted.slot), std::move(bytes)));
  }
}

void Intake::dropConnection(tcp::socket& sock, LimitCause cause, const ClientAddress& client) {
  ++shard_->counters().connections["dropped"];
  shard_->noteLimit(cause, client);
  base::closeSocket(sock);
}

asio::awaitable<void> Intake::serveBalanced(tcp::socket sock, tcp::endpoint remote, bool tls,
                                            Clock::time_point deadline) {
  auto self = shared_from_this();
  std::string bytes;
  ProxyRead got;
  {
    HeadWatch watch(sock);
    shard_->headDeadlines().place(watch, deadline);
    // (TLS: exactly the header is read, so the handshake starts at the
    // ClientHello.)
    got = co_await readProxyHeader(sock, watch.timedOut, tls ? nullptr : &bytes);
  }
  switch (got.status) {
    case ProxyRead::Status::done:
      break;
    case ProxyRead::Status::invalid:
      refuseBadProxyHeader(sock, remote, got.reason);
      co_return;
    case ProxyRead::Status::timedOut:
      refuseBadProxyHeader(
          sock, remote,
          "no PROXY protocol header within " + base::formatDuration(cfg_.headTimeout));
      co_return;
    case ProxyRead::Status::closed:
      ++shard_->counters().connections["closed"];
      base::closeSocket(sock);
      co_return;
  }
  // LOCAL (the balancer's own health check) and UNKNOWN name no client: the
  // connection is the balancer's.
  const ClientAddress client(got.header.addresses ? got.header.addresses->source : remote);
  auto admitted = admit(sock, client, tls, Clock::now());
  if (!admitted) co_return;
  start(std::move(sock), Arrival{client, true, deadline}, tls, std::move(*admitted),
        std::move(bytes));
}

asio::awaitable<void> Intake::serveTls(tcp::socket sock, Arrival arrival, Admitted admitted) {
  auto self = shared_from_this();
  HeadWatch watch(sock);
  shard_->headDeadlines().place(watch, arrival.deadline);
  if (!arrival.balanced && !cfg_.proxyProtocolFrom.empty()) {
    // A PROXY header from an address that may not send one: an attack or
    // a misconfigured balancer; either way nothing it says is believed.
    ProxyPeek first = co_await peekForProxyHeader(sock, watch.timedOut);
    if (first != ProxyPeek::other) {
      watch.leave();
      if (first == ProxyPeek::header) {
        refuseUntrustedProxyHeader(sock, arrival.client);
      } else if (watch.timedOut) {
        countTlsFailure(arrival.client,
                        "no handshake within " + base::formatDuration(cfg_.headTimeout));
        base::closeSocket(sock);
      } else {
        ++shard_->counters().connections["closed"];
        base::closeSocket(sock);
      }
      co_return;
    }
  }
  std::error_code ec;
  // (The client's address is known: no getsockname and getpeername unless an
  // error text needs them.)
  auto stream = std::make_unique<net::NetStream>(
      std::move(sock), tls_, tcp::endpoint(arrival.client.address(), arrival.client.port()));
  // The handshake and the first head share one deadline.
  watch.sock = &stream->socket();
  ec = co_await stream->handshake(true);
  const bool timedOut = watch.timedOut;
  watch.leave();
  admitted.handshake.release();
  if (ec) {
    countTlsFailure(arrival.client, timedOut ? std::string("no handshake within ") +
                                                   base::formatDuration(cfg_.headTimeout)
                                             : net::errorMessage(ec));
    stream->closeSocket();
    co_return;
  }
  ++shard_->counters().tlsHandshakes;
  Link link(std::make_shared<net::TlsConn>(std::move(stream)));
  co_await serveConnection(std::move(link), std::move(arrival), std::move(admitted.slot), {});
}

asio::awaitable<void> Intake::serveConnection(Link link, Arrival arrival, AddressSlot slot,
                                              std::string bytes) {
  std::string name;
  // The head is read by a task of its own, so that its frame (the head
  // reader, the timer, the request's parts) is gone while the connection
  // lives on.
  if (!co_await routeConnection(link, arrival, name, bytes)) co_return;
  co_await shard_->servePublic(std::move(link), std::move(name), std::move(bytes), std::move(slot),
                               addressAccountKey(arrival.client.key()));
}

asio::awaitable<bool> Intake::routeConnection(Link& link, const Arrival& arrival, std::string& name,
                                              std::string& bytes) {
  auto* plain = link.plain();
  net::TlsConn* tls = link.tls();
  tcp::socket& sock = link.socket();
  Shard& shard = *shard_;
  // Routing needs the Host field only; a request to the relay itself is
  // parsed again whole (serveRelayRequest).
  httpwire::HeadReader reader(cfg_.maxHead, httpwire::HeadReader::Fields::none);
  // Heads have a budget of their own, shared fairly among client addresses.
  HeadBytes headHeld(shard.headMeter(), addressAccountKey(arrival.client.key()));

  // At the deadline, the read under way is cancelled.
  HeadWatch watch(sock);
  shard.headDeadlines().place(watch, arrival.deadline);
  const bool& timedOut = watch.timedOut;
  for (;;) {
    auto status = reader.feed(bytes);
    if (status == httpwire::HeadReader::Status::done) break;
    if (status == httpwire::HeadReader::Status::tooLarge) {
      watch.leave();
      co_await shard.reply(link, 431, "request head too large");
      co_return false;
    }
    if (status == httpwire::HeadReader::Status::malformed) {
      watch.leave();
      // A PROXY header is no request line: from an address that may not
      // send one, the connection is closed as on the TLS listener.
      if (!arrival.balanced && !cfg_.proxyProtocolFrom.empty() && plain != nullptr &&
          parseProxyHeader(bytes).status != ProxyHeaderParse::Status::invalid) {
        refuseUntrustedProxyHeader(sock, arrival.client);
        co_return false;
      }
      co_await shard.reply(link, 400, "malformed request: " + reader.error());
      co_return false;
    }
    // Past the heads' budget, the heads of addresses holding their share
    // of it wait (their time limit still runs).
    while (!headHeld.mayGrow() && !timedOut) {
      co_await headHeld.waitRoom(std::clamp<std::chrono::steady_clock::duration>(
          arrival.deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1),
          std::chrono::seconds(1)));
    }
    if (timedOut) {
      co_await shard.reply(link, 408, "request head not received in time");
      co_return false;
    }
    std::size_t had = bytes.size();
    // (A TLS stream reads this straight into place: the size is that of its
    // own buffer, which stays empty for the bytes behind the head.) The room
    // is not filled with zeros first: the read writes it, and what it does
    // not write is cut off again below.
    bytes.resize_and_overwrite(had + net::NetStream::readBufferSize,
                               [](char*, std::size_t n) { return n; });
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
      if (nothing) {
        headHeld.charge();
        std::tie(rec, n) = co_await plain->async_read_some(room, asTuple);
      }
      failed = static_cast<bool>(rec);
    } else {
      headHeld.charge();
      auto got =
          co_await tls->read(std::span<char>(bytes.data() + had, net::NetStream::readBufferSize));
      failed = !got;
      if (got) n = *got;
    }
    bytes.resize(had + n);
    headHeld.set(bytes.size());
    if (failed) {
      watch.leave();
      if (timedOut) {
        co_await shard.reply(link, 408, "request head not received in time");
      } else {
        ++shard.counters().connections["closed"];
        base::closeSocket(sock);
      }
      co_return false;
    }
  }
  watch.leave();
  headHeld.set(0);

  const httpwire::RequestHead& head = reader.head();
  link.headRequest = head.method == "HEAD";
  std::optional<std::string_view> serverName;
  std::string sni;
  if (tls != nullptr) {
    sni = tls->serverName();
    serverName = sni;
  }
  Decision d = decide(head, serverName, DecideConfig{cfg_.domain, cfg_.redirectHttp, tlsPort_});
  switch (d.kind) {
    case Decision::Kind::relay: {
      RequestInfo req;
      req.method = head.method;
      req.major = head.major;
      req.minor = head.minor;
      req.headLength = reader.headSize();
      // The path and query of an origin-form or absolute-form target.
      std::string_view target = std::string_view(head.target).substr(head.pathAt);
      auto q = target.find('?');
      req.path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
      httpwire::HeadReader whole(cfg_.maxHead);
      whole.feed(bytes);
      co_await serveRelayRequest(std::move(link), req, whole.head().fields, std::move(bytes),
                                 arrival.client);
    }
      co_return false;
    case Decision::Kind::notFound:
    case Decision::Kind::misdirected:
    case Decision::Kind::redirect:
    case Decision::Kind::targetTooLong:
      co_await shard.reply(link, d.status, d.message, d.extraFields);
      co_return false;
    case Decision::Kind::tunnel:
      if (cfg_.forwardedHeaders) {
        // The scheme is the listener's: https on the TLS one, http on the plain one.
        // (What came behind the head is carried over unchanged.)
        bytes =
            addForwardingFields(bytes, arrival.client.text(), tls ? "https" : "http", head.host);
      }
      name = std::move(d.name);
      co_return true;
  }
  co_return false;
}

asio::awaitable<void> Intake::serveRelayRequest(Link link, const RequestInfo& req,
                                                const httpwire::Header& fields, std::string bytes,
                                                ClientAddress client) {
  if (req.path == "/connect") {
    co_await shard_->serveTunnelClient(std::move(link), req, fields, std::move(bytes), client);
    co_return;
  }
  if (req.path == "/healthz" && (req.method == "GET" || req.method == "HEAD")) {
    co_await shard_->reply(link, 200, shard_->stopping() ? "stopping" : "ok");
    co_return;
  }
  co_await shard_->reply(link, 404,
                         fmt::format("nothing here; tunnels are reached as NAME.{}", cfg_.domain));
}

}  // namespace quorvane::relay
