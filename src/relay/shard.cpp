#include "relay/shard.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "relay/replies.hpp"
#include "relay/reply_writer.hpp"

namespace quorvane::relay {
namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

Shard::Shard(ShardId id, asio::any_io_executor ex, const Config& cfg,
             std::shared_ptr<Registry> registry, std::shared_ptr<std::optional<TokenSet>> tokens,
             std::shared_ptr<AddressTable> limits)
    : id_(id),
      ex_(std::move(ex)),
      cfg_(cfg),
      registry_(std::move(registry)),
      tokens_(std::move(tokens)),
      limits_(std::move(limits)),
      meter_(std::make_shared<base::ByteMeter>(bufferCaps(cfg_.maxBuffered).streams)),
      headMeter_(std::make_shared<base::ByteMeter>(bufferCaps(cfg_.maxBuffered).heads)),
      stopWake_(ex_),
      limitSummary_(ex_),
      headDeadlines_(ex_),
      idleDeadlines_(ex_) {}

asio::awaitable<void> Shard::reply(Link& link, int status, std::string_view message,
                                   std::string_view extraFields) {
  ++metrics_.connections[std::to_string(status)];
  co_await writeOwnReply(link, ownReply(status, message, extraFields, link.headRequest));
}

void Shard::noteLimit(LimitCause cause, const ClientAddress& client) {
  ++metrics_.limitHits[std::string(limitLabel(cause))];
  if (auto line = limits_->limitHit(client, cause, std::chrono::steady_clock::now()))
    base::logf("{}", *line);
  armLimitSummary();
}

void Shard::armLimitSummary() {
  if (limitSummaryArmed_ || stopping_) return;
  auto due = limits_->nextLimitSummary();
  if (!due) return;
  limitSummaryArmed_ = true;
  limitSummary_.expires_at(*due);
  limitSummary_.async_wait([self = shared_from_this()](std::error_code ec) {
    self->limitSummaryArmed_ = false;
    if (ec) return;
    self->logLimitSummaries(std::chrono::steady_clock::now());
    self->armLimitSummary();
  });
}

void Shard::logLimitSummaries(std::chrono::steady_clock::time_point now) {
  for (const std::string& line : limits_->limitSummaries(now)) base::logf("{}", line);
}

asio::awaitable<void> Shard::servePublic(Link link, std::string name, std::string bytes,
                                         AddressSlot slot, std::uint64_t clientKey) {
  auto self = shared_from_this();
  (void)slot;  // the address's count of open connections, held until this ends
  auto found = sessions_.find(name);
  if (found == sessions_.end()) {
    co_await reply(link, 404, fmt::format("no tunnel named {} here", base::quoteCut(name)));
    co_return;
  }
  std::shared_ptr<Tunnel> t = found->second;
  if (t->open >= cfg_.maxStreams) {
    co_await reply(link, 503,
                   fmt::format("tunnel {} has too many open connections", base::quote(name)));
    co_return;
  }
  ++t->open;
  ++openPublic_;
  struct Release {
    Shard* s;
    Tunnel* t;
    ~Release() {
      --t->open;
      if (--s->openPublic_ == 0 && s->stopping_) s->stopWake_.cancel();
    }
  } release{this, t.get()};

  // The stream's bytes are charged to its tunnel and its client's address.
  const base::Charge charge(t->account, meter_->account(addressAccounts, clientKey));
  auto stream = co_await t->session->open(&charge);
  if (!stream) {
    co_await reply(link, 502,
                   fmt::format("tunnel {} could not take the connection", base::quote(name)));
    co_return;
  }
  ++t->streams;
  PublicContext ctx{ex_, &idleDeadlines_, cfg_.idleTimeout, &metrics_};
  auto pc = std::make_shared<PublicConn>(ctx, t, link.intoConn(), std::move(*stream));
  co_await pc->run(std::move(bytes));
}

asio::awaitable<void> Shard::drain() {
  base::logf("stopping: Go Away sent to {} tunnel(s); open connections get up to {} to finish",
             sessions_.size(), base::formatDuration(cfg_.drain));
  for (auto& [name, t] : sessions_) asio::co_spawn(ex_, t->session->goAway(), asio::detached);
  auto deadline = std::chrono::steady_clock::now() + cfg_.drain;
  // Woken when the last public connection ends (servePublic), else at the
  // deadline.
  while (openPublic_ > 0 && std::chrono::steady_clock::now() < deadline) {
    stopWake_.expires_at(deadline);
    co_await stopWake_.async_wait(asTuple);
  }
  auto left = sessions_;
  for (auto& [name, t] : left) t->session->close();
  // The counts of a minute not over yet are logged now, not lost.
  limitSummary_.cancel();
  logLimitSummaries(std::chrono::steady_clock::now() + LimitLog::window);
  base::logf("stopped ({} connection(s) still open were closed)", openPublic_);
}

void Shard::addGauges(Gauges& g, bool perTunnel) const {
  g.tunnelsOpen += sessions_.size();
  g.publicOpen += openPublic_;
  g.bufferedBytes += meter_->bytes() + headMeter_->bytes();
  g.bufferCap += meter_->cap() + headMeter_->cap();
  for (const auto& [name, t] : sessions_) {
    g.streamsOpen += t->session->numStreams();
    g.bytesIn += t->bytesIn;
    g.bytesOut += t->bytesOut;
    if (perTunnel) g.tunnels.push_back({name, t->open, t->streams, t->bytesIn, t->bytesOut});
  }
}

std::shared_ptr<Tunnel> Shard::find(const std::string& name, Fence fence) const {
  auto it = sessions_.find(name);
  if (it == sessions_.end() || it->second->fence != fence) return nullptr;
  return it->second;
}

std::shared_ptr<Tunnel> Shard::take(const std::string& name, Fence fence) {
  auto t = find(name, fence);
  if (t) sessions_.erase(name);
  return t;
}

asio::awaitable<bool> Shard::probe(const std::string& name, Fence fence,
                                   std::chrono::milliseconds wait) {
  auto t = find(name, fence);
  if (!t) co_return false;
  auto rtt = co_await t->session->ping(wait);
  co_return static_cast<bool>(rtt);
}

void Shard::takenOver(const std::string& name, Fence fence, Takeover how) {
  auto t = take(name, fence);
  if (!t) return;
  if (how == Takeover::sameToken) {
    retire(std::move(t));
  } else {
    t->session->close();
  }
}

void Shard::revoked(const std::string& name, Fence fence) {
  if (auto t = take(name, fence)) retire(std::move(t));
}

void Shard::retire(std::shared_ptr<Tunnel> t) {
  asio::co_spawn(
      ex_,
      [](std::shared_ptr<Tunnel> tun) -> asio::awaitable<void> {
        // Bounded by the session's write timeout when the holder is silent.
        (void)co_await tun->session->goAway();
        tun->session->close();
      }(std::move(t)),
      asio::detached);
}

}  // namespace quorvane::relay
