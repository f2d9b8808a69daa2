#include "relay/tunnel_slots.hpp"

namespace quorvane::relay {

bool TunnelSlots::take(std::string_view addr, Clock::time_point now) {
  return table_ == nullptr || table_->admitTunnel(addr, now);
}

void TunnelSlots::give(std::string_view addr) {
  if (table_ != nullptr) table_->tunnelEnded(addr);
}

bool TunnelSlots::move(std::string_view from, std::string_view to, Clock::time_point now) {
  if (from == to) return true;
  if (!take(to, now)) return false;
  give(from);
  return true;
}

}  // namespace quorvane::relay
