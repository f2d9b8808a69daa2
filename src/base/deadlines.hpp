// Deadlines of many objects on one timer: the relay's time limits of request
// heads and of idle public connections, a session's wait for the FIN of the
// streams it has closed. A timer of each object's own would cost its
// registration, its cancellation and the run of its cancelled handler every
// time, where nearly every deadline is never reached.
//
// Entries are kept in deadline order, each placed from the back (nearly all
// come in order: the same time from now). The timer is armed for the first;
// when it goes off, every entry whose deadline has passed leaves the list and
// its action runs (which may place it again). An entry also leaves when it is
// removed or destroyed. One thread, as the io_context that runs the timer.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <system_error>

namespace quorvane::base {

class DeadlineList {
 public:
  using Clock = std::chrono::steady_clock;

  class Entry {
   public:
    // `onPassed` runs when the deadline has passed, the entry out of the list.
    explicit Entry(void (*onPassed)(Entry&)) : onPassed_(onPassed) {}
    ~Entry() {
      if (list_ != nullptr) list_->remove(*this);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    bool placed() const { return list_ != nullptr; }
    // Takes it out of its list, if it is in one.
    void leave() {
      if (list_ != nullptr) list_->remove(*this);
    }

   private:
    friend class DeadlineList;
    void (*onPassed_)(Entry&);
    DeadlineList* list_ = nullptr;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    Clock::time_point deadline_{};
  };

  explicit DeadlineList(const asio::any_io_executor& ex) : timer_(ex) {}
  ~DeadlineList() {
    while (first_ != nullptr) remove(*first_);
  }
  DeadlineList(const DeadlineList&) = delete;
  DeadlineList& operator=(const DeadlineList&) = delete;

  // Places e (again, if it is placed already) with the given deadline.
  void place(Entry& e, Clock::time_point deadline);
  // Takes e out, if it is in.
  void remove(Entry& e);
  // Takes every entry out and stops the timer (no action runs).
  void clear();

 private:
  void arm();
  void fire();

  Entry* first_ = nullptr;
  Entry* last_ = nullptr;
  asio::steady_timer timer_;
  bool armed_ = false;
  Clock::time_point armedFor_{};
  // The timer's handler may run after this list is gone (queued before it
  // went): it looks here first.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quorvane::base
