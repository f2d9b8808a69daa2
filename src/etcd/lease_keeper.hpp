// Whether this node's etcd lease surely lives. Sans-IO: the caller sends
// the grant and the keep-alives, hands their answers here with the times it
// sent them, and calls tick() at deadline(); the time is always an argument.
//
// The deadline is the time the last keep-alive that etcd answered was sent,
// plus the TTL granted, less a margin:
// - etcd renews a lease when its leader receives the keep-alive, which is
//   after it was sent: from then on the lease lives at least its TTL by the
//   leader's clock. The margin allows the two clocks to run at different
//   rates (clockPpm millionths of the TTL: 6 ms of 6 s at 1000 ppm, far
//   above what quartz clocks drift).
// - A leader that has lost its quorum answers keep-alives until it notices
//   and steps down (etcd 3.4 renews on the leader's own view), which takes
//   up to about one election timeout; the new leader counts every lease
//   again from its election on. The margin takes one election timeout off
//   (leaderChange, etcd's default of 1 s) so such an answer is not counted
//   on beyond what the new leader grants.
// - etcd's leader looks for expired leases every 500 ms and revokes them
//   after their expiry, never before: that delay needs no margin here (it
//   lengthens the wait of a node that waits for this lease to expire).
// With a TTL of 6 s and a keep-alive every 2 s, the deadline is about 5 s
// after the last answered keep-alive was sent: two keep-alives in a row may
// go unanswered before the node suspends.
//
// States: none (no lease yet), live, suspended (past the deadline: no bytes
// move; a keep-alive answer proves the lease never lapsed, since etcd
// renews only a lease that still exists), lost (etcd said the lease is
// gone: TTL <= 0 in an answer, or "lease not found"; a new lease must be
// granted).
//
// alive(now) is what the data path checks inline wherever bytes move: one
// atomic load and a comparison, no lock; it may be called from any thread.
// Everything else is called from the thread that drives the lease.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorvane::etcd {

class LeaseKeeper {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    std::chrono::seconds ttl{6};
    std::chrono::milliseconds interval{2000};  // between keep-alives
    std::chrono::milliseconds leaderChange{1000};
    std::uint32_t clockPpm = 1000;
  };

  enum class State { none, live, suspended, lost };
  enum class Event { none, suspended, resumed, lost };

  explicit LeaseKeeper(Settings settings) : settings_(settings) {}

  // A lease `id` was granted with `ttl` to a request sent at `sent`: live
  // (or suspended, when its deadline has passed by `now` already).
  Event granted(std::int64_t id, std::chrono::seconds ttl, Clock::time_point sent,
                Clock::time_point now);
  // A keep-alive's answer: the TTL it gave (<= 0: the lease is gone), and
  // when its request was sent.
  Event answered(std::int64_t ttl, Clock::time_point sent, Clock::time_point now);
  // The lease is known to be gone from another answer ("lease not found"
  // to a put or a transaction attached to it).
  Event lost();
  // The time has come to `now`: suspended once the deadline has passed.
  Event tick(Clock::time_point now);

  bool alive(Clock::time_point now) const {
    return now.time_since_epoch().count() < deadline_.load(std::memory_order_acquire);
  }

  State state() const { return state_; }
  std::int64_t id() const { return id_; }
  // When tick() is due (the deadline while live; none otherwise).
  Clock::time_point deadline() const {
    return Clock::time_point(Clock::duration(deadline_.load()));
  }
  // When the next keep-alive is due: an interval after the last one
  // answered (or the grant).
  Clock::time_point nextKeepAlive() const { return lastSent_ + settings_.interval; }
  // The margin of a lease of this TTL (the settings' when left out).
  Clock::duration margin(Clock::duration ttl) const;
  Clock::duration margin() const { return margin(settings_.ttl); }
  const Settings& settings() const { return settings_; }

 private:
  void setDeadline(Clock::time_point t);
  void clear();

  Settings settings_;
  State state_ = State::none;
  std::int64_t id_ = 0;
  Clock::time_point lastSent_{};
  std::atomic<Clock::rep> deadline_{Clock::time_point::min().time_since_epoch().count()};
};

}  // namespace quorvane::etcd
