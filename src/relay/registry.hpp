// The registry: the one interface between the relay and whoever knows where
// tunnel names live. A shard claims a name for a newcomer, releases it when
// the session ends, and looks a name up to route a public connection; the
// registry tells the shard that holds a name when the name is taken over or
// revoked, and asks it whether a holder is still alive.
//
// Every grant carries a fence: a number that grows with every grant of the
// name, so that a release, an event or (later) a forwarded stream that names
// an old grant is told from the current one and changes nothing.
//
// Implementations:
// - LocalRegistry (local_registry.hpp), in the process, the default; its
//   policy is RegistryCore (registry_core.hpp), a sans-IO core.
// - An etcd-backed one for a cluster of nodes: a claim is a transaction that
//   creates the name's key only when it does not exist (the key's create
//   revision is the fence), a release a transaction on that revision, lookup
//   a cache kept current by a watch. Its answers come later, hence claim() is
//   awaitable; heldBy then names another node, which the claimant's node asks
//   over its node link.
//
// With shards (one io_context per thread), the registry is shared by the
// shards: its state is a map guarded by a mutex taken at claim, release,
// takeover, and lookup (once per public connection whose name the shard
// that read its head does not hold: the shard's own map answers for the
// rest), never per byte or frame.
// Anything a shard owns (sessions, public connections, deadline lists,
// buffer meters, counters) stays in the shard; the registry keeps only who
// owns a name (shard, fence, token digest, the client's address) and asks
// the owning shard through NameHolder, by a post to that shard's io_context.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "relay/client_address.hpp"
#include "relay/refusal.hpp"
#include "relay/tokens.hpp"

namespace quorvane::relay {

using Fence = std::uint64_t;
using ShardId = std::uint32_t;

// Who holds a name.
struct Owner {
  ShardId shard = 0;  // always 0 while the relay runs one shard
  Fence fence = 0;
  std::string client;  // the tunnel client's address ("1.2.3.4:5678"), for the log
  // The node that holds it, in a cluster; empty: this one.
  std::string node;
};

// How a name changed hands.
enum class Takeover {
  none,
  sameToken,     // a client of the holder's token: at once
  silentHolder,  // the holder did not answer a Ping in time
};

struct ClaimRequest {
  std::string asked;           // the name asked for; empty: any free name
  std::optional<Token> token;  // with a tokens file
  // The client's address (and port, for the log): its per-address count.
  ClientAddress client;
  ShardId shard = 0;  // where the session will live
};

struct ClaimAnswer {
  enum class Kind {
    granted,  // name and fence
    heldBy,   // another live tunnel holds it (holder); refusal says so
    refused,  // refusal
  };
  Kind kind = Kind::refused;
  std::string name;
  Fence fence = 0;
  // granted: whether a holder was replaced (then `holder` is the one
  // replaced); heldBy: the holder.
  Takeover takeover = Takeover::none;
  Owner holder;
  Refusal refusal;  // for heldBy (inUse) and refused
};

// What the registry asks of, and tells, the shard that holds a name. Each
// call names the grant by its fence; a fence that is not the one the shard
// holds is an old grant, and the call changes nothing.
class NameHolder {
 public:
  virtual ~NameHolder() = default;
  // Pings the holder's session: true when it answered within `wait`.
  virtual asio::awaitable<bool> probe(const std::string& name, Fence fence,
                                      std::chrono::milliseconds wait) = 0;
  // The name went to a newcomer: the holder's session is to end (`how`
  // says how gently).
  virtual void takenOver(const std::string& name, Fence fence, Takeover how) = 0;
  // The name's token no longer allows it: the session is to end.
  virtual void revoked(const std::string& name, Fence fence) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // The shard that holds the names granted to claims from `shard`.
  virtual void attach(ShardId shard, std::weak_ptr<NameHolder> holder) = 0;

  // Claims a name for a newcomer. A name being granted (between the claim
  // and activate()) counts as in use.
  virtual asio::awaitable<ClaimAnswer> claim(ClaimRequest req) = 0;
  // The granted session has started: from now on the name routes to it and
  // may be taken over. False when the grant is no longer this fence's.
  virtual bool activate(const std::string& name, Fence fence) = 0;
  // The grant of `fence` ends (its session ended, or it never started). A
  // grant that is not this fence's is never released: false.
  virtual bool release(const std::string& name, Fence fence) = 0;
  // The holder of an active grant.
  virtual std::optional<Owner> lookup(const std::string& name) const = 0;
  // After a reload of the tokens file: every name whose token is gone, or
  // whose token's patterns no longer allow it, is revoked (the holder is
  // told, and the name is free).
  virtual void revoke(const TokenSet& tokens) = 0;
  // Names held or being granted.
  virtual std::size_t size() const = 0;
};

}  // namespace quorvane::relay
