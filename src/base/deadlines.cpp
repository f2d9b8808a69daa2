#include "base/deadlines.hpp"

namespace quorvane::base {

void DeadlineList::place(Entry& e, Clock::time_point deadline) {
  remove(e);
  e.deadline_ = deadline;
  e.list_ = this;
  // From the back: the place behind the last entry that is not later.
  Entry* before = last_;
  while (before != nullptr && before->deadline_ > deadline) before = before->prev_;
  e.prev_ = before;
  e.next_ = before != nullptr ? before->next_ : first_;
  (e.next_ != nullptr ? e.next_->prev_ : last_) = &e;
  (before != nullptr ? before->next_ : first_) = &e;
  if (first_ == &e) arm();
}

void DeadlineList::remove(Entry& e) {
  if (e.list_ != this) return;
  (e.prev_ != nullptr ? e.prev_->next_ : first_) = e.next_;
  (e.next_ != nullptr ? e.next_->prev_ : last_) = e.prev_;
  e.prev_ = nullptr;
  e.next_ = nullptr;
  e.list_ = nullptr;
  // The timer stays armed: when it goes off with nothing due it only moves
  // on to the next deadline.
}

void DeadlineList::clear() {
  while (first_ != nullptr) remove(*first_);
  timer_.cancel();
  armed_ = false;
}

void DeadlineList::arm() {
  if (first_ == nullptr) return;
  if (armed_ && armedFor_ <= first_->deadline_) return;
  armed_ = true;
  armedFor_ = first_->deadline_;
  // (A wait already pending ends with operation_aborted and does nothing.)
  timer_.expires_at(armedFor_);
  timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](std::error_code ec) {
    if (ec || alive.expired()) return;
    armed_ = false;
    fire();
  });
}

void DeadlineList::fire() {
  const auto now = Clock::now();
  while (first_ != nullptr && first_->deadline_ <= now) {
    Entry& e = *first_;
    remove(e);
    e.onPassed_(e);
  }
  arm();
}

}  // namespace quorvane::base
