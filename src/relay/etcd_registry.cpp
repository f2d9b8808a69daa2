/*
 * Keeps one relay node's tunnel names in step with etcd, so that nodes do not hand out the same
 * name twice. Starting gets a lease, writes the node key on it and fills the routing cache; claims
 * are refused until that first read is done. A claim is settled in the in-process core, then by
 * creating the name's key, whose create revision becomes the grant's fence; a release leaves the
 * core first and etcd after. A watch on the key prefix keeps the cache current for lookups. mu_
 * guards the core and the cache maps and is not held across a wait.
 */
#include "relay/etcd_registry.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "etcd/client.hpp"
#include "relay/local_registry.hpp"

namespace quorvane::relay {
namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds retryDelay{250};
// Runs of a claim's transaction when outcomes stay unknown.
constexpr int txnRuns = 3;

// The timer is local, so stop() cannot cut this sleep short; the loops check stopped_ after it.
asio::awaitable<void> sleepFor(const asio::any_io_executor& ex, std::chrono::milliseconds d) {
  asio::steady_timer t(ex, d);
  (void)co_await t.async_wait(asTuple);
}

// In etcd a create revision of 0 means that the key does not exist. Comparison and branch run as
// one transaction, so of two nodes creating the same key one succeeds and the other reads the
// winner's record.
etcd::TxnRequest createIfAbsent(const std::string& key, const std::string& value,
                                std::int64_t lease) {
  etcd::TxnRequest t;
  etcd::Compare c;
  c.target = etcd::Compare::Target::create;
  c.key = key;
  c.number = 0;
  t.compare.push_back(std::move(c));
  etcd::RequestOp put;
  put.kind = etcd::RequestOp::Kind::put;
  put.key = key;
  put.value = value;
  put.lease = lease;
  t.success.push_back(std::move(put));
  etcd::RequestOp read;
  read.key = key;
  t.failure.push_back(std::move(read));
  return t;
}

// The key of the failure branch's range, if it found one.
const etcd::KeyValue* foundKey(const etcd::TxnReply& r) {
  if (r.responses.empty() || r.responses[0].range.kvs.empty()) return nullptr;
  return &r.responses[0].range.kvs[0];
}

}  // namespace

// A store passed in is used as it is, without the endpoint and TLS settings in cfg. The node id
// becomes a segment of the node key's path, hence no slash.
base::Result<std::shared_ptr<EtcdRegistry>> EtcdRegistry::make(asio::any_io_executor ex,
                                                               const Config& cfg, TunnelSlots slots,
                                                               std::shared_ptr<etcd::Store> store,
                                                               RegistryCore::Draw draw) {
  if (cfg.nodeId.empty() || cfg.nodeId.find('/') != std::string::npos) {
    return base::fail("cluster: a node id is needed (no \"/\" in it)");
  }
  if (!store) {
    etcd::ClientConfig cc;
    cc.endpoints = cfg.cluster;
    cc.caFile = cfg.clusterCa;
    cc.certFile = cfg.clusterCert;
    cc.keyFile = cfg.clusterKey;
    cc.requestTimeout = cfg.etcdTimeout;
    auto client = etcd::Client::make(ex, std::move(cc));
    if (!client) return std::unexpected(client.error());
    store = std::move(*client);
  }
  return std::make_shared<EtcdRegistry>(std::move(ex), cfg, slots, std::move(store),
                                        std::move(draw));
}

EtcdRegistry::EtcdRegistry(asio::any_io_executor ex, const Config& cfg, TunnelSlots slots,
                           std::shared_ptr<etcd::Store> store, RegistryCore::Draw draw)
    : ex_(std::move(ex)),
      cfg_(cfg),
      keys_(cfg.domain),
      nodeId_(cfg.nodeId),
      store_(std::move(store)),
      core_(RegistryCore::Rules{cfg.reserved, cfg.maxTunnels}, slots,
            // Drawn names that another node holds are drawn again (the core
            // calls this under mu_, which guards routes_ too).
            [this, d = std::move(draw)](const Token* token) {
              // After sixteen tries the last name is returned even if it is taken. The cache can
              // lag behind etcd, so this only makes clashes rarer; createKey settles them.
              std::string name;
              for (int i = 0; i < 16; ++i) {
                name = d ? d(token) : (token != nullptr ? nameForToken(*token) : randomName());
                if (!routes_.contains(name)) break;
              }
              return name;
            }),
      cacheWake_(ex_) {}

// Attaching shard 3 first makes four entries, of which 0 to 2 stay empty; holder() gives null for
// those, and for a holder that has gone.
void EtcdRegistry::attach(ShardId shard, std::weak_ptr<NameHolder> holder) {
  if (holders_.size() <= shard) holders_.resize(shard + 1);
  holders_[shard] = std::move(holder);
}

std::shared_ptr<NameHolder> EtcdRegistry::holder(ShardId shard) const {
  return shard < holders_.size() ? holders_[shard].lock() : nullptr;
}

ClaimAnswer EtcdRegistry::unavailable() const {
  ClaimAnswer a;
  a.kind = ClaimAnswer::Kind::refused;
  a.refusal = Refusal::of(RefusalReason::clusterUnavailable);
  return a;
}

// ---------------------------------------------------------------- lease

asio::awaitable<base::Status> EtcdRegistry::start(std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  // This object owns the lease session, which owns the callback; a strong pointer in it would form
  // a cycle.
  std::weak_ptr<EtcdRegistry> weak = self;
  lease_ = std::make_shared<etcd::LeaseSession>(
      ex_, store_,
      etcd::LeaseKeeper::Settings{cfg_.leaseTtl, cfg_.keepAliveInterval, cfg_.etcdElection, 1000},
      [weak](LeaseChange c, std::int64_t id) {
        if (auto s = weak.lock()) s->leaseChanged(c, id);
      });
  lease_->start();
  const auto end = Clock::now() + limit;
  // started_ comes at the end of a chain: the lease is granted, leaseChanged puts the node key,
  // and cacheLoop reads all keys once. A failed put or read leaves its text in lastError_.
  while (!started_ && !stopped_ && Clock::now() < end) {
    co_await sleepFor(ex_, std::chrono::milliseconds(20));
  }
  if (started_) {
    base::logf("cluster: node {} joined (lease {:x}, {} name(s) held by the cluster)", nodeId_,
               lease_->id(), routes_.size());
    co_return base::Status{};
  }
  stop();
  co_return base::fail(fmt::format("cluster: etcd did not let node {} join within {}{}", nodeId_,
                                   base::formatDuration(limit),
                                   lastError_.empty() ? "" : ": " + lastError_));
}

void EtcdRegistry::stop() {
  // Set before the cancels, since the coroutines they wake look at it to decide whether to go on.
  stopped_ = true;
  if (lease_) lease_->stop();
  if (watch_) watch_->close();
  cacheWake_.cancel();
  for (auto& [name, t] : waiters_) t->cancel();
}

void EtcdRegistry::leaseChanged(LeaseChange c, std::int64_t id) {
  switch (c) {
    case LeaseChange::granted:
      asio::co_spawn(
          ex_,
          [](std::shared_ptr<EtcdRegistry> self, std::int64_t lease) -> asio::awaitable<void> {
            // The node key on the new lease, until it is put or the lease
            // is gone.
            while (!self->stopped_ && self->lease_->id() == lease) {
              // nodeState_ is read anew on each try, so a change to draining in the meantime is
              // not undone.
              base::Status put = co_await self->putNodeKey(lease, self->nodeState_);
              if (put) break;
              self->lastError_ = put.error().text();
              co_await sleepFor(self->ex_, retryDelay);
            }
            // A later lease puts the node key again but must not start a second cacheLoop.
            if (self->stopped_ || self->lease_->id() != lease || self->cacheStarted_) co_return;
            self->cacheStarted_ = true;
            asio::co_spawn(self->ex_, self->cacheLoop(), asio::detached);
            asio::co_spawn(self->ex_, self->followMembers(), asio::detached);
          }(shared_from_this(), id),
          asio::detached);
      break;
    case LeaseChange::suspended:
      base::logf("[WARN] cluster: lease {:x} not kept alive in time; names suspended", id);
      break;
    case LeaseChange::resumed:
      base::logf("cluster: lease {:x} kept alive again; names resumed", id);
      break;
    case LeaseChange::lost: {
      // The grants are taken out under the lock and the holders told after it, as a holder that
      // calls release() needs mu_ itself. No key is deleted here: etcd removes a lease's keys when
      // the lease ends.
      std::vector<std::pair<std::string, Owner>> dropped;
      {
        std::lock_guard lock(mu_);
        dropped = core_.clear();
      }
      base::logf("[WARN] cluster: lease {:x} lost; {} tunnel(s) closed", id, dropped.size());
      for (const auto& [name, owner] : dropped) {
        if (auto h = holder(owner.shard)) h->revoked(name, owner.fence);
      }
      break;
    }
  }
  if (leaseListener_) leaseListener_(c);
}

// Creating first, instead of simply putting, is what exposes a second node with the same id, whose
// key hangs on another lease. After a quick restart this node's former key looks the same, and the
// retries in leaseChanged go on until that lease has run out.
asio::awaitable<base::Status> EtcdRegistry::putNodeKey(std::int64_t lease, std::string state) {
  const std::string key = keys_.nodeKey(nodeId_);
  const std::string value = encode(NodeRecord{cfg_.nodeListen, state});
  auto created = co_await store_->txn(createIfAbsent(key, value, lease));
  if (!created) {
    // etcd no longer knows the lease, so the session is told at once.
    if (created.error().code == etcd::code::notFound) lease_->notFound(lease);
    co_return base::fail(created.error().error);
  }
  if (created->succeeded) co_return base::Status{};
  const etcd::KeyValue* kv = foundKey(*created);
  if (kv == nullptr) co_return base::fail("cluster: the node key vanished; trying again");
  // A key of this node's lease (a state change, or a run whose answer was
  // lost): put over it. Another lease: a live node of the same id.
  if (kv->lease != lease) {
    co_return base::fail(
        fmt::format("node id {} is in use by another node (lease {:x})", nodeId_, kv->lease));
  }
  auto put = co_await store_->put(etcd::PutRequest{key, value, lease});
  if (!put) co_return base::fail(put.error().error);
  co_return base::Status{};
}

asio::awaitable<base::Status> EtcdRegistry::markDraining() {
  // Kept in nodeState_ so that the node key of a new lease says draining as well.
  nodeState_ = "draining";
  co_return co_await putNodeKey(lease_->id(), nodeState_);
}

asio::awaitable<base::Status> EtcdRegistry::revokeLease() {
  auto r = co_await lease_->revoke();
  // A lease etcd does not know is already gone, which is what was wanted.
  if (!r && r.error().code != etcd::code::notFound) co_return base::fail(r.error().error);
  co_return base::Status{};
}

// ---------------------------------------------------------------- claims

asio::awaitable<ClaimAnswer> EtcdRegistry::claim(ClaimRequest req) {
  // On the registry's executor; the answer resumes the caller on its own.
  co_return co_await asio::co_spawn(ex_, claimHere(std::move(req)), asio::use_awaitable);
}

asio::awaitable<ClaimAnswer> EtcdRegistry::claimHere(ClaimRequest req) {
  auto self = shared_from_this();
  if (!started_ || !lease_->alive(Clock::now())) co_return unavailable();
  // A name the core draws may be held by a node the cache does not know of
  // yet: it is drawn again.
  const bool drawn =
      req.asked.empty() && !(req.token && !req.token->patterns.front().ends_with('*'));
  // drawn is true when no name is asked for and there is no token, or its first pattern ends in *.
  // With app-* a clash leads to another draw; with app it goes back to the client as heldBy. Four
  // clashes in a row end in noFreeName.
  for (int draw = 0; draw < 4; ++draw) {
    RegistryCore::Step step;
    {
      std::lock_guard lock(mu_);
      step = core_.claim(req, Clock::now());
    }
    // The probe can take up to takeoverWait, 3 s by default, so the lock is let go for it and the
    // core may change. The answer's fence tells probed() which claim is coming back. A holder that
    // has gone counts as not answering.
    if (step.pingHolder) {
      bool answered = false;
      if (auto h = holder(step.answer.holder.shard)) {
        answered = co_await h->probe(step.answer.name, step.answer.holder.fence, cfg_.takeoverWait);
      }
      std::lock_guard lock(mu_);
      step = core_.probed(step.answer.name, step.answer.fence, answered, Clock::now());
    }
    ClaimAnswer a = std::move(step.answer);
    if (a.kind != ClaimAnswer::Kind::granted) co_return a;
    if (a.takeover != Takeover::none) {
      logTakeover(a, req, cfg_.takeoverWait);
      if (auto h = holder(a.holder.shard)) h->takenOver(a.name, a.holder.fence, a.takeover);
      // The replaced holder's key goes first; the new grant gets a key
      // (and a fence) of its own.
      if (!co_await deleteKey(a.name, a.holder.fence)) {
        std::lock_guard lock(mu_);
        core_.release(a.name, a.fence);
        co_return unavailable();
      }
    }
    ClaimAnswer made = co_await createKey(req, std::move(a));
    if (made.kind == ClaimAnswer::Kind::heldBy && drawn) continue;
    co_return made;
  }
  ClaimAnswer none;
  none.kind = ClaimAnswer::Kind::refused;
  none.refusal = Refusal::of(RefusalReason::noFreeName);
  co_return none;
}

// Until the key exists, the core knows the grant by a provisional fence, the ticket. The key's
// create revision then replaces it, a number that other nodes can read from etcd too.
asio::awaitable<ClaimAnswer> EtcdRegistry::createKey(const ClaimRequest& req, ClaimAnswer a) {
  const std::string name = a.name;
  const Fence ticket = a.fence;
  // An earlier release by this node may still be deleting the key, and a create now would run into
  // it. The wait lasts at most the lease time plus a second, 7 s by default; a key still there is
  // dealt with in the loop.
  co_await waitReleased(name, cfg_.leaseTtl + std::chrono::seconds(1));
  const std::string key = keys_.nameKey(name);
  // The claim id, such as n1-7 for node n1 and count 7, lets a rerun tell its own key from one of
  // another claim.
  NameRecord rec{nodeId_, req.shard, req.token ? req.token->fingerprint : std::string(),
                 fmt::format("{}-{}", nodeId_, ++claims_)};
  const std::int64_t lease = lease_->id();
  const etcd::TxnRequest txn = createIfAbsent(key, encode(rec), lease);
  std::optional<etcd::KeyValue> mine;
  std::optional<Owner> other;
  bool unknown = false;
  for (int run = 0; run < txnRuns && !mine && !other; ++run) {
    auto r = co_await store_->txn(txn);
    if (!r) {
      if (r.error().code == etcd::code::notFound) lease_->notFound(lease);
      unknown = r.error().maybeApplied;
      // Run again as it is: it creates the key only if it is still absent,
      // and otherwise shows whose it is.
      if (unknown) continue;
      break;
    }
    unknown = false;
    if (r->succeeded) {
      // The transaction's revision is the one at which its put created the key, so no second read
      // is needed to learn the fence.
      etcd::KeyValue kv;
      kv.key = key;
      kv.createRevision = r->header.revision;
      kv.lease = lease;
      mine = kv;
      break;
    }
    const etcd::KeyValue* kv = foundKey(*r);
    if (kv == nullptr) continue;  // deleted in between
    auto held = decodeNameRecord(kv->value);
    // Say run 1 creates the key at revision 90 but its answer is lost: run 2 fails the comparison,
    // reads back the same claim id and takes 90 as the fence.
    if (held && held->claim == rec.claim) {
      mine = *kv;  // an earlier run of this claim created it
    } else if (held && held->node == nodeId_ && kv->lease == lease) {
      // This node's own key of a grant the core no longer has (its release
      // did not reach etcd): it goes, and the claim runs again.
      if (!co_await deleteKey(name, static_cast<Fence>(kv->createRevision))) break;
    } else {
      // This covers a key of this node on an earlier lease as well. A value that cannot be decoded
      // still blocks the name, so it is reported with node "?".
      Owner o;
      o.node = held ? held->node : std::string("?");
      o.shard = held ? held->shard : 0;
      o.fence = static_cast<Fence>(kv->createRevision);
      other = o;
    }
  }
  if (!mine) {
    {
      std::lock_guard lock(mu_);
      core_.release(name, ticket);
    }
    if (unknown) {
      // The last run's outcome is not known either: if it did create the
      // key, it goes once etcd answers again.
      asio::co_spawn(ex_, forgetClaim(name, rec.claim), asio::detached);
    }
    if (!other) co_return unavailable();
    ClaimAnswer held;
    held.kind = ClaimAnswer::Kind::heldBy;
    held.name = name;
    held.holder = *other;
    held.refusal = Refusal::of(RefusalReason::inUse, name);
    co_return held;
  }
  const Fence fence = static_cast<Fence>(mine->createRevision);
  bool kept = false;
  {
    // The route is written under the same lock as the new fence, so this node's cache shows the
    // name before its own watch event arrives.
    std::lock_guard lock(mu_);
    kept = core_.refence(name, ticket, fence);
    if (kept) routes_[name] = Route{nodeId_, req.shard, fence, rec.token, lease};
  }
  if (!kept) {
    // Dropped meanwhile (the lease was lost): the key goes too.
    asio::co_spawn(ex_, releaseInEtcd(name, fence), asio::detached);
    co_return unavailable();
  }
  a.fence = fence;
  co_return a;
}

// The arguments are copies because the claim that spawned this does not wait for it. Comparing the
// claim id spares a key that another claim has since created under the same name.
asio::awaitable<void> EtcdRegistry::forgetClaim(std::string name, std::string claim) {
  auto self = shared_from_this();
  const auto end = Clock::now() + cfg_.leaseTtl + std::chrono::seconds(1);
  while (!stopped_ && Clock::now() < end) {
    etcd::RangeRequest rr;
    rr.key = keys_.nameKey(name);
    auto r = co_await store_->range(rr);
    if (r) {
      if (!r->kvs.empty()) {
        auto held = decodeNameRecord(r->kvs[0].value);
        if (held && held->claim == claim) {
          (void)co_await deleteKey(name, static_cast<Fence>(r->kvs[0].createRevision));
        }
      }
      co_return;
    }
    co_await sleepFor(ex_, retryDelay);
  }
}

// The fence is compared with the create revision, so a late delete cannot hit a newer grant: with
// fence 40 and a key created again at 55, nothing is deleted and the result is still true. False
// means a definite error or three unknown outcomes.
asio::awaitable<bool> EtcdRegistry::deleteKey(std::string name, Fence fence) {
  etcd::TxnRequest t;
  etcd::Compare c;
  c.target = etcd::Compare::Target::create;
  c.key = keys_.nameKey(name);
  c.number = static_cast<std::int64_t>(fence);
  t.compare.push_back(c);
  etcd::RequestOp del;
  del.kind = etcd::RequestOp::Kind::deleteRange;
  del.key = c.key;
  t.success.push_back(std::move(del));
  for (int run = 0; run < txnRuns; ++run) {
    auto r = co_await store_->txn(t);
    // Deleted, or not this fence's key any more (deleted before, or never):
    // either way this grant's key is gone. Running it again is harmless.
    if (r) co_return true;
    if (!r.error().maybeApplied) break;
  }
  co_return false;
}

bool EtcdRegistry::activate(const std::string& name, Fence fence) {
  std::lock_guard lock(mu_);
  return core_.activate(name, fence);
}

// The core decides at once on the caller's thread, and the etcd part is posted to ex_. A fence
// that no longer holds the name gives false and posts nothing.
bool EtcdRegistry::release(const std::string& name, Fence fence) {
  {
    std::lock_guard lock(mu_);
    if (!core_.release(name, fence)) return false;
  }
  asio::post(ex_, [self = shared_from_this(), name, fence] {
    asio::co_spawn(self->ex_, self->releaseInEtcd(name, fence), asio::detached);
  });
  return true;
}

asio::awaitable<void> EtcdRegistry::releaseInEtcd(std::string name, Fence fence) {
  auto self = shared_from_this();
  // A count and not a flag, as two releases of one name can overlap and waitReleased must hold
  // until the last has ended.
  ++releasing_[name];
  const std::int64_t lease = lease_->id();
  const auto end = Clock::now() + cfg_.leaseTtl + std::chrono::seconds(1);
  // Until it is done, or the lease it was attached to is gone (and the key
  // with it), or stopped.
  while (!stopped_ && lease_->id() == lease &&
         lease_->keeper().state() != etcd::LeaseKeeper::State::lost && Clock::now() < end) {
    if (co_await deleteKey(name, fence)) break;
    co_await sleepFor(ex_, retryDelay);
  }
  if (--releasing_[name] == 0) releasing_.erase(name);
}

asio::awaitable<void> EtcdRegistry::waitReleased(const std::string& name,
                                                 std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (releasing_.contains(name) && !stopped_ && Clock::now() < end) {
    co_await sleepFor(ex_, std::chrono::milliseconds(20));
  }
}

// The core is asked first for this node's own names. A cached route to this node without a grant
// in the core can be left from a release whose delete the watch has not shown yet, so it is not
// handed out.
std::optional<Owner> EtcdRegistry::lookup(const std::string& name) const {
  std::lock_guard lock(mu_);
  if (auto o = core_.lookup(name)) return o;
  auto it = routes_.find(name);
  if (it == routes_.end() || it->second.node == nodeId_) return std::nullopt;
  Owner o;
  o.shard = it->second.shard;
  o.fence = it->second.fence;
  o.node = it->second.node;
  return o;
}

void EtcdRegistry::revoke(const TokenSet& tokens) {
  std::vector<RegistryCore::Revoked> revoked;
  {
    std::lock_guard lock(mu_);
    revoked = core_.revoke(tokens);
  }
  for (auto& r : revoked) {
    base::logf("tunnel {} closed: {} (token={})", base::quote(r.name), r.why, r.fingerprint);
    if (auto h = holder(r.owner.shard)) h->revoked(r.name, r.owner.fence);
    // The core has already dropped the name, so a release() by the holder would start no deletion;
    // it has to start here.
    asio::co_spawn(ex_, releaseInEtcd(r.name, r.owner.fence), asio::detached);
  }
}

std::size_t EtcdRegistry::size() const {
  std::lock_guard lock(mu_);
  return core_.size();
}

// ---------------------------------------------------------------- routing cache

std::optional<EtcdRegistry::Route> EtcdRegistry::route(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = routes_.find(name);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

std::optional<NodeRecord> EtcdRegistry::node(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

// Serves the full read and the watch alike. The cached fence is the key's create revision, the
// same number createKey gives the holder, so fences seen on different nodes can be compared. Other
// keys under the prefix are passed over.
void EtcdRegistry::apply(const etcd::KeyValue& kv, bool deleted) {
  if (auto name = keys_.nameOf(kv.key)) {
    {
      std::lock_guard lock(mu_);
      auto rec = deleted ? std::nullopt : decodeNameRecord(kv.value);
      if (rec) {
        routes_[*name] = Route{rec->node, rec->shard, static_cast<Fence>(kv.createRevision),
                               rec->token, kv.lease};
      } else {
        // Deleted, or a value no node of this version wrote: not routable.
        routes_.erase(*name);
      }
    }
    wake(*name);
  } else if (auto id = keys_.nodeOf(kv.key)) {
    std::lock_guard lock(mu_);
    auto rec = deleted ? std::nullopt : decodeNodeRecord(kv.value);
    if (rec) {
      nodes_[*id] = *rec;
    } else {
      nodes_.erase(*id);
    }
  }
}

asio::awaitable<bool> EtcdRegistry::readAll() {
  etcd::RangeRequest rr;
  rr.key = keys_.prefix();
  rr.rangeEnd = etcd::prefixEnd(keys_.prefix());
  auto r = co_await store_->range(rr);
  if (!r) {
    lastError_ = r.error().text();
    co_return false;
  }
  {
    std::lock_guard lock(mu_);
    // A key deleted while no watch was running is simply absent from the reply; without the
    // clearing it would stay cached.
    routes_.clear();
    nodes_.clear();
  }
  for (const auto& kv : r->kvs) apply(kv, false);
  // The watch picks up right behind this snapshot: a read at revision 120 is followed by a watch
  // from 121, so no change is missed.
  revision_ = r->header.revision;
  for (auto& [name, t] : waiters_) t->cancel();
  co_return true;
}

// The outer loop reads everything, the inner one keeps a watch open from the last revision seen. A
// broken watch is reopened there; only compaction, after which etcd no longer has the changes in
// between, leads back to a full read.
asio::awaitable<void> EtcdRegistry::cacheLoop() {
  auto self = shared_from_this();
  while (!stopped_) {
    if (!co_await readAll()) {
      co_await sleepFor(ex_, retryDelay);
      continue;
    }
    started_ = true;
    bool compacted = false;
    while (!stopped_ && !compacted) {
      etcd::WatchCreate wc;
      wc.key = keys_.prefix();
      wc.rangeEnd = etcd::prefixEnd(keys_.prefix());
      wc.startRevision = revision_ + 1;
      wc.progressNotify = true;
      auto w = co_await store_->watch(wc);
      if (!w) {
        co_await sleepFor(ex_, retryDelay);
        continue;
      }
      watch_ = std::move(*w);
      // This copy keeps the watch alive across next(), even if watch_ changes meanwhile.
      auto watch = watch_;
      for (;;) {
        auto m = co_await watch->next();
        if (!m) break;  // resumed from the revision after the last one seen
        if (m->canceled) {
          // Compacted past the revision asked for: read everything again.
          compacted = m->compactRevision > 0;
          break;
        }
        for (const auto& e : m->events) {
          apply(e.kv, e.type == etcd::WatchEvent::Type::del);
          revision_ = std::max(revision_, e.kv.modRevision);
        }
        // A progress message: every change up to its revision was sent.
        if (m->events.empty() && !m->created) revision_ = std::max(revision_, m->header.revision);
      }
      watch->close();
      if (watch_ == watch) watch_.reset();
    }
  }
}

// The client may have moved to another etcd member while the watch still hangs on the old one.
// Closing it makes cacheLoop open a new one from revision_ + 1.
asio::awaitable<void> EtcdRegistry::followMembers() {
  auto self = shared_from_this();
  while (!stopped_) {
    co_await sleepFor(ex_, cfg_.keepAliveInterval);
    if (watch_ && watch_->member() != store_->currentMember()) watch_->close();
  }
}

// Cancelling only ends the sleep; the waiter checks for itself whether the name is free.
void EtcdRegistry::wake(const std::string& name) {
  auto [from, to] = waiters_.equal_range(name);
  for (auto it = from; it != to; ++it) it->second->cancel();
}

// Free means that the cache no longer shows this fence: for fence 40, a missing route and a route
// with fence 55 both count. A name the cache has not heard of therefore returns true at once.
asio::awaitable<bool> EtcdRegistry::waitFreed(std::string name, Fence fence,
                                              std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  auto freed = [&] {
    auto r = route(name);
    return !r || r->fence != fence;
  };
  const auto end = Clock::now() + limit;
  while (!freed() && !stopped_ && Clock::now() < end) {
    // The timer runs to the deadline itself, so a wait ends on a wake or at the limit. A wake that
    // did not free the name goes round the loop with a new timer.
    auto timer = std::make_shared<asio::steady_timer>(ex_, end);
    auto at = waiters_.emplace(name, timer);
    (void)co_await timer->async_wait(asTuple);
    waiters_.erase(at);
  }
  co_return freed();
}

}  // namespace quorvane::relay
