// A granted tunnel as its shard keeps it: the name, the grant's fence, the
// Yamux session, and what it has served. Owned by the shard (shard.hpp);
// the registry knows only who holds the name.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/byte_meter.hpp"
#include "mux/session.hpp"
#include "relay/registry.hpp"

namespace quorvane::relay {

struct Tunnel {
  std::string name;
  Fence fence = 0;
  std::string client;  // the tunnel client's address, for the log
  std::shared_ptr<mux::Session> session;
  // What its streams hold in the shard's buffers (relay/buffer_accounts.hpp).
  std::shared_ptr<base::ByteAccount> account;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::size_t open = 0;        // public connections open now
  std::uint64_t streams = 0;   // public connections served
  std::uint64_t bytesIn = 0;   // public clients -> tunnel
  std::uint64_t bytesOut = 0;  // tunnel -> public clients
};

}  // namespace quorvane::relay
