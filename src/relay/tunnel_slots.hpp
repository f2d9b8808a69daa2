// The per-address count of tunnels as the name registry takes, gives back
// and moves it: the one place where a tunnel's slot in the address table is
// touched, so that the table behind it can change without the registry.
// Pure, as the table: the time comes from the caller.
#pragma once

#include <chrono>
#include <string_view>

#include "relay/limits.hpp"

namespace quorvane::relay {

class TunnelSlots {
 public:
  using Clock = std::chrono::steady_clock;

  // Without a table, every take succeeds.
  explicit TunnelSlots(AddressTable* table = nullptr) : table_(table) {}

  // One more tunnel for addr: false when addr holds its limit already.
  bool take(std::string_view addr, Clock::time_point now);
  // One tunnel of addr fewer.
  void give(std::string_view addr);
  // A tunnel of `from` replaced by one of `to` (a takeover): the same
  // address keeps its count; another address must have room for one more
  // (false, nothing changed, when it has not) and `from` gives one back.
  bool move(std::string_view from, std::string_view to, Clock::time_point now);

 private:
  AddressTable* table_;
};

}  // namespace quorvane::relay
