// Limits per client address: connections open at once, new connections per
// second (a token bucket), TLS handshakes in progress and tunnels held at
// once; and the log lines that tell of a limit being hit (relay/limit_log).
//
// Addresses are counted by ClientAddress::key(): an IPv4 address whole
// (IPv4-mapped IPv6 counts as IPv4), an IPv6 client by its /64.
//
// The table holds an entry for an address that has something open, whose
// bucket has not refilled yet, or that a limit line counted in the minute
// now running (LimitLog); it never holds more than `entries`. Upkeep is
// amortised: every call that is given the time first examines at most
// `upkeepPerCall` entries that have nothing open, oldest first, and drops
// those that are done; no call walks the table. When the table is full a
// newcomer takes the place of the entry that matters least (nothing open,
// and only a log mark to keep, else only a bucket refilling); only when
// every entry has something open is a newcomer turned away. An address
// already in the table never waits for those that are not.
//
// Pure: the time comes from the caller; no call reaches back into its
// caller, and none calls another public one. Each call is short (constant
// work), so a table shared between threads needs one mutex taken in each
// public call and in AddressSlot's release, and nothing else.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/client_address.hpp"
#include "relay/limit_log.hpp"

namespace quorvane::relay {

struct AddressLimits {
  std::size_t connections = 128;  // connections open at once from one address
  std::size_t rate = 50;          // new connections per second (and the burst)
  std::size_t tunnels = 16;       // tunnels held at once by one address
  std::size_t entries = 65536;    // addresses tracked at once
  // TLS handshakes in progress at once from one address. A handshake that
  // stalls holds about 58 KiB until the head time-out; a client finishes
  // one in a round trip or two, so even a busy NAT at the full connection
  // rate (50 a second, 200 ms each) has about 10 in progress, and a browser
  // opens at most 6 connections per host. 16 bounds what one address can
  // hold in stalled handshakes to about 1 MiB.
  std::size_t handshakes = 16;
};

class AddressTable;

// One count of an address in a table (an open connection, a TLS handshake
// in progress or a tunnel), given back when this object goes or release()
// is called. Move-only; the table outlives it.
class AddressSlot {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Kind : std::uint8_t { connection, tunnel, handshake };

  AddressSlot() = default;
  AddressSlot(AddressSlot&& o) noexcept
      : table_(std::exchange(o.table_, nullptr)), key_(o.key_), kind_(o.kind_) {}
  AddressSlot& operator=(AddressSlot&& o) noexcept {
    if (this != &o) {
      release();
      table_ = std::exchange(o.table_, nullptr);
      key_ = o.key_;
      kind_ = o.kind_;
    }
    return *this;
  }
  AddressSlot(const AddressSlot&) = delete;
  AddressSlot& operator=(const AddressSlot&) = delete;
  ~AddressSlot() { release(); }

  // Gives the count back (at `now`, which only decides whether the entry
  // may go at once). Nothing for an empty slot.
  void release() {
    if (table_ != nullptr) release(Clock::now());
  }
  void release(Clock::time_point now);

  bool held() const { return table_ != nullptr; }
  const AddressKey& key() const { return key_; }
  Kind kind() const { return kind_; }

 private:
  friend class AddressTable;
  AddressSlot(AddressTable* table, AddressKey key, Kind kind)
      : table_(table), key_(key), kind_(kind) {}

  AddressTable* table_ = nullptr;
  AddressKey key_{};
  Kind kind_ = Kind::connection;
};

class AddressTable {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Verdict {
    ok,        // counted open
    overRate,  // counted open (for the refusal's short life): answer 429
    overOpen,  // counted open likewise: answer 429
    drop,      // not counted: over twice the open limit; close at once
    full,      // not counted: every entry has something open; close at once
  };

  // Entries with nothing open examined per call, at most.
  static constexpr std::size_t upkeepPerCall = 4;

  explicit AddressTable(AddressLimits limits);

  struct Admission {
    Verdict verdict;
    AddressSlot slot;  // the count, for ok, overRate and overOpen
  };
  // A new connection from `client`. Past the open limit the refusals
  // themselves count as open, and once they reach twice the limit further
  // connections are dropped, so one address cannot hold more than that
  // many sockets.
  Admission admitConnection(const ClientAddress& client, Clock::time_point now);

  // A TLS handshake from `client` (an address with its connection counted):
  // nothing when it has `handshakes` in progress already.
  std::optional<AddressSlot> admitHandshake(const ClientAddress& client, Clock::time_point now);

  // A tunnel for `client`: nothing when it holds its limit already.
  // `replacing`: the slot of the tunnel a takeover replaces, if any. When
  // it counts the same address the count moves to the newcomer as it is (a
  // client that comes back for its name at its limit gets it); otherwise
  // the newcomer is admitted as any other and, once it is, the replaced
  // slot is given back. Either way `replacing` is empty after a success
  // and untouched after a refusal.
  std::optional<AddressSlot> admitTunnel(const ClientAddress& client, Clock::time_point now,
                                         AddressSlot* replacing = nullptr);

  // A hit of `cause` by `client` (the server counts it in its metrics):
  // the line to log now, if any. For `addresses` the client is not named.
  std::optional<std::string> limitHit(const ClientAddress& client, LimitCause cause,
                                      Clock::time_point now);
  // The summary lines due by now (LimitLog), and when the next one is due.
  std::vector<std::string> limitSummaries(Clock::time_point now);
  std::optional<Clock::time_point> nextLimitSummary() const { return log_.nextDue(); }

  std::size_t size() const { return entries_.size(); }
  const AddressLimits& limits() const { return limits_; }
  // Entries examined by upkeep and eviction since the table was made (for
  // tests and benchmarks: it grows by at most upkeepPerCall + 2 a call).
  std::uint64_t examined() const { return examined_; }

 private:
  friend class AddressSlot;

  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const AddressKey& k) const;
  };
  enum class Where : std::uint8_t { busy, cooling, marked };
  struct Entry {
    AddressKey key;
    // Links of the list the entry is on while it has nothing open (the
    // map's nodes do not move).
    Entry* prev = nullptr;
    Entry* next = nullptr;
    Where where = Where::busy;
    std::uint32_t open = 0;
    std::uint32_t tunnels = 0;
    std::uint32_t handshakes = 0;
    double tokens = 0;
    Clock::time_point refilled{};
    // By cause: connections, rate, tunnels, handshakes.
    std::array<LimitLog::Mark, limitCauses - 1> marks{};
  };
  // Entries with nothing open, oldest first.
  struct List {
    Entry* head = nullptr;
    Entry* tail = nullptr;
  };

  // The entry of key, made when absent (evicting one if the table is full);
  // null when every entry has something open.
  Entry* findOrMake(const AddressKey& key, Clock::time_point now);
  // AddressSlot's release: upkeep, then giveBack.
  void release(const AddressKey& key, AddressSlot::Kind kind, Clock::time_point now);
  void giveBack(const AddressKey& key, AddressSlot::Kind kind, Clock::time_point now);
  // One more of `kind` for key, unless it has `limit` already.
  std::optional<AddressSlot> admitUpTo(const AddressKey& key, AddressSlot::Kind kind,
                                       std::size_t limit, Clock::time_point now);
  static std::uint32_t& count(Entry& e, AddressSlot::Kind kind);
  // Upkeep: at most upkeepPerCall entries with nothing open examined.
  void upkeep(Clock::time_point now);
  // Puts an entry that has nothing open where it belongs: gone, cooling
  // (bucket refilling) or marked (only a log mark to keep).
  void settle(Entry& e, Clock::time_point now);
  void erase(Entry& e);
  void busy(Entry& e);

  bool refilled(const Entry& e, Clock::time_point now) const;
  bool marked(const Entry& e, Clock::time_point now) const;
  void refill(Entry& e, Clock::time_point now) const;
  static bool hasOpen(const Entry& e) { return e.open > 0 || e.tunnels > 0 || e.handshakes > 0; }

  List& list(Where w) { return w == Where::cooling ? cooling_ : marked_; }
  void link(Entry& e, Where w);
  void unlink(Entry& e);

  AddressLimits limits_;
  std::unordered_map<AddressKey, Entry, KeyHash> entries_;
  // Nothing open, in the order they came to be so: a bucket that refills
  // within a second of that, or a log mark (then moved to marked_).
  List cooling_;
  // Nothing open, bucket full, a log mark current (at most a minute).
  List marked_;
  LimitLog log_;
  std::uint64_t examined_ = 0;
};

}  // namespace quorvane::relay
