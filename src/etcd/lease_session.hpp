// Keeps this node's one lease alive on etcd: grants it, sends one
// keep-alive each interval (one at a time; an unanswered one is tried again
// soon, on the next member), hands the answers to a LeaseKeeper, wakes at
// its deadline so that a suspension is told at once, and grants a new lease
// once the old one is lost. The listener hears of every change, on the
// session's executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "etcd/lease_keeper.hpp"
#include "etcd/store.hpp"

namespace quorvane::etcd {

class LeaseSession : public std::enable_shared_from_this<LeaseSession> {
 public:
  enum class Change {
    granted,    // a new lease (id) is live: attach keys to it
    suspended,  // past the deadline: no bytes may move
    resumed,    // a keep-alive answer proved the lease never lapsed
    lost,       // the lease (id) is gone: every key attached to it is gone
  };
  using Listener = std::function<void(Change, std::int64_t id)>;

  // How long a failed grant or keep-alive waits before the next try.
  static constexpr std::chrono::milliseconds retryDelay{250};

  LeaseSession(asio::any_io_executor ex, std::shared_ptr<Store> store,
               LeaseKeeper::Settings settings, Listener listener);

  void start();
  // No more keep-alives (the lease expires by itself, TTL later).
  void stop();
  // Stops, then revokes the lease at once (a node that drained).
  asio::awaitable<Result<ResponseHeader>> revoke();
  // Another answer said the lease does not exist ("lease not found").
  void notFound(std::int64_t id);

  bool alive(LeaseKeeper::Clock::time_point now) const { return keeper_.alive(now); }
  const LeaseKeeper& keeper() const { return keeper_; }
  // The current lease (0 before the first grant).
  std::int64_t id() const { return keeper_.id(); }

 private:
  asio::awaitable<void> keepAliveLoop();
  asio::awaitable<void> deadlineLoop();
  void tell(LeaseKeeper::Event e);
  // Sleeps until `t`, or until wake_ is cancelled.
  asio::awaitable<void> sleepUntil(asio::steady_timer& timer, LeaseKeeper::Clock::time_point t);

  asio::any_io_executor ex_;
  std::shared_ptr<Store> store_;
  LeaseKeeper keeper_;
  Listener listener_;
  asio::steady_timer wake_;      // the keep-alive loop's
  asio::steady_timer deadline_;  // the deadline loop's; re-armed when the deadline moves
  bool stopped_ = false;
};

}  // namespace quorvane::etcd
