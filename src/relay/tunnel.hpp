// A granted tunnel: a name held by one Yamux session, and what it has served.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mux/session.hpp"
#include "relay/tokens.hpp"
#include "relay/limits.hpp"

namespace quorvane::relay {

struct Tunnel {
  std::string name;
  std::string client;  // the tunnel client's address, for the log
  std::shared_ptr<mux::Session> session;
  std::optional<TokenDigest> token;  // the client's token, with a tokens file
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::size_t open = 0;            // public connections open now
  std::uint64_t streams = 0;       // public connections served
  std::uint64_t bytesIn = 0;       // public clients -> tunnel
  std::uint64_t bytesOut = 0;      // tunnel -> public clients
  AddressSlot slot;                // the tunnel's count for its client's address
};

}  // namespace quorvane::relay
