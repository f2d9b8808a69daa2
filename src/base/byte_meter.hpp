// A count of bytes a process holds in its buffers, against a cap, with
// accounts that say who holds them. Layers that buffer bytes add them when
// they take them and subtract them when they let them go, through a Charge:
// the meter and the accounts (at most two) those bytes are charged to. Tasks
// that would bring more bytes in ask the charge first (mayGrow) and wait
// for room when it says no.
//
// The rule. Under the cap anyone may grow. From the moment the count
// reaches the cap until it falls under seven eighths of it, the meter is
// over, and then an account may grow only while it holds less than its
// share: the cap divided among the accounts of its group that hold bytes
// (the relay has a group of tunnels and one of client addresses), so that
// those who hold the most wait and everyone else goes on. A charge grows
// only while every one of its accounts may; a charge without accounts waits
// whenever the meter is over. An account that holds nothing may always grow.
// The count is allowed past the cap: bytes already promised to a peer must
// still be taken, and accounts under their share still grow. Each account
// stops at the share it had while it grew, so with n accounts holding bytes
// the count stays under (1 + 1/2 + ... + 1/n) times the cap (about ln n + 1,
// in the worst order of arrival) plus what was promised.
//
// Cost. A charge's add and sub are a few instructions per account; a share
// is worked out (one division) only while the meter is over. Waking is
// targeted: an account whose own bytes fall under its share wakes its own
// waiters; when an account stops holding bytes and the share grows, only
// the accounts that the larger share lets grow are woken (waiting accounts
// are kept by the count of holders at which they may grow again); when the
// count falls under seven eighths of the cap, everyone waiting is woken,
// which happens at most once per eighth of the cap drained.
//
// One io_context, no locks: a shard's own object.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

namespace quorvane::base {

class ByteMeter;
class ByteAccount;
class Charge;
class RoomWaiter;

// The waiters parked on one account, or on the meter itself.
struct RoomWaiters {
  ByteMeter* meter = nullptr;
  ByteAccount* account = nullptr;  // null: the meter's own list
  RoomWaiter* first = nullptr;
  RoomWaiter* last = nullptr;
  bool empty() const { return first == nullptr; }
  void push(RoomWaiter& w);
  void unlink(RoomWaiter& w);
};

// Someone parked until room may have come (Charge::park). The meter unparks
// it before calling wake, which must not resume anyone inline: it notifies
// a wake-up or cancels a timer. Leaves when destroyed.
class RoomWaiter {
 public:
  explicit RoomWaiter(void (*wake)(RoomWaiter&)) : wake_(wake) {}
  ~RoomWaiter() { leave(); }
  RoomWaiter(const RoomWaiter&) = delete;
  RoomWaiter& operator=(const RoomWaiter&) = delete;

  bool parked() const { return list_ != nullptr; }
  void leave();

 private:
  friend class ByteMeter;
  friend struct RoomWaiters;
  void (*wake_)(RoomWaiter&);
  RoomWaiters* list_ = nullptr;
  RoomWaiter* prev_ = nullptr;
  RoomWaiter* next_ = nullptr;
};

class ByteMeter : public std::enable_shared_from_this<ByteMeter> {
 public:
  static constexpr std::size_t groups = 2;

  // (A cap of 0 counts as 1.)
  explicit ByteMeter(std::size_t cap);
  ByteMeter(const ByteMeter&) = delete;
  ByteMeter& operator=(const ByteMeter&) = delete;
  ~ByteMeter();

  std::size_t bytes() const { return bytes_; }
  std::size_t cap() const { return cap_; }
  bool over() const { return over_; }
  // Times a holder was parked because it had no room.
  std::uint64_t waits() const { return waits_; }
  // Accounts of `group` that hold bytes now.
  std::size_t holders(std::size_t group) const { return holders_[group]; }

  // The account of `key` in `group`: the same one for as long as anyone
  // holds it, a new one after that. The meter must be owned by a shared_ptr.
  std::shared_ptr<ByteAccount> account(std::size_t group, std::uint64_t key);
  // An account of its own in `group`, found by no key.
  std::shared_ptr<ByteAccount> newAccount(std::size_t group);

 private:
  friend class Charge;
  friend class ByteAccount;
  friend class RoomWaiter;

  // Whether `a` (which holds bytes) holds less than its share.
  bool underShare(const ByteAccount& a) const;
  // The largest count of holders of its group at which `a` may grow.
  std::size_t holdersAllowing(const ByteAccount& a) const;
  void park(ByteAccount* a, RoomWaiter& w);
  // An account's bytes fell while it had waiters: wakes them if it may grow,
  // else files it again by its new bytes.
  void recheck(ByteAccount& a);
  // What a sub may have changed while the meter is over: the accounts of
  // `c` below their share again, a share grown because one of them emptied,
  // the count under the low mark.
  void afterSub(const Charge& c);
  // Wakes the accounts of `group` filed at or above the count of holders
  // (after it fell: the share grew).
  void shareGrew(std::size_t group);
  // The count fell under the low mark: everyone may grow.
  void fellUnder();
  // The last waiter of an account left.
  void unfile(ByteAccount& a);
  static void wakeAll(RoomWaiters& list);

  std::size_t cap_;
  std::size_t low_;  // the meter stops being over under this
  std::size_t bytes_ = 0;
  bool over_ = false;
  std::uint64_t waits_ = 0;
  std::array<std::size_t, groups> holders_{};
  // Accounts with waiters, per group, by holdersAllowing() when they were
  // filed: woken when the count of holders comes down to that number. (An
  // account that grew since then is woken early, finds no room and is
  // filed again.)
  std::array<std::multimap<std::size_t, ByteAccount*>, groups> waiting_;
  std::array<std::unordered_map<std::uint64_t, ByteAccount*>, groups> keyed_;
  RoomWaiters plainWaiters_;  // of charges without accounts
};

// The bytes one party holds (a tunnel, a client address), in one group of
// its meter. Owned by whoever charges it; keeps its meter alive.
class ByteAccount : public std::enable_shared_from_this<ByteAccount> {
 public:
  ByteAccount(std::shared_ptr<ByteMeter> meter, std::size_t group, bool keyed, std::uint64_t key);
  ~ByteAccount();
  ByteAccount(const ByteAccount&) = delete;
  ByteAccount& operator=(const ByteAccount&) = delete;

  std::size_t bytes() const { return bytes_; }

 private:
  friend class ByteMeter;
  friend class Charge;
  void take(std::size_t n) {
    *holders_ += static_cast<std::size_t>(bytes_ == 0 && n != 0);
    bytes_ += n;
  }
  void give(std::size_t n) {
    const std::size_t had = bytes_;
    bytes_ = had - (n < had ? n : had);
    *holders_ -= static_cast<std::size_t>(bytes_ == 0 && had != 0);
  }

  std::shared_ptr<ByteMeter> meter_;
  std::size_t bytes_ = 0;
  std::size_t* holders_;  // the meter's count of holders of this group
  std::size_t group_;
  bool keyed_;
  std::uint64_t key_;
  RoomWaiters waiters_;
  bool filed_ = false;  // in the meter's waiting_, at filedAt_
  std::multimap<std::size_t, ByteAccount*>::iterator filedAt_;
};

// Who pays for the bytes one holder keeps: the meter and up to two of its
// accounts (none: the count alone). Cheap to copy (a stream and its copies
// share one by pointer).
class Charge {
 public:
  Charge() = default;
  explicit Charge(std::shared_ptr<ByteMeter> meter) : meter_(std::move(meter)) {}
  // Accounts of one meter; b may be null.
  explicit Charge(std::shared_ptr<ByteAccount> a, std::shared_ptr<ByteAccount> b = nullptr);

  explicit operator bool() const { return meter_ != nullptr; }

  // (On a charge with a meter.) While the meter is not over, add and sub
  // only count: the total, each account's bytes, and the holders of each
  // group as accounts start or stop holding bytes; the rest is for the
  // meter's slow path.
  void add(std::size_t n) {
    ByteMeter& m = *meter_;
    m.bytes_ += n;
    m.over_ |= m.bytes_ >= m.cap_;
    if (ByteAccount* a = accounts_[0].get()) a->take(n);
    if (ByteAccount* b = accounts_[1].get()) b->take(n);
  }
  void sub(std::size_t n) {
    ByteMeter& m = *meter_;
    m.bytes_ -= n < m.bytes_ ? n : m.bytes_;
    if (ByteAccount* a = accounts_[0].get()) a->give(n);
    if (ByteAccount* b = accounts_[1].get()) b->give(n);
    if (m.over_) m.afterSub(*this);
  }

  // Whether bytes charged here may grow now.
  bool mayGrow() const { return !meter_->over_ || accountsMayGrow(); }
  // Parks w on the account (or the meter) that keeps this charge from
  // growing; false, with w not parked, when it may grow now. Woken, the
  // caller asks again: another account of the charge may hold it back.
  bool park(RoomWaiter& w) const;
  // Completes once the charge may grow, or after `most` at the latest (the
  // caller checks again; it may have other things to notice).
  asio::awaitable<void> waitRoom(std::chrono::steady_clock::duration most) const;

 private:
  friend class ByteMeter;
  bool accountsMayGrow() const;

  std::shared_ptr<ByteMeter> meter_;
  std::array<std::shared_ptr<ByteAccount>, 2> accounts_;
};

// Bytes held in a charge for as long as this object lives (or until set
// again): for a buffer whose size changes while it is held. Nothing is
// counted while the charge is null or empty (a charge once set stays so).
class MeteredBytes {
 public:
  explicit MeteredBytes(Charge* charge) : charge_(charge) {}
  ~MeteredBytes() { set(0); }
  MeteredBytes(const MeteredBytes&) = delete;
  MeteredBytes& operator=(const MeteredBytes&) = delete;

  void set(std::size_t n) {
    if (charge_ == nullptr || !*charge_) return;
    if (n > held_) charge_->add(n - held_);
    if (n < held_) charge_->sub(held_ - n);
    held_ = n;
  }

 private:
  Charge* charge_;
  std::size_t held_ = 0;
};

}  // namespace quorvane::base
