#include "relay/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <utility>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/url.hpp"
#include "net/net_stream.hpp"
#include "relay/tls_context.hpp"

namespace quorvane::relay {
namespace {

using asio::ip::tcp;

// A listening socket on address ("host:port"; an empty host is every
// interface).
base::Result<tcp::acceptor> bindListener(const asio::any_io_executor& ex,
                                         const std::string& address) {
  auto fail = [&](std::string_view op, const std::error_code& ec) {
    return base::fail(
        fmt::format("listen tcp {}: {}: {}", address, op, base::platform::errorText(ec)));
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
  auto tokens = std::make_shared<std::optional<TokenSet>>();
  if (!cfg.tokensFile.empty()) {
    auto loaded = TokenSet::load(cfg.tokensFile);
    if (!loaded) return base::fail(loaded.error());
    *tokens = std::move(*loaded);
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
  std::optional<tcp::acceptor> metricsAcceptor;
  if (!cfg.metrics.empty()) {
    auto bound = bindListener(ex, cfg.metrics);
    if (!bound) return base::fail(std::move(bound.error()));
    metricsAcceptor.emplace(std::move(*bound));
  }
  auto limits = std::make_shared<AddressTable>(AddressLimits{
      cfg.maxConnsPerAddress, cfg.connRate, cfg.maxTunnelsPerAddress, cfg.trackedAddresses});
  auto registry = std::make_shared<LocalRegistry>(RegistryCore::Rules{cfg.reserved, cfg.maxTunnels},
                                                  TunnelSlots(limits.get()), cfg.takeoverWait);
  auto shard = std::make_shared<Shard>(0, ex, cfg, registry, tokens, limits);
  registry->attach(shard->id(), shard);
  auto intake = std::make_shared<Intake>(shard, cfg, std::move(*acceptor), std::move(tlsAcceptor),
                                         std::move(tls), limits);
  auto server =
      std::make_shared<Server>(Passkey{}, std::move(cfg), std::move(tokens), std::move(limits),
                               std::move(registry), std::move(shard), std::move(intake));
  if (metricsAcceptor) {
    std::weak_ptr<Server> weak = server;
    server->metrics_ = std::make_shared<MetricsListener>(std::move(*metricsAcceptor), [weak] {
      auto s = weak.lock();
      return s ? s->renderMetricsNow() : std::string();
    });
  }
  return server;
}

Server::Server(Passkey, Config cfg, std::shared_ptr<std::optional<TokenSet>> tokens,
               std::shared_ptr<AddressTable> limits, std::shared_ptr<LocalRegistry> registry,
               std::shared_ptr<Shard> shard, std::shared_ptr<Intake> intake)
    : cfg_(std::move(cfg)),
      tokens_(std::move(tokens)),
      limits_(std::move(limits)),
      registry_(std::move(registry)),
      shard_(std::move(shard)),
      intake_(std::move(intake)) {}

std::string Server::address() const { return intake_->address(); }

std::string Server::tlsAddress() const { return intake_->tlsAddress(); }

std::string Server::metricsAddress() const {
  return metrics_ ? metrics_->address() : std::string();
}

std::optional<std::size_t> Server::tokenCount() const {
  if (!*tokens_) return std::nullopt;
  return (*tokens_)->tokens().size();
}

void Server::reload() {
  reloadTokens();
  reloadCertificate();
}

void Server::reloadTokens() {
  if (!*tokens_) return;
  auto loaded = TokenSet::load(cfg_.tokensFile);
  if (!loaded) {
    base::logf("reload: {}; the {} token(s) in use are kept", loaded.error(),
               (*tokens_)->tokens().size());
    return;
  }
  *tokens_ = std::move(*loaded);
  base::logf("reload: {} token(s) from {}", (*tokens_)->tokens().size(), cfg_.tokensFile);
  registry_->revoke(**tokens_);
}

void Server::reloadCertificate() {
  if (!intake_->hasTls()) return;
  auto loaded = loadServerContext(cfg_.tlsCert, cfg_.tlsKey);
  if (!loaded) {
    base::logf("{}; the certificate in use stays", loaded.error());
    return;
  }
  intake_->setCertificate(std::move(*loaded));
  base::logf("tls: certificate {} and key {} reloaded", cfg_.tlsCert, cfg_.tlsKey);
}

std::string Server::renderMetricsNow() const {
  Gauges g;
  shard_->addGauges(g, cfg_.metricsPerTunnel);
  g.addressesTracked = limits_->size();
  std::sort(g.tunnels.begin(), g.tunnels.end(),
            [](const TunnelFigures& a, const TunnelFigures& b) { return a.name < b.name; });
  g.residentBytes = base::platform::residentBytes();
  g.openDescriptors = base::platform::openDescriptors();
  return renderMetrics(shard_->counters(), g);
}

asio::awaitable<void> Server::Run() {
  auto self = shared_from_this();
  if (metrics_) asio::co_spawn(shard_->executor(), metrics_->run(), asio::detached);
  co_await intake_->run();
  co_await shard_->drain();
}

void Server::Stop() {
  if (stopping_) return;
  stopping_ = true;
  shard_->stop();
  intake_->stop();
  if (metrics_) metrics_->stop();
}

}  // namespace quorvane::relay
