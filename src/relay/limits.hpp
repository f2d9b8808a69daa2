// Limits per client address: connections open at once, new connections per
// second (a token bucket) and tunnels held at once, with the notice that a
// limit was hit logged at most once a minute per cause and address.
//
// Pure: the time comes from the caller. The table holds an entry only for an
// address that has something open or was active lately (its bucket is not
// yet full again, or a limit hit was logged within the minute); sweep()
// drops the rest, and the table never holds more than its capacity.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace quorvane::relay {

struct AddressLimits {
  std::size_t connections = 128;  // connections open at once from one address
  std::size_t rate = 50;          // new connections per second (and the burst)
  std::size_t tunnels = 16;       // tunnels held at once by one address
  std::size_t entries = 65536;    // addresses tracked at once
};

enum class LimitCause { connections, rate, tunnels, addresses };

class AddressTable {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Verdict {
    ok,        // counted open: release with connectionClosed()
    overRate,  // counted open (for the refusal's short life): answer 429
    overOpen,  // counted open likewise: answer 429
    drop,      // not counted: close at once without a word
  };

  explicit AddressTable(AddressLimits limits) : limits_(limits) {}

  // A new connection from addr. Past the open limit the refusals themselves
  // count as open, and once they reach twice the limit further connections
  // are dropped, so one address cannot hold more than that many sockets.
  // When the table is full (after a sweep) a new address is dropped too.
  Verdict admitConnection(std::string_view addr, Clock::time_point now);
  void connectionClosed(std::string_view addr);

  // A tunnel for addr: false when addr holds its limit already.
  bool admitTunnel(std::string_view addr, Clock::time_point now);
  void tunnelEnded(std::string_view addr);

  // True when a hit of `cause` by addr is to be logged now: the first one,
  // then again only a minute after the last one logged.
  bool shouldLog(std::string_view addr, LimitCause cause, Clock::time_point now);

  // Drops the entries of addresses with nothing open, a full bucket and no
  // limit hit logged within the minute. Called by the admit functions at
  // most once a second, and when the table is full.
  void sweep(Clock::time_point now);

  std::size_t size() const { return entries_.size(); }
  const AddressLimits& limits() const { return limits_; }

  static constexpr auto logEvery = std::chrono::minutes(1);

 private:
  struct Entry {
    std::size_t open = 0;
    std::size_t tunnels = 0;
    double tokens = 0;
    Clock::time_point refilled{};
    std::array<Clock::time_point, 4> logged{};
    std::array<bool, 4> everLogged{};
  };

  // The entry of addr, made when there is room; null when the table is full.
  Entry* find(std::string_view addr, Clock::time_point now, bool make);
  void refill(Entry& e, Clock::time_point now) const;
  bool idle(const Entry& e, Clock::time_point now) const;
  void maybeSweep(Clock::time_point now);

  AddressLimits limits_;
  std::unordered_map<std::string, Entry> entries_;
  Clock::time_point swept_{};
  // When the table was full, per cause `addresses` (no entry to keep it in).
  Clock::time_point fullLogged_{};
  bool fullEverLogged_ = false;
};

// One count of an address in a table (an open connection or a tunnel),
// given back when this object goes. Move-only; the table outlives it.
class AddressSlot {
 public:
  enum class Kind { connection, tunnel };
  AddressSlot() = default;
  AddressSlot(AddressTable* table, std::string addr, Kind kind)
      : table_(table), addr_(std::move(addr)), kind_(kind) {}
  AddressSlot(AddressSlot&& o) noexcept
      : table_(std::exchange(o.table_, nullptr)), addr_(std::move(o.addr_)), kind_(o.kind_) {}
  AddressSlot& operator=(AddressSlot&& o) noexcept {
    if (this != &o) {
      release();
      table_ = std::exchange(o.table_, nullptr);
      addr_ = std::move(o.addr_);
      kind_ = o.kind_;
    }
    return *this;
  }
  AddressSlot(const AddressSlot&) = delete;
  AddressSlot& operator=(const AddressSlot&) = delete;
  ~AddressSlot() { release(); }

  void release() {
    if (table_ == nullptr) return;
    if (kind_ == Kind::connection) {
      table_->connectionClosed(addr_);
    } else {
      table_->tunnelEnded(addr_);
    }
    table_ = nullptr;
  }

 private:
  AddressTable* table_ = nullptr;
  std::string addr_;
  Kind kind_ = Kind::connection;
};

}  // namespace quorvane::relay
