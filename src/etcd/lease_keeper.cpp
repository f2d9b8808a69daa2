/*
 * Turns a lease's answers and the passing of time into a state and one atomic deadline. A grant
 * sets the deadline outright, an answer can only move it later, and tick() suspends once it has
 * passed. Suspending leaves the deadline as it is, while losing the lease clears it.
 */
#include "etcd/lease_keeper.hpp"

#include <algorithm>

namespace quorvane::etcd {

LeaseKeeper::Clock::duration LeaseKeeper::margin(Clock::duration ttl) const {
  // 6 s at 1000 ppm gives 6 ms; with 1 s for leaderChange the margin is 1.006 s, so the deadline
  // falls 4.994 s after the request was sent.
  const auto rate = ttl * settings_.clockPpm / 1'000'000;
  return settings_.leaderChange + rate;
}

void LeaseKeeper::setDeadline(Clock::time_point t) {
  deadline_.store(t.time_since_epoch().count(), std::memory_order_release);
}

void LeaseKeeper::clear() { setDeadline(Clock::time_point::min()); }

LeaseKeeper::Event LeaseKeeper::granted(std::int64_t id, std::chrono::seconds ttl,
                                        Clock::time_point sent, Clock::time_point now) {
  id_ = id;
  lastSent_ = sent;
  setDeadline(sent + ttl - margin(ttl));
  state_ = State::live;
  return tick(now);
}

LeaseKeeper::Event LeaseKeeper::answered(std::int64_t ttl, Clock::time_point sent,
                                         Clock::time_point now) {
  if (state_ != State::live && state_ != State::suspended) return Event::none;
  if (ttl <= 0) return lost();
  // Answers to older keep-alives never move the deadline back.
  const Clock::duration given = std::chrono::seconds(ttl);
  const auto deadline = std::max(this->deadline(), sent + given - margin(given));
  setDeadline(deadline);
  lastSent_ = std::max(lastSent_, sent);
  // An answer so late that even the new deadline has passed leaves the state suspended, and no
  // event is told again.
  if (state_ == State::suspended && now < deadline) {
    state_ = State::live;
    return Event::resumed;
  }
  return tick(now);
}

LeaseKeeper::Event LeaseKeeper::lost() {
  if (state_ != State::live && state_ != State::suspended) return Event::none;
  clear();
  state_ = State::lost;
  return Event::lost;
}

LeaseKeeper::Event LeaseKeeper::tick(Clock::time_point now) {
  if (state_ != State::live || alive(now)) return Event::none;
  state_ = State::suspended;
  return Event::suspended;
}

}  // namespace quorvane::etcd
