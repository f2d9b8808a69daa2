// The registry of a cluster of relays on etcd (keys: cluster_records.hpp).
//
// - One lease per node (etcd::LeaseSession): the node key and every name
//   key this node holds are attached to it, so a node's death frees all its
//   names at once, when the lease expires.
// - A claim is RegistryCore's policy first (names, tokens, random draws,
//   per-address limits, a same-token takeover at once, a Ping of a holder on
//   this node), then a transaction that creates the name's key only when it
//   does not exist (create_revision == 0), attached to the lease; the key's
//   create revision is the grant's fence. When the key exists, its holder
//   (another node, from the transaction's failure branch, which reads the
//   key) is the answer: heldBy, with the holder's node. Asking that node,
//   and waiting for its lease to expire when it cannot be reached
//   (waitFreed), is the caller's part.
// - A transaction whose outcome is not known (sent, no answer) is run again
//   as it is: it creates the key only if it is still absent, and when it is
//   not, its failure branch shows the key, whose "claim" field tells whether
//   the first run created it (then the grant stands, with that key's create
//   revision as the fence) or another claim did. Up to three runs.
// - A release is a transaction on the fence: the key is deleted only while
//   its create revision is that fence, so a stale release deletes nothing.
//   It runs after release() has returned (tried again until it is done or
//   the lease is gone); a claim of the same name on this node waits for it.
// - Routing cache: a range read of the whole prefix at start, then a watch
//   from the next revision; resumed from the revision after the last one
//   seen when the stream breaks, or when the client's requests moved to
//   another member (the watch follows them, so a member that is stopped or
//   cut off does not keep the cache stale); a fresh range read after a
//   compaction. lookup() answers from it (names of other nodes) and from the
//   core (names of this node).
// - The lease is lost: every name of this node is dropped (its holders are
//   told: revoked), a new lease is granted and the node key put again.
//
// Threads: everything runs on the registry's io_context (ex). claim() may
// be awaited from any shard's executor: it runs on ex and resumes on the
// caller's (asio::co_spawn with use_awaitable). activate(), release(),
// lookup() and size() take the registry's mutex once (release() posts its
// etcd work to ex); no lock is held across a wait, and none is taken per
// byte: the data path asks alive(now), one atomic load. The NameHolder
// calls (Ping, takenOver, revoked) are made on ex, as the in-process
// registry makes them on its thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "etcd/lease_session.hpp"
#include "etcd/store.hpp"
#include "relay/cluster_records.hpp"
#include "relay/config.hpp"
#include "relay/names.hpp"
#include "relay/registry.hpp"
#include "relay/registry_core.hpp"

namespace quorvane::relay {

class EtcdRegistry : public Registry, public std::enable_shared_from_this<EtcdRegistry> {
 public:
  using Clock = std::chrono::steady_clock;
  using LeaseChange = etcd::LeaseSession::Change;

  // A name as the routing cache knows it (every node's, this one's too).
  struct Route {
    std::string node;
    ShardId shard = 0;
    Fence fence = 0;
    std::string token;  // the holder's token fingerprint
    std::int64_t lease = 0;
  };

  // From the relay's settings (cfg.cluster, cfg.clusterCa/Cert/Key,
  // cfg.nodeId, cfg.nodeListen, cfg.leaseTtl...); `store`: etcd, or null
  // for a client of cfg.cluster. Errors: no node id, a client that cannot
  // be made (its text).
  static base::Result<std::shared_ptr<EtcdRegistry>> make(
      asio::any_io_executor ex, const Config& cfg, TunnelSlots slots,
      std::shared_ptr<etcd::Store> store = nullptr, RegistryCore::Draw draw = {});

  EtcdRegistry(asio::any_io_executor ex, const Config& cfg, TunnelSlots slots,
               std::shared_ptr<etcd::Store> store, RegistryCore::Draw draw);

  // Grants the lease, puts the node key, reads the names and starts the
  // watch. Fails after `limit` when etcd did not let it (no member
  // reached; the node id in use by a live node that did not go in time).
  asio::awaitable<base::Status> start(std::chrono::milliseconds limit);
  // Ends the keep-alives and the watch (the lease expires by itself).
  void stop();
  // Drain: the node key says draining; then (after the streams ended) the
  // lease is revoked, which frees every name of this node at once.
  asio::awaitable<base::Status> markDraining();
  asio::awaitable<base::Status> revokeLease();

  // Whether bytes may move for this node's names: the lease surely lives.
  bool alive(Clock::time_point now) const { return lease_->alive(now); }
  // Told of every change of the lease (on ex).
  void onLease(std::function<void(LeaseChange)> listener) { leaseListener_ = std::move(listener); }

  // Waits until the name's key with this fence is gone (its holder released
  // it, or its lease expired), as the watch sees it: true; false when
  // `limit` passed first.
  asio::awaitable<bool> waitFreed(std::string name, Fence fence, std::chrono::milliseconds limit);
  // The routing cache's view of a name, and of a node.
  std::optional<Route> route(const std::string& name) const;
  std::optional<NodeRecord> node(const std::string& id) const;
  const std::string& nodeId() const { return nodeId_; }

  // Registry
  void attach(ShardId shard, std::weak_ptr<NameHolder> holder) override;
  asio::awaitable<ClaimAnswer> claim(ClaimRequest req) override;
  bool activate(const std::string& name, Fence fence) override;
  bool release(const std::string& name, Fence fence) override;
  std::optional<Owner> lookup(const std::string& name) const override;
  void revoke(const TokenSet& tokens) override;
  std::size_t size() const override;

 private:
  asio::awaitable<ClaimAnswer> claimHere(ClaimRequest req);
  // The etcd part of a grant the core made: the key created (fence), or the
  // answer that says why not.
  asio::awaitable<ClaimAnswer> createKey(const ClaimRequest& req, ClaimAnswer granted);
  // Deletes the name's key while its create revision is `fence`; true once
  // the key is not that fence's any more (deleted now or before).
  asio::awaitable<bool> deleteKey(std::string name, Fence fence);
  asio::awaitable<void> releaseInEtcd(std::string name, Fence fence);
  // Deletes the name's key if a claim whose outcome stayed unknown made it.
  asio::awaitable<void> forgetClaim(std::string name, std::string claim);
  // Closes the watch when the client's requests moved to another member.
  asio::awaitable<void> followMembers();
  asio::awaitable<void> waitReleased(const std::string& name, std::chrono::milliseconds limit);
  asio::awaitable<base::Status> putNodeKey(std::int64_t lease, std::string state);
  asio::awaitable<void> cacheLoop();
  asio::awaitable<bool> readAll();
  void apply(const etcd::KeyValue& kv, bool deleted);
  void leaseChanged(LeaseChange c, std::int64_t id);
  std::shared_ptr<NameHolder> holder(ShardId shard) const;
  void wake(const std::string& name);
  ClaimAnswer unavailable() const;

  asio::any_io_executor ex_;
  Config cfg_;
  ClusterKeys keys_;
  std::string nodeId_;
  std::shared_ptr<etcd::Store> store_;
  std::shared_ptr<etcd::LeaseSession> lease_;
  std::function<void(LeaseChange)> leaseListener_;
  std::vector<std::weak_ptr<NameHolder>> holders_;  // by shard

  // Guarded by mu_: the core (this node's names), the routing cache.
  mutable std::mutex mu_;
  RegistryCore core_;
  std::unordered_map<std::string, Route> routes_;
  std::unordered_map<std::string, NodeRecord> nodes_;
  std::int64_t revision_ = 0;  // every change up to here is in the cache

  // On ex only.
  std::unordered_map<std::string, int> releasing_;  // names whose release is under way
  std::multimap<std::string, std::shared_ptr<asio::steady_timer>> waiters_;
  std::uint64_t claims_ = 0;
  bool stopped_ = false;
  bool started_ = false;  // the node key is put and the names read
  bool cacheStarted_ = false;
  std::string lastError_;  // why the node could not join yet
  std::string nodeState_ = "serving";
  std::shared_ptr<etcd::Watch> watch_;
  asio::steady_timer cacheWake_;
};

}  // namespace quorvane::relay
