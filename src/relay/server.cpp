#include "relay/server.hpp"

#include <algorithm>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/socket.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "relay/names.hpp"
#include "relay/replies.hpp"
#include "httpwire/head_reader.hpp"

namespace quorvane::relay {
namespace {

using asio::ip::tcp;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// After the relay's own reply, what the client still sends is read and
// dropped for a short while, so that closing with unread bytes does not
// reset the connection before the client has read the reply.
constexpr auto lingerAfterReply = std::chrono::seconds(1);
constexpr std::size_t lingerBytes = 256 * 1024;

std::string endpointText(const tcp::endpoint& ep) {
  return base::joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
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

namespace {

// A listening TCP acceptor on addr, or "listen tcp ADDRESS: ...".
base::Result<tcp::acceptor> bindAcceptor(const asio::any_io_executor& ex, const std::string& addr) {
  auto fail = [&](std::string_view op, const std::error_code& ec) {
    return base::fail(fmt::format("listen tcp {}: {}: {}", addr, op, base::platform::errorText(ec)));
  };
  auto hp = base::splitHostPort(addr);
  if (!hp) return base::fail(fmt::format("listen tcp {}: {}", addr, hp.error().text()));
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
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return acceptor;
}

}  // namespace

base::Result<std::shared_ptr<Server>> Server::Listen(asio::any_io_executor ex, Config cfg) {
  auto acceptor = bindAcceptor(ex, cfg.listen);
  if (!acceptor) return base::fail(acceptor.error());
  std::optional<tcp::acceptor> metrics;
  if (!cfg.metrics.empty()) {
    auto m = bindAcceptor(ex, cfg.metrics);
    if (!m) return base::fail(m.error());
    metrics.emplace(std::move(*m));
  }
  return std::make_shared<Server>(Passkey{}, std::move(ex), std::move(cfg), std::move(*acceptor),
                                  std::move(metrics));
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
      stopWake_(ex_) {}

std::string Server::address() const {
  std::error_code ec;
  return endpointText(acceptor_.local_endpoint(ec));
}

std::string Server::metricsAddress() const {
  if (!metricsAcceptor_) return {};
  std::error_code ec;
  return endpointText(metricsAcceptor_->local_endpoint(ec));
}

asio::awaitable<void> Server::reply(tcp::socket& sock, int status, std::string_view message,
                                    std::string_view extraFields) {
  ++metrics_.connections[std::to_string(status)];
  co_await writeOwnReply(sock, ownReply(status, message, extraFields));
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

asio::awaitable<void> Server::refuseConnection(tcp::socket sock, AddressTable::Verdict verdict,
                                               std::string addr, AddressSlot slot) {
  if (verdict == AddressTable::Verdict::overRate) {
    noteLimit(LimitCause::rate, addr);
    co_await reply(sock, 429, "too many new connections from your address; try again in a second",
                   "Retry-After: 1\r\n");
  } else {
    noteLimit(LimitCause::connections, addr);
    co_await reply(sock, 429, "too many open connections from your address");
  }
  slot.release();
}

asio::awaitable<void> Server::Run() {
  auto self = shared_from_this();
  if (metricsAcceptor_) asio::co_spawn(ex_, serveMetrics(), asio::detached);
  auto lastComplaint = std::chrono::steady_clock::time_point{};
  while (!stopping_) {
    auto [ec, sock] = co_await acceptor_.async_accept(asTuple);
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
    auto remote = sock.remote_endpoint(ignored);
    std::string addr = remote.address().to_string();
    auto verdict = limits_.admitConnection(addr, std::chrono::steady_clock::now());
    if (verdict == AddressTable::Verdict::drop) {
      ++metrics_.connections["dropped"];
      noteLimit(limits_.size() >= cfg_.trackedAddresses ? LimitCause::addresses : LimitCause::connections,
                addr);
      base::closeSocket(sock);
      continue;
    }
    AddressSlot slot(&limits_, addr, AddressSlot::Kind::connection);
    sock.set_option(tcp::no_delay(true), ignored);
    if (verdict != AddressTable::Verdict::ok) {
      asio::co_spawn(ex_, refuseConnection(std::move(sock), verdict, std::move(addr), std::move(slot)),
                     asio::detached);
      continue;
    }
    asio::co_spawn(ex_, serveConnection(std::move(sock), std::move(slot)), asio::detached);
  }
  co_await drain();
}

void Server::Stop() {
  if (stopping_) return;
  stopping_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  if (metricsAcceptor_) metricsAcceptor_->close(ignored);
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

asio::awaitable<void> Server::serveConnection(tcp::socket sock, AddressSlot slot) {
  std::error_code ec;
  std::string peer = endpointText(sock.remote_endpoint(ec));
  std::string bytes;
  httpwire::HeadReader reader(cfg_.maxHead);
  base::MeteredBytes headHeld(meter_.get());

  asio::steady_timer timer(ex_);
  bool timedOut = false;
  timer.expires_after(cfg_.headTimeout);
  timer.async_wait([&](std::error_code e) {
    if (e) return;
    timedOut = true;
    std::error_code ignored;
    sock.cancel(ignored);
  });
  for (;;) {
    auto status = reader.feed(bytes);
    if (status == httpwire::HeadReader::Status::done) break;
    if (status == httpwire::HeadReader::Status::tooLarge) {
      timer.cancel();
      co_await reply(sock, 431, "request head too large");
      co_return;
    }
    if (status == httpwire::HeadReader::Status::malformed) {
      timer.cancel();
      co_await reply(sock, 400, "malformed request: " + reader.error());
      co_return;
    }
    // Over the buffer cap, heads wait too (their time limit still runs).
    while (meter_->over() && !timedOut) co_await meter_->waitRoom(std::chrono::seconds(1));
    if (timedOut) {
      co_await reply(sock, 408, "request head not received in time");
      co_return;
    }
    std::size_t had = bytes.size();
    bytes.resize(had + 4096);
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(bytes.data() + had, 4096), asTuple);
    bytes.resize(had + n);
    headHeld.set(bytes.capacity());
    if (rec) {
      timer.cancel();
      if (timedOut) {
        co_await reply(sock, 408, "request head not received in time");
      } else {
        ++metrics_.connections["closed"];
        base::closeSocket(sock);
      }
      co_return;
    }
  }
  timer.cancel();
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
      co_await serveRelayRequest(std::move(sock), req, head.fields, std::move(bytes), std::move(peer));
      co_return;
    case Route::Kind::tooDeep:
      co_await reply(sock, 404, fmt::format("no tunnel named {} here", base::quote(req.host)));
      co_return;
    case Route::Kind::tunnel:
      // A task of its own, so that this frame (the head reader and its
      // fields) is gone while the connection lives on.
      asio::co_spawn(ex_,
                     servePublic(std::move(sock), std::move(route.name), std::move(bytes), std::move(slot)),
                     asio::detached);
      co_return;
  }
}

asio::awaitable<void> Server::serveRelayRequest(tcp::socket sock, const RequestInfo& req,
                                                const httpwire::Header& fields, std::string bytes,
                                                std::string peer) {
  if (req.path == "/connect") {
    co_await serveTunnelClient(std::move(sock), req, fields, std::move(bytes), std::move(peer));
    co_return;
  }
  if (req.path == "/healthz" && (req.method == "GET" || req.method == "HEAD")) {
    co_await reply(sock, 200, stopping_ ? "stopping" : "ok");
    co_return;
  }
  co_await reply(sock, 404, fmt::format("nothing here; tunnels are reached as NAME.{}", cfg_.domain));
}

asio::awaitable<base::Result<std::string>> Server::claimName(const std::string& asked) {
  auto taken = [this](const std::string& n) { return tunnels_.contains(n) || pending_.contains(n); };
  auto full = [this] { return tunnels_.size() + pending_.size() >= cfg_.maxTunnels; };
  if (asked.empty()) {
    if (full()) co_return base::fail("too many tunnels");
    // 36^8 names: a clash is rare, and a few draws settle it.
    for (int i = 0; i < 16; ++i) {
      std::string name = randomName();
      if (taken(name)) continue;
      pending_[name] = true;
      co_return name;
    }
    co_return base::fail("no free name found");
  }
  auto checked = checkName(asked, cfg_.reserved);
  if (!checked) co_return base::fail(checked.error());
  std::string name = std::move(*checked);
  auto inUse = [&] { return base::fail(fmt::format("subdomain {} is in use", base::quote(name))); };
  if (pending_.contains(name)) co_return inUse();
  auto held = tunnels_.find(name);
  if (held == tunnels_.end()) {
    if (full()) co_return base::fail("too many tunnels");
    pending_[name] = true;
    co_return name;
  }
  // A client that lost its connection comes back for its name while the
  // relay may not have noticed the loss yet: the holder must prove it is
  // alive by answering a Ping in time, or it loses the name.
  std::shared_ptr<Tunnel> holder = held->second;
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
