/*
 * Keeps per-address counts and token buckets in one map, where for admission a missing entry means
 * the same as an idle one. The admit functions sweep first if a second has passed, then find or
 * make the entry and raise its count. The closing functions only lower counts, leaving removal to
 * a later sweep.
 */
#include "relay/limits.hpp"

#include <algorithm>

namespace quorvane::relay {

// At rate 50, 0.1 s adds 5 tokens, capped at 50. An earlier now adds nothing and leaves refilled
// alone, so no span of time is credited twice.
void AddressTable::refill(Entry& e, Clock::time_point now) const {
  const double burst = static_cast<double>(limits_.rate);
  if (now > e.refilled) {
    const double secs = std::chrono::duration<double>(now - e.refilled).count();
    e.tokens = std::min(burst, e.tokens + secs * burst);
  }
  e.refilled = std::max(e.refilled, now);
}

bool AddressTable::idle(const Entry& e, Clock::time_point now) const {
  if (e.open > 0 || e.tunnels > 0) return false;
  // Works out the refill without storing it: a bucket that would be full by now equals a new
  // entry's, so erasing it gives the address no extra tokens.
  const double secs = std::chrono::duration<double>(now - e.refilled).count();
  if (e.tokens + secs * static_cast<double>(limits_.rate) < static_cast<double>(limits_.rate)) {
    return false;
  }
  for (std::size_t i = 0; i < e.logged.size(); ++i) {
    if (e.everLogged[i] && now - e.logged[i] < logEvery) return false;
  }
  return true;
}

void AddressTable::sweep(Clock::time_point now) {
  swept_ = now;
  std::erase_if(entries_, [&](const auto& kv) { return idle(kv.second, now); });
}

void AddressTable::maybeSweep(Clock::time_point now) {
  if (now - swept_ >= std::chrono::seconds(1)) sweep(now);
}

AddressTable::Entry* AddressTable::find(std::string_view addr, Clock::time_point now, bool make) {
  auto it = entries_.find(std::string(addr));
  if (it != entries_.end()) return &it->second;
  if (!make) return nullptr;
  if (entries_.size() >= limits_.entries) {
    sweep(now);
    if (entries_.size() >= limits_.entries) return nullptr;
  }
  Entry& e = entries_[std::string(addr)];
  e.tokens = static_cast<double>(limits_.rate);
  e.refilled = now;
  return &e;
}

AddressTable::Verdict AddressTable::admitConnection(std::string_view addr, Clock::time_point now) {
  maybeSweep(now);
  Entry* e = find(addr, now, true);
  if (e == nullptr) return Verdict::drop;
  // With a limit of 128 and none closing, connections 129 to 256 are counted but refused, spending
  // no token, and the 257th is dropped.
  if (e->open >= 2 * limits_.connections) return Verdict::drop;
  ++e->open;
  if (e->open > limits_.connections) return Verdict::overOpen;
  refill(*e, now);
  if (e->tokens < 1) return Verdict::overRate;
  e->tokens -= 1;
  return Verdict::ok;
}

void AddressTable::connectionClosed(std::string_view addr) {
  if (Entry* e = find(addr, {}, false); e != nullptr && e->open > 0) --e->open;
}

bool AddressTable::admitTunnel(std::string_view addr, Clock::time_point now) {
  maybeSweep(now);
  Entry* e = find(addr, now, true);
  if (e == nullptr || e->tunnels >= limits_.tunnels) return false;
  ++e->tunnels;
  return true;
}

void AddressTable::tunnelEnded(std::string_view addr) {
  if (Entry* e = find(addr, {}, false); e != nullptr && e->tunnels > 0) --e->tunnels;
}

bool AddressTable::shouldLog(std::string_view addr, LimitCause cause, Clock::time_point now) {
  const auto i = static_cast<std::size_t>(cause);
  Entry* e = cause == LimitCause::addresses ? nullptr : find(addr, now, false);
  // Without an entry the notice falls back to the table-wide time, shared by all such addresses.
  Clock::time_point& last = e != nullptr ? e->logged[i] : fullLogged_;
  bool& ever = e != nullptr ? e->everLogged[i] : fullEverLogged_;
  if (ever && now - last < logEvery) return false;
  ever = true;
  last = now;
  return true;
}

}  // namespace quorvane::relay
