#include "mux/wakeup.hpp"

#include <optional>
#include <utility>

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

namespace quorvane::mux {

// The parked and the woken waiters of one io_context. Woken ones wait in
// `ready_` for one posted handler that resumes them all (drain()). While any waiter is
// parked the registry holds the context's work, as a pending operation would,
// so run() does not return under a waiting coroutine. At the context's
// shutdown both are dropped, which hands each waiting coroutine's frames to
// the scheduler for destruction, as the shutdown does with pending operations.
class WakeupRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WakeupRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void link(Wakeup* w) {
    w->linked_ = true;
    w->prev_ = nullptr;
    w->next_ = head_;
    if (head_) head_->prev_ = w;
    head_ = w;
  }
  void unlink(Wakeup* w) {
    if (w->prev_)
      w->prev_->next_ = w->next_;
    else
      head_ = w->next_;
    if (w->next_) w->next_->prev_ = w->prev_;
    w->linked_ = false;
    w->prev_ = w->next_ = nullptr;
  }
  bool shutDown() const { return shut_; }

  void parked(const asio::any_io_executor& ex) {
    if (waiting_++ == 0) work_.emplace(ex);
  }
  void unparked(std::size_t n) {
    waiting_ -= n;
    if (waiting_ == 0) work_.reset();
  }

  // The drain is posted before the caller gives up the parked waiter's
  // share of the work, so the context never runs out of work in between.
  void resume(Wakeup* w, Wakeup::Handler h, const asio::any_io_executor& ex) {
    ready_.emplace_back(w, std::move(h));
    if (drainPosted_ || draining_) return;
    postDrain(ex);
  }

 private:
  // Rounds of one drain; see drain().
  static constexpr int maxDrainRounds = 8;

  void postDrain(const asio::any_io_executor& ex) {
    drainPosted_ = true;
    asio::post(ex, [this, ex] { drain(ex); });
  }

  // Waiters woken by the ones resumed here are resumed by the same drain, in
  // rounds, oldest first: a chain of wake-ups (a stream's reader, then the
  // send task it handed a frame to) runs within one turn of the event loop
  // instead of one turn per link, each costing the loop a poll of the
  // network. Every round still runs after all the waiters of the round
  // before, so the send task finds everything they queued. After
  // maxDrainRounds the rest goes to a drain posted behind the network's
  // events, so tasks that keep waking each other cannot hold up the loop.
  void drain(const asio::any_io_executor& ex) {
    drainPosted_ = false;
    draining_ = true;
    for (int round = 0; round < maxDrainRounds && !ready_.empty(); ++round) {
      running_.swap(ready_);
      for (auto& [w, h] : running_) {
        // The notice is the resumed waiter's now.
        w->handedOver_ = false;
        h();
      }
      running_.clear();
    }
    draining_ = false;
    if (!ready_.empty()) postDrain(ex);
  }

  void shutdown() override {
    shut_ = true;
    work_.reset();
    ready_.clear();
    // Dropping a waiter may end objects holding other Wakeups, which then
    // leave the list themselves: take one at a time from the head.
    while (head_) {
      auto parked = head_->takeParked();  // unlinks it
      parked.clear();
    }
  }

  Wakeup* head_ = nullptr;
  std::size_t waiting_ = 0;  // parked waiters, all Wakeups together
  std::optional<asio::executor_work_guard<asio::any_io_executor>> work_;
  // Each with the Wakeup whose notice it takes (which outlives it, as it
  // outlives any of its waiters).
  std::vector<std::pair<Wakeup*, Wakeup::Handler>> ready_;
  std::vector<std::pair<Wakeup*, Wakeup::Handler>> running_;  // kept for its capacity
  bool drainPosted_ = false;
  bool draining_ = false;
  bool shut_ = false;
};

Wakeup::~Wakeup() { (void)takeParked(); }

std::vector<Wakeup::Handler> Wakeup::takeParked() {
  std::vector<Handler> out;
  if (first_) {
    out.reserve(1 + more_.size());
    out.push_back(std::move(*first_));
    first_.reset();
  }
  for (auto& h : more_) out.push_back(std::move(h));
  more_.clear();
  if (linked_) {
    registry_->unlink(this);
    registry_->unparked(out.size());
  }
  return out;
}

void Wakeup::park(Handler h) {
  if (!registry_) {
    auto& ctx = asio::query(ex_, asio::execution::context);
    registry_ = &asio::use_service<WakeupRegistry>(ctx);
  }
  // During the context's shutdown nothing runs that could notify: the
  // waiter is dropped at once.
  if (registry_->shutDown()) return;
  if (!linked_) registry_->link(this);
  registry_->parked(ex_);
  if (!first_)
    first_.emplace(std::move(h));
  else
    more_.push_back(std::move(h));
}

void Wakeup::notify() {
  if (pending_ || handedOver_) return;
  if (!first_) {
    pending_ = true;
    return;
  }
  // Handed straight to the longest-waiting waiter; until it runs, further
  // notices are dropped, as they are while one is pending.
  handedOver_ = true;
  Handler h = std::move(*first_);
  first_.reset();
  if (!more_.empty()) {
    first_.emplace(std::move(more_.front()));
    more_.pop_front();
  }
  if (!first_) registry_->unlink(this);
  registry_->resume(this, std::move(h), ex_);
  registry_->unparked(1);
}

ParkedTask::Thread* Wakeup::WaitOp::operator()(ParkedTask::Frame* frame) const {
  if (wake->pending_) {
    wake->pending_ = false;
    return nullptr;
  }
  wake->park(ParkedTask(frame, frame->detach_thread()));
  return nullptr;
}

}  // namespace quorvane::mux
