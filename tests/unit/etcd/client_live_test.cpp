// The client against real etcd members (Debian's etcd 3.4), three on
// loopback for each test.
#include <gtest/gtest.h>
#include <unistd.h>  // (POSIX: the cluster fixture forks the members)

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

#include "base/base64.hpp"
#include "etcd/client.hpp"
#include "etcd_cluster.hpp"

namespace quorvane::etcd {
namespace {

using namespace std::chrono_literals;
using test::EtcdCluster;

#define REQUIRE_CLUSTER(c)                                                                   \
  if (!(c).available()) GTEST_SKIP() << "etcd is not installed (scripts/setup installs it)"; \
  ASSERT_TRUE((c).ready()) << "the etcd cluster did not start:\n" << (c).logs()

// Runs a task on io to its end (every operation of the client is bounded in
// time, so this ends).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.restart();
  io.run();
  return std::move(*out);
}

// The next message of a watch, or a failure after `limit`.
asio::awaitable<Result<WatchMessage>> nextWithin(Watch& w, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([&w](std::error_code ec) {
    if (!ec) w.close();
  });
  auto m = co_await w.next();
  timer.cancel();
  co_return m;
}

ClientConfig configOf(std::vector<std::string> endpoints,
                      std::chrono::milliseconds timeout = 3000ms) {
  ClientConfig cfg;
  cfg.endpoints = std::move(endpoints);
  cfg.requestTimeout = timeout;
  return cfg;
}

RangeRequest rangeOf(const std::string& key, const std::string& end = {}) {
  RangeRequest r;
  r.key = key;
  r.rangeEnd = end;
  return r;
}

std::shared_ptr<Client> clientOf(asio::io_context& io, ClientConfig cfg) {
  auto c = Client::make(io.get_executor(), std::move(cfg));
  EXPECT_TRUE(c) << c.error().text();
  return c ? *c : nullptr;
}

TxnRequest createIfAbsent(const std::string& key, const std::string& value, std::int64_t lease) {
  TxnRequest t;
  t.compare.push_back({Compare::Target::create, Compare::Result::equal, key, 0, {}});
  t.success.push_back({RequestOp::Kind::put, key, {}, value, lease});
  t.failure.push_back({RequestOp::Kind::range, key, {}, {}, 0});
  return t;
}

TEST(ClientLive, LeasesAndCompareAndCreate) {
  EtcdCluster cluster;
  REQUIRE_CLUSTER(cluster);
  asio::io_context io;
  auto c = clientOf(io, configOf(cluster.endpoints()));
  auto lease = run(io, c->grant(5));
  ASSERT_TRUE(lease) << lease.error().text();
  EXPECT_EQ(lease->ttl, 5);

  const auto before = std::chrono::steady_clock::now();
  auto ka = run(io, c->keepAlive(lease->id, 2s));
  ASSERT_TRUE(ka) << ka.error().text();
  EXPECT_EQ(ka->reply.ttl, 5);
  EXPECT_GE(ka->sent, before);
  EXPECT_LE(ka->sent, std::chrono::steady_clock::now());
  auto members = run(io, c->memberList());
  ASSERT_TRUE(members) << members.error().text();
  ASSERT_EQ(members->members.size(), 3u);
  std::vector<std::string> urls;
  for (const auto& m : members->members) urls.push_back(m.clientUrls.at(0));
  std::sort(urls.begin(), urls.end());
  auto want = cluster.endpoints();
  std::sort(want.begin(), want.end());
  EXPECT_EQ(urls, want);
  auto ttl = run(io, c->timeToLive(lease->id));
  ASSERT_TRUE(ttl);
  EXPECT_EQ(ttl->grantedTtl, 5);

  // Created once: the key's create revision is the revision of the txn.
  auto won = run(io, c->txn(createIfAbsent("/t/names/a", "v1", lease->id)));
  ASSERT_TRUE(won) << won.error().text();
  EXPECT_TRUE(won->succeeded);
  const std::int64_t fence = won->header.revision;
  auto again = run(io, c->txn(createIfAbsent("/t/names/a", "v2", lease->id)));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->succeeded);
  ASSERT_EQ(again->responses.size(), 1u);
  ASSERT_EQ(again->responses[0].range.kvs.size(), 1u);
  const KeyValue& kv = again->responses[0].range.kvs[0];
  EXPECT_EQ(kv.value, "v1");
  EXPECT_EQ(kv.createRevision, fence);
  EXPECT_EQ(kv.lease, lease->id);

  ASSERT_TRUE(run(io, c->put({"/t/names/b", "vb", 0})));
  auto all = run(io, c->range(rangeOf("/t/", prefixEnd("/t/"))));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->kvs.size(), 2u);
  EXPECT_EQ(all->kvs[0].key, "/t/names/a");
  EXPECT_EQ(all->kvs[1].key, "/t/names/b");

  // Revoked: the keep-alive says the lease is gone, and its key went with it.
  ASSERT_TRUE(run(io, c->revoke(lease->id)));
  auto after = run(io, c->keepAlive(lease->id, 2s));
  ASSERT_TRUE(after);
  EXPECT_LE(after->reply.ttl, 0);
  auto gone = run(io, c->range(rangeOf("/t/names/a")));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->kvs.empty());
  auto unknown = run(io, c->revoke(lease->id));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, code::notFound);
  EXPECT_EQ(unknown.error().text(), "etcd: etcdserver: requested lease not found");
  // A put attached to a lease that does not exist is refused, and says why.
  auto orphan = run(io, c->put({"/t/names/c", "x", lease->id}));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().code, code::notFound);
}

TEST(ClientLive, WatchDeliversAndReportsCompaction) {
  EtcdCluster cluster;
  REQUIRE_CLUSTER(cluster);
  asio::io_context io;
  auto c = clientOf(io, configOf(cluster.endpoints()));
  auto start = run(io, c->range(rangeOf("/w/", prefixEnd("/w/"))));
  ASSERT_TRUE(start);
  WatchCreate wc{"/w/", prefixEnd("/w/"), start->header.revision + 1, true, true};
  auto watch = run(io, c->watch(wc));
  ASSERT_TRUE(watch) << watch.error().text();
  auto created = run(io, nextWithin(**watch, 2s));
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_TRUE(created->created);

  ASSERT_TRUE(run(io, c->put({"/w/a", "1", 0})));
  TxnRequest del;
  del.success.push_back({RequestOp::Kind::deleteRange, "/w/a", {}, {}, 0});
  ASSERT_TRUE(run(io, c->txn(del)));
  std::vector<WatchEvent> seen;
  for (int i = 0; i < 4 && seen.size() < 2; ++i) {
    auto m = run(io, nextWithin(**watch, 2s));
    ASSERT_TRUE(m) << m.error().text();
    seen.insert(seen.end(), m->events.begin(), m->events.end());
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, WatchEvent::Type::put);
  EXPECT_EQ(seen[0].kv.key, "/w/a");
  EXPECT_EQ(seen[0].kv.value, "1");
  EXPECT_EQ(seen[1].type, WatchEvent::Type::del);
  ASSERT_TRUE(seen[1].prevKv);
  EXPECT_EQ(seen[1].prevKv->value, "1");
  const std::int64_t last = seen[1].kv.modRevision;

  // Compacted past the revision a new watch asks for: canceled, with the
  // compaction's revision.
  std::string compact =
      cluster.post(0, "/v3/kv/compaction", "{\"revision\":\"" + std::to_string(last) + "\"}");
  ASSERT_NE(compact.find("header"), std::string::npos) << compact;
  wc.startRevision = start->header.revision + 1;
  auto old = run(io, c->watch(wc));
  ASSERT_TRUE(old) << old.error().text();
  std::optional<WatchMessage> canceled;
  for (int i = 0; i < 3 && !canceled; ++i) {
    auto m = run(io, nextWithin(**old, 2s));
    ASSERT_TRUE(m) << m.error().text();
    if (m->canceled) canceled = *m;
  }
  ASSERT_TRUE(canceled);
  EXPECT_EQ(canceled->compactRevision, last);
}

TEST(ClientLive, FailsOverWhenAMemberDiesOrStalls) {
  EtcdCluster cluster;
  REQUIRE_CLUSTER(cluster);
  asio::io_context io;
  auto c = clientOf(io, configOf(cluster.endpoints(), 700ms));
  auto lease = run(io, c->grant(10));
  ASSERT_TRUE(lease);
  ASSERT_EQ(c->currentMember(), 0u);
  auto watch = run(io, c->watch({"/f/", prefixEnd("/f/"), 0, true, false}));
  ASSERT_TRUE(watch);
  ASSERT_EQ((*watch)->member(), 0u);
  ASSERT_TRUE(run(io, nextWithin(**watch, 2s)));  // created

  // The first member dies: its watch ends, reads and keep-alives go on on
  // the next members (on a connection kept alive to the dead one first; the
  // others may answer "no leader" for the moment of an election, so this
  // tries again for a bounded time).
  cluster.kill(0);
  auto broken = run(io, nextWithin(**watch, 2s));
  ASSERT_FALSE(broken);
  Result<KeepAliveAnswer> ka = std::unexpected(Failure{base::Error("not tried"), 0, false});
  for (int i = 0; i < 30 && !ka; ++i) {
    ka = run(io, c->keepAlive(lease->id, 3s));
    if (!ka) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ka) << ka.error().text();
  EXPECT_NE(c->currentMember(), 0u);
  auto r = run(io, c->range(rangeOf("/f/", prefixEnd("/f/"))));
  ASSERT_TRUE(r) << r.error().text();
  auto again = run(io, c->watch({"/f/", prefixEnd("/f/"), r->header.revision + 1, true, false}));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->member(), c->currentMember());

  // The current member stalls (SIGSTOP): a transaction sent to it has an
  // unknown outcome and says so; the next request goes to the next member.
  ASSERT_TRUE(cluster.restart(0)) << cluster.logs();
  const std::size_t stalled = c->currentMember();
  cluster.pause(static_cast<int>(stalled));
  const auto t0 = std::chrono::steady_clock::now();
  auto txn = run(io, c->txn(createIfAbsent("/f/x", "v", lease->id)));
  ASSERT_FALSE(txn);
  EXPECT_TRUE(txn.error().maybeApplied) << txn.error().text();
  EXPECT_EQ(txn.error().text(),
            "etcd " + cluster.url(static_cast<int>(stalled)) + ": POST /v3/kv/txn: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(c->currentMember(), (stalled + 1) % 3);
  // (The two others may be electing a new leader for a moment.)
  Result<RangeReply> read = std::unexpected(Failure{base::Error("not tried"), 0, false});
  for (int i = 0; i < 30 && !read; ++i) {
    read = run(io, c->range(rangeOf("/f/x")));
    if (!read) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(read) << read.error().text();
  cluster.resume(static_cast<int>(stalled));
}

TEST(ClientLive, AMemberWithoutALeaderRefusesAtOnce) {
  EtcdCluster cluster;
  REQUIRE_CLUSTER(cluster);
  asio::io_context io;
  auto c = clientOf(io, configOf({cluster.url(2)}));
  auto lease = run(io, c->grant(10));
  ASSERT_TRUE(lease);
  auto watch = run(io, c->watch({"/n/", prefixEnd("/n/"), 0, true, false}));
  ASSERT_TRUE(watch);
  ASSERT_TRUE(run(io, nextWithin(**watch, 2s)));  // created
  cluster.kill(0);
  cluster.kill(1);
  // Once member 2 sees it has no leader (an election time-out or so), it
  // answers "no leader" at once instead of holding the request for seconds.
  Result<KeepAliveAnswer> ka = std::unexpected(Failure{base::Error("not tried"), 0, false});
  for (int i = 0; i < 40; ++i) {
    ka = run(io, c->keepAlive(lease->id, 3s));
    if (!ka && ka.error().code == code::unavailable) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(ka);
  EXPECT_EQ(ka.error().text(), "etcd: etcdserver: no leader");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run(io, c->range(rangeOf("/n/")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // ... and ends the watch.
  auto ended = run(io, nextWithin(**watch, 8s));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, code::unavailable) << ended.error().text();
}

TEST(ClientLive, TlsWithAClientCertificate) {
  EtcdCluster cluster({.members = 1, .tls = true, .clientCertAuth = true});
  REQUIRE_CLUSTER(cluster);
  asio::io_context io;
  ClientConfig cfg = configOf(cluster.endpoints());
  cfg.caFile = cluster.caFile();
  cfg.certFile = cluster.clientCert();
  cfg.keyFile = cluster.clientKey();
  auto c = clientOf(io, cfg);
  auto lease = run(io, c->grant(5));
  ASSERT_TRUE(lease) << lease.error().text();
  ASSERT_TRUE(run(io, c->put({"/tls/a", "1", lease->id})));
  auto r = run(io, c->range(rangeOf("/tls/a")));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->kvs.size(), 1u);

  // Without a client certificate the member ends the handshake.
  ClientConfig anon = configOf(cluster.endpoints(), 1000ms);
  anon.caFile = cluster.caFile();
  auto anonymous = clientOf(io, anon);
  auto refused = run(io, anonymous->range(rangeOf("/tls/a")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 0);
  // A member whose certificate no trusted CA signed is refused by the client.
  ClientConfig wrongCa = cfg;
  wrongCa.caFile = cluster.clientCert();
  auto untrusting = clientOf(io, wrongCa);
  auto untrusted = run(io, untrusting->range(rangeOf("/tls/a")));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text().find("tls: failed to verify certificate"), std::string::npos)
      << untrusted.error().text();

  ClientConfig noCa = cfg;
  noCa.caFile = "/nonexistent/ca.pem";
  auto missing = Client::make(io.get_executor(), noCa);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("etcd: CA file /nonexistent/ca.pem: ", 0), 0u)
      << missing.error().text();
  auto badUrl = Client::make(io.get_executor(), configOf({"127.0.0.1:2379"}));
  ASSERT_FALSE(badUrl);
  EXPECT_EQ(badUrl.error().text(),
            "etcd: endpoint \"127.0.0.1:2379\" is not an http:// or https:// URL of a member");
}

}  // namespace
}  // namespace quorvane::etcd
