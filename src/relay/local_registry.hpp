// The in-process registry (the default): RegistryCore's policy, with the
// Ping of a holder asked of the holder's shard, the takeover and revocation
// log lines, and the holder's shard told when its name goes.
//
// One thread today. With shards, the core goes behind a mutex taken for
// each call into it (never across the Ping's wait), and the calls on a
// NameHolder become posts to that shard's io_context.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "relay/registry.hpp"
#include "relay/registry_core.hpp"

namespace quorvane::relay {

// Logs a takeover the way both registries do (a claim granted with
// a.takeover != none; `wait`: the Ping's limit).
void logTakeover(const ClaimAnswer& a, const ClaimRequest& req, std::chrono::milliseconds wait);

class LocalRegistry : public Registry {
 public:
  LocalRegistry(RegistryCore::Rules rules, TunnelSlots slots,
                std::chrono::milliseconds takeoverWait, RegistryCore::Draw draw = {});

  void attach(ShardId shard, std::weak_ptr<NameHolder> holder) override;
  asio::awaitable<ClaimAnswer> claim(ClaimRequest req) override;
  bool activate(const std::string& name, Fence fence) override;
  bool release(const std::string& name, Fence fence) override;
  std::optional<Owner> lookup(const std::string& name) const override;
  void revoke(const TokenSet& tokens) override;
  std::size_t size() const override { return core_.size(); }

 private:
  std::shared_ptr<NameHolder> holder(ShardId shard) const;

  RegistryCore core_;
  std::chrono::milliseconds takeoverWait_;
  std::vector<std::weak_ptr<NameHolder>> holders_;  // by shard
};

}  // namespace quorvane::relay
