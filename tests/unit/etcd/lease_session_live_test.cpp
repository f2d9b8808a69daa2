// The lease session against real etcd members: kept alive past its TTL,
// suspended while every member is stopped and resumed when they go on (the
// lease never lapsed), and expired once no longer kept alive.
#include <gtest/gtest.h>
#include <unistd.h>  // (POSIX: the cluster fixture forks the members)

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <string>
#include <vector>

#include "etcd/client.hpp"
#include "etcd/lease_session.hpp"
#include "etcd_cluster.hpp"

namespace quorvane::etcd {
namespace {

using namespace std::chrono_literals;
using Change = LeaseSession::Change;

// Runs io until `done` or `limit`.
template <class Pred>
void runUntil(asio::io_context& io, Pred done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(20ms);
}

TEST(LeaseSessionLive, KeptAliveSuspendedResumedAndExpired) {
  test::EtcdCluster cluster;
  if (!cluster.available()) GTEST_SKIP() << "etcd is not installed (scripts/setup installs it)";
  ASSERT_TRUE(cluster.ready()) << cluster.logs();
  asio::io_context io;
  ClientConfig cfg;
  cfg.endpoints = cluster.endpoints();
  cfg.requestTimeout = 400ms;
  auto client = *Client::make(io.get_executor(), cfg);
  std::vector<Change> changes;
  // TTL 2 s, a keep-alive every 500 ms; the test cluster's election
  // time-out is 500 ms.
  LeaseKeeper::Settings s{2s, 500ms, 500ms, 1000};
  auto session = std::make_shared<LeaseSession>(
      io.get_executor(), client, s, [&](Change c, std::int64_t) { changes.push_back(c); });
  session->start();
  runUntil(
      io, [&] { return !changes.empty(); }, 5s);
  ASSERT_EQ(changes, std::vector<Change>{Change::granted});
  const std::int64_t id = session->id();

  // Past three TTLs, still the same lease, never suspended.
  runUntil(
      io, [] { return false; }, 3s);
  EXPECT_EQ(changes, std::vector<Change>{Change::granted});
  EXPECT_TRUE(session->alive(std::chrono::steady_clock::now()));

  // Every member stopped: suspended at the deadline (about 1.5 s after the
  // last answered keep-alive was sent)...
  for (int i = 0; i < 3; ++i) cluster.pause(i);
  const auto paused = std::chrono::steady_clock::now();
  runUntil(
      io, [&] { return changes.size() >= 2; }, 3s);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1], Change::suspended);
  EXPECT_LE(std::chrono::steady_clock::now() - paused, 1600ms);
  EXPECT_FALSE(session->alive(std::chrono::steady_clock::now()));
  // ... and resumed by the first answer once they go on within the TTL.
  for (int i = 0; i < 3; ++i) cluster.resume(i);
  runUntil(
      io, [&] { return changes.size() >= 3; }, 3s);
  ASSERT_GE(changes.size(), 3u);
  // (The members may have let the lease expire while stopped, if a leader
  // change lost its remaining time: then lost and a new grant.)
  if (changes[2] == Change::resumed) {
    EXPECT_EQ(session->id(), id);
    EXPECT_TRUE(session->alive(std::chrono::steady_clock::now()));
  } else {
    EXPECT_EQ(changes[2], Change::lost);
  }

  // No longer kept alive: gone by TTL + the expiry check (500 ms) or so.
  session->stop();
  const std::int64_t last = session->id();
  TimeToLiveReply ttl;
  for (int i = 0; i < 40; ++i) {
    std::optional<Result<TimeToLiveReply>> r;
    asio::co_spawn(io, client->timeToLive(last),
                   [&](std::exception_ptr, Result<TimeToLiveReply> v) { r = v; });
    runUntil(
        io, [&] { return r.has_value(); }, 3s);
    ASSERT_TRUE(r && *r);
    ttl = **r;
    if (ttl.ttl < 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ttl.ttl, -1);
}

}  // namespace
}  // namespace quorvane::etcd
