/*
 * Runs two coroutines over one LeaseKeeper: one grants and renews the lease through the store, the
 * other sleeps until the deadline and ticks. They share keeper_ and stopped_ without a lock, so
 * ex_ must not run them at the same time. Cancelling a timer wakes its loop to look at the state
 * again. Each loop holds a shared_ptr to the session, which therefore lives until stop() lets both
 * end.
 */
#include "etcd/lease_session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace quorvane::etcd {
namespace {

// Returns the error code as a value, so a cancelled wait resumes its loop instead of throwing.
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Clock = LeaseKeeper::Clock;

}  // namespace

LeaseSession::LeaseSession(asio::any_io_executor ex, std::shared_ptr<Store> store,
                           LeaseKeeper::Settings settings, Listener listener)
    : ex_(std::move(ex)),
      store_(std::move(store)),
      keeper_(settings),
      listener_(std::move(listener)),
      wake_(ex_),
      deadline_(ex_) {}

void LeaseSession::start() {
  asio::co_spawn(ex_, keepAliveLoop(), asio::detached);
  asio::co_spawn(ex_, deadlineLoop(), asio::detached);
}

void LeaseSession::stop() {
  stopped_ = true;
  wake_.cancel();
  deadline_.cancel();
}

asio::awaitable<Result<ResponseHeader>> LeaseSession::revoke() {
  stop();
  auto self = shared_from_this();
  const std::int64_t id = keeper_.id();
  auto r = co_await store_->revoke(id);
  if (r || r.error().code == code::notFound) tell(keeper_.lost());
  co_return r;
}

void LeaseSession::notFound(std::int64_t id) {
  // An answer about an earlier lease must not end the current one.
  if (id == keeper_.id()) {
    tell(keeper_.lost());
    wake_.cancel();
  }
}

void LeaseSession::tell(LeaseKeeper::Event e) {
  switch (e) {
    case LeaseKeeper::Event::none:
      return;
    case LeaseKeeper::Event::suspended:
      listener_(Change::suspended, keeper_.id());
      return;
    case LeaseKeeper::Event::resumed:
      listener_(Change::resumed, keeper_.id());
      break;
    case LeaseKeeper::Event::lost:
      listener_(Change::lost, keeper_.id());
      break;
  }
  deadline_.cancel();  // the deadline moved
}

asio::awaitable<void> LeaseSession::sleepUntil(asio::steady_timer& timer, Clock::time_point t) {
  timer.expires_at(t);
  (void)co_await timer.async_wait(asTuple);
}

asio::awaitable<void> LeaseSession::keepAliveLoop() {
  auto self = shared_from_this();
  const auto& s = keeper_.settings();
  Clock::time_point due = Clock::now();
  while (!stopped_) {
    const auto state = keeper_.state();
    if (state == LeaseKeeper::State::none || state == LeaseKeeper::State::lost) {
      // Taken before the request leaves: counting from the answer's arrival would put the deadline
      // too late.
      const auto sent = Clock::now();
      auto g = co_await store_->grant(s.ttl.count());
      if (stopped_) break;
      if (!g) {
        co_await sleepUntil(wake_, Clock::now() + retryDelay);
        continue;
      }
      LeaseKeeper::Event e =
          keeper_.granted(g->id, std::chrono::seconds(g->ttl), sent, Clock::now());
      listener_(Change::granted, g->id);
      tell(e);
      deadline_.cancel();
      due = keeper_.nextKeepAlive();
      continue;
    }
    if (Clock::now() < due) {
      co_await sleepUntil(wake_, due);
      continue;
    }
    const std::int64_t id = keeper_.id();
    auto a = co_await store_->keepAlive(id, s.interval);
    if (stopped_) break;
    if (id != keeper_.id()) continue;  // lost meanwhile
    if (a) {
      tell(keeper_.answered(a->reply.ttl, a->sent, Clock::now()));
      deadline_.cancel();
      due = keeper_.nextKeepAlive();
    } else {
      if (a.error().code == code::notFound) tell(keeper_.lost());
      // Only delays the next try of a lease still held; after a loss the next pass grants at once,
      // without looking at due.
      due = Clock::now() + retryDelay;
    }
  }
}

asio::awaitable<void> LeaseSession::deadlineLoop() {
  auto self = shared_from_this();
  while (!stopped_) {
    if (keeper_.state() == LeaseKeeper::State::live) {
      co_await sleepUntil(deadline_, keeper_.deadline());
    } else {
      co_await sleepUntil(deadline_, Clock::time_point::max());
    }
    if (stopped_) break;
    // A cancelled sleep comes here too; tick() then returns none unless the deadline has really
    // passed.
    tell(keeper_.tick(Clock::now()));
  }
}

}  // namespace quorvane::etcd
