// A shard: the sessions granted to the tunnel clients it accepted (its map
// from name to local session), the public connections it serves for them,
// and what they use: the deadline lists of heads and idle connections, the
// buffer meter and the counters behind the metrics. The name registry
// (registry.hpp) says who owns a name; the shard keeps the session, and
// acts on the registry's events for it (a Ping asked for, taken over,
// revoked).
//
// The relay runs one shard today, on the one io_context. With shards (one
// io_context per thread), each shard has its own intake (its own
// SO_REUSEPORT listeners), its sessions live all their life on it, and a
// public connection for a name another shard holds is handed to that shard
// before any byte is copied (plain: the descriptor and the head's bytes;
// TLS: the descriptor and the server name peeked from the ClientHello). A
// takeover is then a message to the holder's shard; SIGHUP, drain and stop
// reach every shard by posts; the metrics add up the shards' counters.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/byte_meter.hpp"
#include "base/deadlines.hpp"
#include "base/field_map.hpp"
#include "relay/buffer_accounts.hpp"
#include "relay/config.hpp"
#include "relay/limits.hpp"
#include "relay/link.hpp"
#include "relay/metrics.hpp"
#include "relay/public_conn.hpp"
#include "relay/registry.hpp"
#include "relay/tokens.hpp"
#include "relay/tunnel.hpp"

namespace quorvane::relay {

// What the relay takes from the first request head of a connection.
struct RequestInfo {
  std::string method;
  std::string path;      // the target's path (origin or absolute form)
  std::string rawQuery;  // the target's query, undecoded
  int major = 1, minor = 1;
  std::size_t headLength = 0;  // bytes of the head; what follows is body or raw bytes
};

class Shard : public NameHolder, public std::enable_shared_from_this<Shard> {
 public:
  // `tokens`: the loaded tokens file, null without one (replaced in place
  // on reload); `limits`: the per-address table all shards share.
  Shard(ShardId id, asio::any_io_executor ex, const Config& cfg, std::shared_ptr<Registry> registry,
        std::shared_ptr<std::optional<TokenSet>> tokens, std::shared_ptr<AddressTable> limits);

  ShardId id() const { return id_; }
  const asio::any_io_executor& executor() const { return ex_; }

  // A WebSocket upgrade on /connect: the tunnel endpoint.
  asio::awaitable<void> serveTunnelClient(Link link, const RequestInfo& req,
                                          const base::FieldMap& fields, std::string bytes,
                                          ClientAddress client);
  // A public connection for the tunnel `name`; bytes: the head (with its
  // forwarding fields) and what came behind it; slot: the address's count
  // of open connections, held until this ends; clientKey: the client
  // address's account (addressAccountKey).
  asio::awaitable<void> servePublic(Link link, std::string name, std::string bytes,
                                    AddressSlot slot, std::uint64_t clientKey);

  // Writes one of the relay's own replies, counted by its status, and closes.
  asio::awaitable<void> reply(Link& link, int status, std::string_view message,
                              std::string_view extraFields = {});
  // Counts a limit hit and logs it as the table's limit log says (a line
  // for the first few addresses per cause and minute, then a summary line
  // when the minute is over).
  void noteLimit(LimitCause cause, const ClientAddress& client);

  // From now on new tunnels are refused and /healthz says so.
  void stop() { stopping_ = true; }
  bool stopping() const { return stopping_; }
  // Go Away on every session, up to the drain time for open public
  // connections to finish, then every session closed.
  asio::awaitable<void> drain();

  Metrics& counters() { return metrics_; }
  const Metrics& counters() const { return metrics_; }
  base::ByteMeter& meter() { return *meter_; }
  // The meter of request heads being read (HeadBytes).
  base::ByteMeter& headMeter() { return *headMeter_; }
  base::DeadlineList& headDeadlines() { return headDeadlines_; }
  // This shard's part of the gauges (tunnels, streams, connections, bytes,
  // buffers, per-tunnel series).
  void addGauges(Gauges& g, bool perTunnel) const;

  // NameHolder: the registry's calls for names held here.
  asio::awaitable<bool> probe(const std::string& name, Fence fence,
                              std::chrono::milliseconds wait) override;
  void takenOver(const std::string& name, Fence fence, Takeover how) override;
  void revoked(const std::string& name, Fence fence) override;

 private:
  // The session of `name` when it is this fence's; null otherwise.
  std::shared_ptr<Tunnel> find(const std::string& name, Fence fence) const;
  // Takes the session of name (this fence's) out of the map.
  std::shared_ptr<Tunnel> take(const std::string& name, Fence fence);
  // Sends Go Away to a tunnel that lost its name, then closes it.
  void retire(std::shared_ptr<Tunnel> t);
  asio::awaitable<void> watchTunnel(std::shared_ptr<Tunnel> t);
  // The timer of the limit log's summary lines: set for the next one due,
  // when one is and the timer is not set yet. The table is shared, so the
  // lines are logged by whichever shard's timer comes first.
  void armLimitSummary();
  void logLimitSummaries(std::chrono::steady_clock::time_point now);

  ShardId id_;
  asio::any_io_executor ex_;
  Config cfg_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<std::optional<TokenSet>> tokens_;
  std::shared_ptr<AddressTable> limits_;
  // The sessions of this shard, by name: the routing of its public connections.
  std::unordered_map<std::string, std::shared_ptr<Tunnel>> sessions_;
  std::size_t openPublic_ = 0;
  Metrics metrics_;
  // Bytes held in stream buffers and copies under way, charged to tunnels
  // and client addresses; and, apart, request heads being read, charged to
  // client addresses (bufferCaps: how -max-buffered is divided).
  std::shared_ptr<base::ByteMeter> meter_;
  std::shared_ptr<base::ByteMeter> headMeter_;
  bool stopping_ = false;
  asio::steady_timer stopWake_;
  asio::steady_timer limitSummary_;
  bool limitSummaryArmed_ = false;
  // The time limits of request heads and of idle public connections.
  base::DeadlineList headDeadlines_;
  base::DeadlineList idleDeadlines_;
};

}  // namespace quorvane::relay
