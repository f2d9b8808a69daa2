#include "mux/wakeup.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::mux {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

asio::awaitable<void> waitAndLog(Wakeup& w, std::vector<int>& log, int who) {
  co_await w.wait();
  log.push_back(who);
}

TEST(Wakeup, EachNoticeGoesToOneWaiterOldestFirstAndASecondWhilePendingIsDropped) {
  asio::io_context io;
  Wakeup w(io.get_executor());
  std::vector<int> log;
  // Runs what is ready; an io_context that ran out of work has stopped.
  auto settle = [&io] {
    io.restart();
    io.poll();
  };
  for (int who = 0; who < 3; ++who) asio::co_spawn(io, waitAndLog(w, log, who), asio::detached);
  io.poll();
  EXPECT_THAT(log, IsEmpty());
  // Parked waiters are work, as pending operations are: run() would not
  // return under them.
  EXPECT_FALSE(io.stopped());

  // The second notice comes while the first is still pending (its waiter has
  // not run yet): dropped.
  w.notify();
  w.notify();
  EXPECT_THAT(log, IsEmpty());  // never resumed inline
  settle();
  EXPECT_THAT(log, ElementsAre(0));
  w.notify();
  settle();
  EXPECT_THAT(log, ElementsAre(0, 1));

  w.notify();
  settle();
  EXPECT_THAT(log, ElementsAre(0, 1, 2));
  EXPECT_TRUE(io.stopped());  // nothing parked, nothing to wait for

  // Two notices with no waiter: one is kept, and the next wait returns with
  // it at once; the other was dropped, so the wait after that one parks.
  w.notify();
  w.notify();
  asio::co_spawn(io, waitAndLog(w, log, 3), asio::detached);
  asio::co_spawn(io, waitAndLog(w, log, 4), asio::detached);
  settle();
  EXPECT_THAT(log, ElementsAre(0, 1, 2, 3));
  w.notify();
  settle();
  EXPECT_THAT(log, ElementsAre(0, 1, 2, 3, 4));
}

// Passes each notice it takes on to `next`, `rounds` times; logs its turns.
asio::awaitable<void> relayNotices(Wakeup& own, Wakeup& next, std::vector<int>& log, int who, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    co_await own.wait();
    log.push_back(who);
    next.notify();
  }
}

TEST(Wakeup, AChainOfWakeUpsRunsInOneTurnButCannotHoldUpTheLoop) {
  asio::io_context io;
  Wakeup a(io.get_executor());
  Wakeup b(io.get_executor());
  Wakeup c(io.get_executor());
  Wakeup sink(io.get_executor());
  std::vector<int> log;
  // A wakes B, B wakes C: both links run before a handler posted at the
  // moment A was woken, which runs behind the next poll of the network.
  asio::co_spawn(io, relayNotices(a, b, log, 1, 1), asio::detached);
  asio::co_spawn(io, relayNotices(b, c, log, 2, 1), asio::detached);
  asio::co_spawn(io, relayNotices(c, sink, log, 3, 1), asio::detached);
  io.poll();
  a.notify();
  asio::post(io, [&log] { log.push_back(0); });
  io.run_for(std::chrono::seconds(5));
  EXPECT_THAT(log, ElementsAre(1, 2, 3, 0));

  // Two tasks that keep waking each other: a handler posted when the first
  // was woken still runs long before they are through.
  log.clear();
  io.restart();
  constexpr int rounds = 100;
  asio::co_spawn(io, relayNotices(a, b, log, 1, rounds), asio::detached);
  asio::co_spawn(io, relayNotices(b, a, log, 2, rounds), asio::detached);
  io.poll();
  a.notify();
  std::size_t turnsBefore = 0;
  asio::post(io, [&] { turnsBefore = log.size(); });
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(log.size(), 2u * rounds);
  EXPECT_GT(turnsBefore, 2u);
  EXPECT_LT(turnsBefore, 40u);
}

// The usual shape: the waiting coroutine owns, through its frame, the object
// that holds the Wakeup it waits on. Nothing notifies it; only the
// io_context's end can free both (the sanitizer build reports a leak if not).
struct Owner {
  Owner(const asio::any_io_executor& ex, int& endCount) : wake(ex), ends(endCount) {}
  ~Owner() { ++ends; }
  Wakeup wake;
  int& ends;
};

asio::awaitable<void> waitOnOwn(std::shared_ptr<Owner> owner, std::shared_ptr<Owner> other) {
  co_await owner->wake.wait();
  if (other) co_await other->wake.wait();
}

TEST(Wakeup, TheEndOfTheIoContextFreesParkedAndWokenWaitersWithWhatTheyOwn) {
  int ends = 0;
  {
    asio::io_context io;
    auto parked = std::make_shared<Owner>(io.get_executor(), ends);
    auto woken = std::make_shared<Owner>(io.get_executor(), ends);
    // The first waits on its own Wakeup and holds the second's owner too.
    asio::co_spawn(io, waitOnOwn(parked, woken), asio::detached);
    // The second is woken but never gets to run.
    asio::co_spawn(io, waitOnOwn(woken, nullptr), asio::detached);
    io.poll();
    woken->wake.notify();
    parked.reset();
    woken.reset();
    EXPECT_EQ(ends, 0);
  }
  EXPECT_EQ(ends, 2);
}

}  // namespace
}  // namespace quorvane::mux
