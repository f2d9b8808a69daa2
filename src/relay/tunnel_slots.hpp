// The per-address count of tunnels as the name registry takes and moves it:
// the one place where the registry asks the address table for a tunnel's
// slot, so that the table behind it can change without the registry. A slot
// gives itself back when it goes (AddressSlot). Pure, as the table: the time
// comes from the caller.
#pragma once

#include <chrono>
#include <optional>

#include "relay/client_address.hpp"
#include "relay/limits.hpp"

namespace quorvane::relay {

class TunnelSlots {
 public:
  using Clock = std::chrono::steady_clock;

  // Without a table, every take succeeds with an empty slot.
  explicit TunnelSlots(AddressTable* table = nullptr) : table_(table) {}

  // One more tunnel for client's address: nothing when it holds its limit
  // already.
  std::optional<AddressSlot> take(const ClientAddress& client, Clock::time_point now);
  // The tunnel of `holder` replaced by one of client (a takeover): the same
  // address keeps its count (the slot moves to the newcomer); another
  // address must have room for one more (nothing, and `holder` untouched,
  // when it has not) and `holder` gives its count back. `holder` is empty
  // after a success.
  std::optional<AddressSlot> move(AddressSlot& holder, const ClientAddress& client,
                                  Clock::time_point now);

 private:
  AddressTable* table_;
};

}  // namespace quorvane::relay
