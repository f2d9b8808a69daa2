#include "base/byte_meter.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace quorvane::base {

void RoomWaiters::push(RoomWaiter& w) {
  w.list_ = this;
  w.prev_ = last;
  w.next_ = nullptr;
  if (last != nullptr) {
    last->next_ = &w;
  } else {
    first = &w;
  }
  last = &w;
}

void RoomWaiters::unlink(RoomWaiter& w) {
  if (w.prev_ != nullptr) {
    w.prev_->next_ = w.next_;
  } else {
    first = w.next_;
  }
  if (w.next_ != nullptr) {
    w.next_->prev_ = w.prev_;
  } else {
    last = w.prev_;
  }
  w.list_ = nullptr;
  w.prev_ = w.next_ = nullptr;
}

void RoomWaiter::leave() {
  if (list_ == nullptr) return;
  RoomWaiters* list = list_;
  list->unlink(*this);
  if (list->empty() && list->account != nullptr) list->meter->unfile(*list->account);
}

ByteMeter::ByteMeter(std::size_t cap) : cap_(std::max<std::size_t>(cap, 1)), low_(cap_ - cap_ / 8) {
  plainWaiters_.meter = this;
}

ByteMeter::~ByteMeter() {
  // (Accounts keep their meter alive, so only plain waiters can be left.)
  while (plainWaiters_.first != nullptr) plainWaiters_.unlink(*plainWaiters_.first);
}

std::shared_ptr<ByteAccount> ByteMeter::account(std::size_t group, std::uint64_t key) {
  auto [it, made] = keyed_[group].try_emplace(key, nullptr);
  if (!made) return it->second->shared_from_this();
  auto a = std::make_shared<ByteAccount>(shared_from_this(), group, true, key);
  it->second = a.get();
  return a;
}

std::shared_ptr<ByteAccount> ByteMeter::newAccount(std::size_t group) {
  return std::make_shared<ByteAccount>(shared_from_this(), group, false, 0);
}

std::size_t ByteMeter::holdersAllowing(const ByteAccount& a) const {
  // a may grow while a.bytes_ * holders < cap_.
  return a.bytes_ == 0 ? static_cast<std::size_t>(-1) : (cap_ - 1) / a.bytes_;
}

bool ByteMeter::underShare(const ByteAccount& a) const {
  return holdersAllowing(a) >= holders_[a.group_];
}

void ByteMeter::park(ByteAccount* a, RoomWaiter& w) {
  ++waits_;
  if (a == nullptr) {
    plainWaiters_.push(w);
    return;
  }
  a->waiters_.push(w);
  if (!a->filed_) {
    a->filedAt_ = waiting_[a->group_].emplace(holdersAllowing(*a), a);
    a->filed_ = true;
  }
}

void ByteMeter::unfile(ByteAccount& a) {
  if (!a.filed_) return;
  waiting_[a.group_].erase(a.filedAt_);
  a.filed_ = false;
}

void ByteMeter::wakeAll(RoomWaiters& list) {
  // Unparked first, then woken: a wake never runs anyone inline, but the
  // list is left whole before any of them is told.
  RoomWaiter* w = list.first;
  list.first = list.last = nullptr;
  while (w != nullptr) {
    RoomWaiter* next = w->next_;
    w->list_ = nullptr;
    w->prev_ = w->next_ = nullptr;
    w->wake_(*w);
    w = next;
  }
}

void ByteMeter::recheck(ByteAccount& a) {
  const std::size_t allowing = holdersAllowing(a);
  if (allowing >= holders_[a.group_]) {
    unfile(a);
    wakeAll(a.waiters_);
    return;
  }
  if (a.filed_ && a.filedAt_->first != allowing) {
    waiting_[a.group_].erase(a.filedAt_);
    a.filedAt_ = waiting_[a.group_].emplace(allowing, &a);
  }
}

void ByteMeter::afterSub(const Charge& c) {
  for (const auto& a : c.accounts_) {
    if (!a) break;
    if (!waiting_[a->group_].empty()) shareGrew(a->group_);
    if (!a->waiters_.empty()) recheck(*a);
  }
  if (bytes_ < low_) fellUnder();
}

void ByteMeter::shareGrew(std::size_t group) {
  // Every filed account waits for fewer holders than there were (else it
  // would not wait), so those filed at the new count or above are exactly
  // the ones the larger share lets grow (or that grew since, and file
  // again). With no change in the count there are none.
  auto& filed = waiting_[group];
  auto from = filed.lower_bound(holders_[group]);
  while (from != filed.end()) {
    ByteAccount* a = from->second;
    from = filed.erase(from);
    a->filed_ = false;
    wakeAll(a->waiters_);
  }
}

void ByteMeter::fellUnder() {
  over_ = false;
  for (auto& filed : waiting_) {
    for (auto& [allowing, a] : filed) {
      a->filed_ = false;
      wakeAll(a->waiters_);
    }
    filed.clear();
  }
  wakeAll(plainWaiters_);
}

ByteAccount::ByteAccount(std::shared_ptr<ByteMeter> meter, std::size_t group, bool keyed,
                         std::uint64_t key)
    : meter_(std::move(meter)),
      holders_(&meter_->holders_[group]),
      group_(group),
      keyed_(keyed),
      key_(key) {
  waiters_.meter = meter_.get();
  waiters_.account = this;
}

ByteAccount::~ByteAccount() {
  // Whoever charged it has let its bytes go, and whoever waited on it has
  // left (a waiter lives no longer than the charge it waits for).
  while (waiters_.first != nullptr) waiters_.unlink(*waiters_.first);
  meter_->unfile(*this);
  if (bytes_ != 0) {
    meter_->bytes_ -= std::min(bytes_, meter_->bytes_);
    --meter_->holders_[group_];
    if (!meter_->waiting_[group_].empty()) meter_->shareGrew(group_);
  }
  if (keyed_) meter_->keyed_[group_].erase(key_);
}

Charge::Charge(std::shared_ptr<ByteAccount> a, std::shared_ptr<ByteAccount> b)
    : meter_(a->meter_), accounts_{std::move(a), std::move(b)} {}

bool Charge::accountsMayGrow() const {
  if (!accounts_[0]) return false;
  for (const auto& a : accounts_) {
    if (a && !meter_->underShare(*a)) return false;
  }
  return true;
}

bool Charge::park(RoomWaiter& w) const {
  ByteMeter& m = *meter_;
  if (!m.over_) return false;
  if (!accounts_[0]) {
    m.park(nullptr, w);
    return true;
  }
  for (const auto& a : accounts_) {
    if (a && !m.underShare(*a)) {
      m.park(a.get(), w);
      return true;
    }
  }
  return false;
}

asio::awaitable<void> Charge::waitRoom(std::chrono::steady_clock::duration most) const {
  struct TimerWaiter : RoomWaiter {
    explicit TimerWaiter(asio::steady_timer& t)
        : RoomWaiter([](RoomWaiter& w) { static_cast<TimerWaiter&>(w).timer.cancel(); }),
          timer(t) {}
    asio::steady_timer& timer;
  };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  TimerWaiter w(timer);
  if (!park(w)) co_return;
  timer.expires_after(most);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace quorvane::base
