/*
 * Carries out what the registry core decides: it pings holders, writes log lines and tells shards
 * that have lost a name. A claim goes to the core first, may wait on a probe, and then returns to
 * the core for its final answer. Holders are kept weakly by shard number, so one that has gone is
 * skipped.
 */
#include "relay/local_registry.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quorvane::relay {

void logTakeover(const ClaimAnswer& a, const ClaimRequest& req, std::chrono::milliseconds wait) {
  if (a.takeover == Takeover::sameToken) {
    // req.token must be set for a sameToken takeover, since it is dereferenced here.
    base::logf(
        "tunnel {}: taken over by {} with the same token (token={}); the session from {} is "
        "closed",
        base::quote(a.name), req.client.textWithPort(), req.token->fingerprint, a.holder.client);
  } else {
    base::logf("tunnel {}: its holder {} did not answer a Ping within {}; the name is taken over",
               base::quote(a.name), a.holder.client, base::formatDuration(wait));
  }
}

LocalRegistry::LocalRegistry(RegistryCore::Rules rules, TunnelSlots slots,
                             std::chrono::milliseconds takeoverWait, RegistryCore::Draw draw)
    : core_(std::move(rules), slots, std::move(draw)), takeoverWait_(takeoverWait) {}

void LocalRegistry::attach(ShardId shard, std::weak_ptr<NameHolder> holder) {
  // Shards may attach in any order: attaching 2 first grows the list to 3, with 0 and 1 empty.
  if (holders_.size() <= shard) holders_.resize(shard + 1);
  holders_[shard] = std::move(holder);
}

std::shared_ptr<NameHolder> LocalRegistry::holder(ShardId shard) const {
  return shard < holders_.size() ? holders_[shard].lock() : nullptr;
}

asio::awaitable<ClaimAnswer> LocalRegistry::claim(ClaimRequest req) {
  RegistryCore::Step step = core_.claim(req, std::chrono::steady_clock::now());
  if (step.pingHolder) {
    // Stays false when the holder's shard has gone, which counts as no answer.
    bool answered = false;
    if (auto h = holder(step.answer.holder.shard)) {
      answered = co_await h->probe(step.answer.name, step.answer.holder.fence, takeoverWait_);
    }
    // Other calls may reach the core during the wait, so the outcome goes back with the fence of
    // the first answer, and the core's second answer replaces that one.
    step = core_.probed(step.answer.name, step.answer.fence, answered,
                        std::chrono::steady_clock::now());
  }
  ClaimAnswer& a = step.answer;
  if (a.kind == ClaimAnswer::Kind::granted && a.takeover != Takeover::none) {
    logTakeover(a, req, takeoverWait_);
    if (auto h = holder(a.holder.shard)) h->takenOver(a.name, a.holder.fence, a.takeover);
  }
  co_return std::move(a);
}

bool LocalRegistry::activate(const std::string& name, Fence fence) {
  return core_.activate(name, fence);
}

bool LocalRegistry::release(const std::string& name, Fence fence) {
  return core_.release(name, fence);
}

std::optional<Owner> LocalRegistry::lookup(const std::string& name) const {
  return core_.lookup(name);
}

void LocalRegistry::revoke(const TokenSet& tokens) {
  for (auto& r : core_.revoke(tokens)) {
    base::logf("tunnel {} closed: {} (token={})", base::quote(r.name), r.why, r.fingerprint);
    if (auto h = holder(r.owner.shard)) h->revoked(r.name, r.owner.fence);
  }
}

}  // namespace quorvane::relay
