// The in-process registry's policy: who may hold which name, and what to do
// when a name is asked for while another tunnel holds it. Sans-IO: it takes
// the time as an argument and returns what to do (grant, refuse, ping the
// holder first), so that takeover races, the tokens rule, reload revocation
// and the per-address count are tested without sockets or sleeps. The
// caller (LocalRegistry) pings, logs and tells the holder's shard.
//
// The rules:
// - A name asked for is checked (checkName) and, with a token, must match
//   one of its patterns; no name asked: a token whose first pattern is a
//   plain name asks for that one, else a free name is drawn (nameForToken,
//   randomName).
// - A name being granted is in use. So is a held name, except that a client
//   of the holder's token takes it over at once (the same client come back,
//   or another of its machines); without tokens, the holder is pinged and
//   loses the name when it does not answer in time.
// - At most `maxTunnels` names are held or being granted. A tunnel counts
//   against its client's address (TunnelSlots) once the name is decided,
//   and only when the claim adds one: a takeover moves the holder's slot to
//   the newcomer (from another address, the newcomer's must have room), so
//   a client back at its address's limit gets its name again.
//
// One thread; with shards the state is the shared part of the registry
// (registry.hpp), behind its mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/registry.hpp"
#include "relay/tokens.hpp"
#include "relay/tunnel_slots.hpp"

namespace quorvane::relay {

class RegistryCore {
 public:
  using Clock = std::chrono::steady_clock;

  struct Rules {
    std::vector<std::string> reserved{"www"};
    std::size_t maxTunnels = 1000;
  };
  // Draws a name for a client that asked for none (with its token, if any).
  using Draw = std::function<std::string(const Token*)>;

  // What to do next for a claim: answer it, or first ping `answer.holder`
  // (for the name `answer.name`) and hand the outcome to probed() with
  // `answer.fence` as the claim's ticket.
  struct Step {
    bool pingHolder = false;
    ClaimAnswer answer;
  };

  // One revoked grant, for the log and the holder's shard.
  struct Revoked {
    std::string name;
    Owner owner;
    std::string why;  // "its token was removed", "its token no longer allows the name"
    std::string fingerprint;
  };

  explicit RegistryCore(Rules rules, TunnelSlots slots = TunnelSlots(), Draw draw = {});

  Step claim(const ClaimRequest& req, Clock::time_point now);
  // The outcome of the Ping that claim() asked for.
  Step probed(const std::string& name, Fence ticket, bool answered, Clock::time_point now);
  bool activate(const std::string& name, Fence fence);
  // The fence of a grant being made (not yet active) becomes `fence`: the
  // one an outside store gave it (the etcd registry: the create revision
  // of the name's key). False when the grant is no longer `ticket`'s.
  bool refence(const std::string& name, Fence ticket, Fence fence);
  // Every name held or being granted, dropped (their holders' node lost
  // its lease); the slots they held are given back.
  std::vector<std::pair<std::string, Owner>> clear();
  bool release(const std::string& name, Fence fence);
  std::optional<Owner> lookup(const std::string& name) const;
  std::vector<Revoked> revoke(const TokenSet& tokens);
  std::size_t size() const { return entries_.size(); }

 private:
  // A claim: the grant it becomes, or the newcomer waiting while the holder
  // is pinged.
  struct Claim {
    Fence fence = 0;
    ShardId shard = 0;
    std::optional<TokenDigest> token;
    ClientAddress client;
    // The tunnel's count for its address. Empty only for a newcomer from
    // the holder's own address while the holder is pinged: it takes the
    // holder's if it wins (and without a table, always empty).
    AddressSlot slot;
  };
  struct Entry {
    bool held = false;  // false: being granted
    Claim owner;
    std::optional<Claim> waiting;  // a newcomer while the holder is pinged
  };

  Claim claimOf(const ClaimRequest& req, AddressSlot slot);
  Step tooManyFromAddress();
  static Owner ownerOf(const Entry& e) {
    return Owner{e.owner.shard, e.owner.fence, e.owner.client.textWithPort(), {}};
  }
  Step grant(const std::string& name, Claim c, Takeover how = Takeover::none, Owner replaced = {});
  Step refuse(Refusal refusal);
  Step inUse(const std::string& name, const Entry* holder);
  // The holder leaves while a newcomer waits: the newcomer's claim stays,
  // with the holder's slot when it has none of its own.
  void vacate(std::unordered_map<std::string, Entry>::iterator it);

  Rules rules_;
  TunnelSlots slots_;
  Draw draw_;
  Fence nextFence_ = 1;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quorvane::relay
