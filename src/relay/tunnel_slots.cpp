#include "relay/tunnel_slots.hpp"

namespace quorvane::relay {

std::optional<AddressSlot> TunnelSlots::take(const ClientAddress& client, Clock::time_point now) {
  if (table_ == nullptr) return AddressSlot();
  return table_->admitTunnel(client, now);
}

std::optional<AddressSlot> TunnelSlots::move(AddressSlot& holder, const ClientAddress& client,
                                             Clock::time_point now) {
  if (table_ == nullptr) return AddressSlot();
  return table_->admitTunnel(client, now, &holder);
}

}  // namespace quorvane::relay
