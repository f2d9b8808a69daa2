// Wake-ups between the coroutines of one io_context: notify() hands a notice
// to the longest-parked waiter and resumes it, never inline (the waiters
// resumed during one turn of the event loop run together in one handler
// posted for them all, and so do, within bounds, the waiters they wake in
// turn), or leaves it pending for the next wait.
// A parked waiter is its coroutine thread held here, not an operation of an
// Asio object, so waiting costs no timer (its service lookup, locks and queue
// entry), no coroutine frame of an operation's initiation, and waking costs no
// allocation of its own. Single-threaded, so a check followed by a wait never
// misses a notice.
#pragma once

#include <list>
#include <optional>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/version.hpp>

namespace quorvane::mux {

class WakeupRegistry;

static_assert(ASIO_VERSION >= 102200 && ASIO_VERSION < 102300,
              "ParkedTask uses the internals of Asio 1.22's coroutine threads (asio/impl/awaitable.hpp): "
              "check them against this Asio version");

// A waiting task: the Asio coroutine thread it runs on (asio/impl/awaitable.hpp,
// Asio 1.22), taken off the thread's stack where its top frame awaits
// Wakeup::wait(), and resumed there when called. It is what Asio's own
// completion handler for an operation does, less the frame of the
// operation's initiation that such a handler pops first. Dropped uncalled, it
// destroys the task's frames through the executor, as that handler does.
class ParkedTask : public asio::detail::awaitable_thread<asio::any_io_executor> {
 public:
  using Frame = asio::detail::awaitable_frame_base<asio::any_io_executor>;
  using Thread = asio::detail::awaitable_thread<asio::any_io_executor>;
  // `waiting`: the frame that awaits, on top of the thread's stack.
  ParkedTask(Frame* waiting, Thread* t) : Thread(std::move(*t)), waiting_(waiting) {}
  ParkedTask(ParkedTask&&) = default;
  void operator()() {
    waiting_->attach_thread(this);
    waiting_->clear_cancellation_slot();
    pump();
  }

 private:
  Frame* waiting_;
};

// Holds at most one pending notice; a further notice while one is pending is
// dropped. Any number of tasks may wait; each notice is taken by one of them,
// the longest-waiting first.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& ex) : ex_(ex) {}
  // Waiters still parked are dropped: their coroutines are destroyed through
  // the executor, never resumed.
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify();

  // What `co_await wake.wait()` runs inside an Asio coroutine, once the
  // coroutine has suspended: a pending notice is taken and the coroutine goes
  // on at once (its thread was not detached, so Asio resumes it); otherwise
  // its thread is parked.
  struct WaitOp {
    Wakeup* wake;
    ParkedTask::Thread* operator()(ParkedTask::Frame* frame) const;
  };
  // Waits until a notice is pending and takes it.
  WaitOp wait() { return WaitOp{this}; }
  asio::any_io_executor executor() const { return ex_; }

 private:
  friend class WakeupRegistry;
  using Handler = ParkedTask;

  void park(Handler h);
  std::vector<Handler> takeParked();

  asio::any_io_executor ex_;
  bool pending_ = false;     // a notice no waiter has taken
  bool handedOver_ = false;  // a notice given to a resumed waiter that has not run yet
  std::optional<Handler> first_;  // the longest-waiting waiter
  std::list<Handler> more_;       // the others, oldest first (handlers move but do not assign)
  // The io_context's registry, looked up at the first wait that parks. While
  // anything is parked, this Wakeup is on its list (`linked_`): the context's
  // shutdown drops what is parked, since a parked coroutine usually owns,
  // through its frame, the object that holds this Wakeup, and nothing else
  // would free either.
  WakeupRegistry* registry_ = nullptr;
  bool linked_ = false;
  Wakeup* prev_ = nullptr;
  Wakeup* next_ = nullptr;
};

}  // namespace quorvane::mux
