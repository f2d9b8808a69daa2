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
#include "net/net_stream.hpp"
#include "net/tls_conn.hpp"
#include "relay/buffer_accounts.hpp"
#include "relay/decide.hpp"
#include "relay/forwarding.hpp"
#include "relay/head_watch.hpp"

namespace quorvane::relay {
namespace {

using asio::ip::tcp;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The address alone, as X-Forwarded-For carries it: an IPv4 client of a
// dual-stack listener as IPv4, IPv6 without brackets.
std::string forwardedAddress(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::addressText(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  }
  return net::addressText(a);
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

void Intake::countTlsFailure(const std::string& peer, const std::string& why) {
  Metrics& metrics = shard_->counters();
  ++metrics.tlsHandshakeFailures;
  ++metrics.connections["tls_failed"];
  ++tlsUnreported_;
  auto now = std::chrono::steady_clock::now();
  if (lastTlsReport_ != std::chrono::steady_clock::time_point{} &&
      now - lastTlsReport_ < std::chrono::minutes(1)) {
    return;
  }
  base::logf("tls: {} handshake(s) failed since the last report; the latest from {}: {}",
             tlsUnreported_, peer, why);
  lastTlsReport_ = now;
  tlsUnreported_ = 0;
}

asio::awaitable<void> Intake::refuseConnection(Link link, AddressTable::Verdict verdict,
                                               std::string addr, AddressSlot slot) {
  if (verdict == AddressTable::Verdict::overRate) {
    shard_->noteLimit(LimitCause::rate, addr);
    co_await shard_->reply(link, 429,
                           "too many new connections from your address; try again in a second",
                           "Retry-After: 1\r\n");
  } else {
    shard_->noteLimit(LimitCause::connections, addr);
    co_await shard_->reply(link, 429, "too many open connections from your address");
  }
  slot.release();
}

asio::awaitable<void> Intake::acceptLoop(tcp::acceptor& acceptor, bool tls) {
  auto self = shared_from_this();
  const asio::any_io_executor& ex = shard_->executor();
  auto lastComplaint = std::chrono::steady_clock::time_point{};
  while (!stopping_) {
    // The client's address comes with the accept (no getpeername per
    // connection).
    tcp::endpoint remote;
    auto [ec, sock] = co_await acceptor.async_accept(remote, asTuple);
    if (stopping_) break;
    if (ec) {
      // Out of descriptors, most likely: say so once a minute, pause, go on.
      auto now = std::chrono::steady_clock::now();
      if (now - lastComplaint >= std::chrono::minutes(1)) {
        base::logf("accept: {}", base::platform::errorText(ec));
        lastComplaint = now;
      }
      asio::steady_timer pause(ex);
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asTuple);
      continue;
    }
    std::error_code ignored;
    std::string addr = net::addressText(remote.address());
    auto verdict = limits_->admitConnection(addr, std::chrono::steady_clock::now());
    if (verdict == AddressTable::Verdict::drop) {
      ++shard_->counters().connections["dropped"];
      shard_->noteLimit(limits_->size() >= cfg_.trackedAddresses ? LimitCause::addresses
                                                                 : LimitCause::connections,
                        addr);
      base::closeSocket(sock);
      continue;
    }
    AddressSlot slot(limits_.get(), addr, AddressSlot::Kind::connection);
    sock.set_option(tcp::no_delay(true), ignored);
    // Non-blocking from the start: set before Asio's first operation on the
    // socket, it is one system call instead of Asio's and then ours.
    sock.non_blocking(true, ignored);
    if (tls) {
      // Refused or not, a TLS client gets its answer over TLS.
      base::spawnDetached(ex, serveTls(std::move(sock), remote, std::move(slot), verdict));
      continue;
    }
    if (verdict != AddressTable::Verdict::ok) {
      base::spawnDetached(
          ex, refuseConnection(Link(std::move(sock)), verdict, std::move(addr), std::move(slot)));
      continue;
    }
    base::spawnDetached(
        ex, serveConnection(Link(std::move(sock)), remote,
                            std::chrono::steady_clock::now() + cfg_.headTimeout, std::move(slot)));
  }
}

asio::awaitable<void> Intake::serveTls(tcp::socket sock, tcp::endpoint remote, AddressSlot slot,
                                       AddressTable::Verdict verdict) {
  auto self = shared_from_this();
  auto deadline = std::chrono::steady_clock::now() + cfg_.headTimeout;
  std::error_code ec;
  auto stream = std::make_unique<net::NetStream>(std::move(sock), tls_);
  // The handshake and the first head share one deadline.
  bool timedOut = false;
  {
    HeadWatch watch(stream->socket());
    shard_->headDeadlines().place(watch, deadline);
    std::tie(ec) = co_await stream->tls().async_handshake(asio::ssl::stream_base::server, asTuple);
    timedOut = watch.timedOut;
  }
  if (ec) {
    countTlsFailure(net::endpointText(remote), timedOut ? std::string("no handshake within ") +
                                                              base::formatDuration(cfg_.headTimeout)
                                                        : net::errorMessage(ec));
    // A connection over a limit counts as a hit even when it never got as
    // far as its 429.
    if (verdict != AddressTable::Verdict::ok) {
      shard_->noteLimit(
          verdict == AddressTable::Verdict::overRate ? LimitCause::rate : LimitCause::connections,
          net::addressText(remote.address()));
    }
    stream->closeSocket();
    co_return;
  }
  Link link(std::make_shared<net::TlsConn>(std::move(stream)));
  if (verdict != AddressTable::Verdict::ok) {
    co_await refuseConnection(std::move(link), verdict, net::addressText(remote.address()),
                              std::move(slot));
    co_return;
  }
  co_await serveConnection(std::move(link), remote, deadline, std::move(slot));
}

asio::awaitable<void> Intake::serveConnection(Link link, tcp::endpoint remote,
                                              std::chrono::steady_clock::time_point deadline,
                                              AddressSlot slot) {
  std::string name;
  std::string bytes;
  // The head is read by a task of its own, so that its frame (the head
  // reader, the timer, the request's parts) is gone while the connection
  // lives on.
  if (!co_await routeConnection(link, remote, deadline, name, bytes)) co_return;
  co_await shard_->servePublic(std::move(link), std::move(name), std::move(bytes), std::move(slot),
                               addressAccountKey(remote.address()));
}

asio::awaitable<bool> Intake::routeConnection(Link& link, const tcp::endpoint& remote,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::string& name, std::string& bytes) {
  auto* plain = link.plain();
  net::TlsConn* tls = link.tls();
  tcp::socket& sock = link.socket();
  Shard& shard = *shard_;
  // Routing needs the Host field only; a request to the relay itself is
  // parsed again whole (serveRelayRequest).
  httpwire::HeadReader reader(cfg_.maxHead, httpwire::HeadReader::Fields::none);
  // Heads have a budget of their own, shared fairly among client addresses.
  HeadBytes headHeld(shard.headMeter(), addressAccountKey(remote.address()));

  // At the deadline, the read under way is cancelled.
  HeadWatch watch(sock);
  shard.headDeadlines().place(watch, deadline);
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
      co_await shard.reply(link, 400, "malformed request: " + reader.error());
      co_return false;
    }
    // Past the heads' budget, the heads of addresses holding their share
    // of it wait (their time limit still runs).
    while (!headHeld.mayGrow() && !timedOut) {
      co_await headHeld.waitRoom(std::clamp<std::chrono::steady_clock::duration>(
          deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1),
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
                                 net::endpointText(remote));
    }
      co_return false;
    case Decision::Kind::notFound:
    case Decision::Kind::misdirected:
    case Decision::Kind::redirect:
      co_await shard.reply(link, d.status, d.message, d.extraFields);
      co_return false;
    case Decision::Kind::tunnel:
      if (cfg_.forwardedHeaders) {
        // The scheme is the listener's: https on the TLS one, http on the plain one.
        // (What came behind the head is carried over unchanged.)
        bytes = addForwardingFields(bytes, forwardedAddress(remote.address()),
                                    tls ? "https" : "http", head.host);
      }
      name = std::move(d.name);
      co_return true;
  }
  co_return false;
}

asio::awaitable<void> Intake::serveRelayRequest(Link link, const RequestInfo& req,
                                                const httpwire::Header& fields, std::string bytes,
                                                std::string peer) {
  if (req.path == "/connect") {
    co_await shard_->serveTunnelClient(std::move(link), req, fields, std::move(bytes),
                                       std::move(peer));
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
