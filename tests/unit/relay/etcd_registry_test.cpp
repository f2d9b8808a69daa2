// The etcd registry's policy against a scripted etcd (fake_etcd.hpp): two
// nodes, n1 and n2, share one store.
#include "relay/etcd_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "fake_etcd.hpp"
#include "await_on.hpp"
#include "fake_holder.hpp"

namespace quorvane::relay {
namespace {

using namespace std::chrono_literals;
using test::FakeEtcd;
using test::FakeHolder;
using Kind = ClaimAnswer::Kind;

Config nodeConfig(const std::string& id) {
  Config c;
  c.domain = "d";
  c.nodeId = id;
  c.nodeListen = "127.0.0.1:700" + (id.empty() ? std::string() : id.substr(1));
  c.leaseTtl = 2s;
  c.keepAliveInterval = 100ms;
  c.etcdElection = 500ms;
  c.takeoverWait = 200ms;
  return c;
}

class EtcdRegistryTest : public ::testing::Test {
 protected:
  EtcdRegistryTest() {
    base::setLogSink([this](std::string_view line) { logs.emplace_back(line.substr(20)); });
  }
  ~EtcdRegistryTest() override {
    for (auto& n : nodes_) n->stop();
    run(20ms);
    base::setLogSink({});
  }

  struct Node {
    std::shared_ptr<EtcdRegistry> registry;
    std::shared_ptr<FakeHolder> holder = std::make_shared<FakeHolder>();
  };

  Node start(const std::string& id, RegistryCore::Draw draw = {}) {
    Node n;
    n.registry = *EtcdRegistry::make(io.get_executor(), nodeConfig(id), TunnelSlots(), etcd,
                                     std::move(draw));
    n.registry->attach(0, n.holder);
    auto st = await(n.registry->start(2s));
    EXPECT_TRUE(st) << st.error().text();
    nodes_.push_back(n.registry);
    return n;
  }

  template <class T>
  T await(asio::awaitable<T> aw) {
    auto out = quorvane::test::awaitOn(io, std::move(aw), 10s);
    EXPECT_TRUE(out.has_value());
    return std::move(out).value_or(T{});
  }


  // Lets the registries' own tasks (watches, releases) run for a while.
  void run(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }

  ClaimAnswer claim(Node& n, const std::string& name, const std::string& peer = "10.0.0.1:1",
                    std::optional<Token> token = {}) {
    ClaimRequest req;
    req.asked = name;
    auto ep = asio::ip::tcp::endpoint(asio::ip::make_address(peer.substr(0, peer.rfind(':'))),
                                      static_cast<std::uint16_t>(std::stoi(peer.substr(peer.rfind(':') + 1))));
    req.client = ClientAddress(ep);
    req.token = std::move(token);
    return await(n.registry->claim(req));
  }

  // Claimed and activated: held by n.
  Fence hold(Node& n, const std::string& name) {
    ClaimAnswer a = claim(n, name);
    EXPECT_EQ(a.kind, Kind::granted) << name << ": " << a.refusal.text;
    EXPECT_TRUE(n.registry->activate(name, a.fence));
    return a.fence;
  }

  std::optional<NameRecord> record(const std::string& name) {
    auto kv = etcd->get("/quorvane/d/names/" + name);
    if (!kv) return std::nullopt;
    return decodeNameRecord(kv->value);
  }

  asio::io_context io;
  std::shared_ptr<FakeEtcd> etcd = std::make_shared<FakeEtcd>(io.get_executor());
  std::vector<std::string> logs;

 private:
  std::vector<std::shared_ptr<EtcdRegistry>> nodes_;
};

TEST_F(EtcdRegistryTest, AClaimCreatesTheNamesKeyAndItsCreateRevisionIsTheFence) {
  Node n1 = start("n1");
  Node n2 = start("n2");
  auto nodeKey = etcd->get("/quorvane/d/nodes/n1");
  ASSERT_TRUE(nodeKey);
  EXPECT_EQ(decodeNodeRecord(nodeKey->value), (NodeRecord{"127.0.0.1:7001", "serving"}));

  ClaimAnswer a = claim(n1, "demo");
  ASSERT_EQ(a.kind, Kind::granted) << a.refusal.text;
  auto kv = etcd->get("/quorvane/d/names/demo");
  ASSERT_TRUE(kv);
  EXPECT_EQ(a.fence, static_cast<Fence>(kv->createRevision));
  EXPECT_EQ(kv->lease, nodeKey->lease);
  auto rec = decodeNameRecord(kv->value);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->node, "n1");
  EXPECT_EQ(rec->shard, 0u);
  // Routed once active: on n1 by its core, on n2 by its cache.
  EXPECT_FALSE(n1.registry->lookup("demo"));
  ASSERT_TRUE(n1.registry->activate("demo", a.fence));
  auto here = n1.registry->lookup("demo");
  ASSERT_TRUE(here);
  EXPECT_EQ(here->node, "");
  EXPECT_EQ(here->fence, a.fence);
  run(30ms);
  auto there = n2.registry->lookup("demo");
  ASSERT_TRUE(there);
  EXPECT_EQ(there->node, "n1");
  EXPECT_EQ(there->fence, a.fence);
  ASSERT_TRUE(n2.registry->node("n1"));
  EXPECT_EQ(n2.registry->node("n1")->link, "127.0.0.1:7001");

  // Released: the key goes, and n2's cache with it.
  ASSERT_TRUE(n1.registry->release("demo", a.fence));
  run(30ms);
  EXPECT_FALSE(etcd->get("/quorvane/d/names/demo"));
  EXPECT_FALSE(n2.registry->lookup("demo"));
  EXPECT_EQ(n1.registry->size(), 0u);
}

TEST_F(EtcdRegistryTest, AStaleFenceReleasesNothing) {
  Node n1 = start("n1");
  Node n2 = start("n2");
  const Fence f1 = hold(n1, "demo");
  // Not this grant's fence: refused, the key stays.
  EXPECT_FALSE(n1.registry->release("demo", f1 + 100));
  run(30ms);
  ASSERT_TRUE(etcd->get("/quorvane/d/names/demo"));
  // The key went (another way) and n2 made its own: n1's late release of
  // its old grant is refused by etcd (the create revision is n2's).
  etcd->removeNow("/quorvane/d/names/demo");
  run(30ms);
  const Fence f2 = hold(n2, "demo");
  ASSERT_GT(f2, f1);
  EXPECT_TRUE(n1.registry->release("demo", f1));  // n1's own grant ends
  run(50ms);
  auto kv = etcd->get("/quorvane/d/names/demo");
  ASSERT_TRUE(kv);
  EXPECT_EQ(static_cast<Fence>(kv->createRevision), f2);
  EXPECT_FALSE(n1.registry->release("demo", f1));  // and only once
}

TEST_F(EtcdRegistryTest, ALostRaceAnswersHeldByWithTheHolder) {
  Node n1 = start("n1");
  Node n2 = start("n2");
  const Fence f2 = hold(n2, "demo");
  // n1's claim runs before its cache knows: etcd's answer says who holds it.
  ClaimAnswer a = claim(n1, "demo");
  ASSERT_EQ(a.kind, Kind::heldBy);
  EXPECT_EQ(a.holder.node, "n2");
  EXPECT_EQ(a.holder.fence, f2);
  EXPECT_EQ(a.refusal.text, "subdomain \"demo\" is in use");
  EXPECT_EQ(n1.registry->size(), 0u);
  EXPECT_EQ(record("demo")->node, "n2");
  // A name drawn for a client that asked for none is drawn again when the
  // cache says another node holds it.
  std::vector<std::string> draws{"demo", "free1"};
  Node n3 = start("n3", [&draws](const Token*) {
    std::string n = draws.front();
    if (draws.size() > 1) draws.erase(draws.begin());
    return n;
  });
  run(30ms);
  ClaimAnswer drawn = claim(n3, "");
  ASSERT_EQ(drawn.kind, Kind::granted) << drawn.refusal.text;
  EXPECT_EQ(drawn.name, "free1");
}

TEST_F(EtcdRegistryTest, ATransactionWithAnUnknownOutcomeIsRunAgainAndRecognised) {
  Node n1 = start("n1");
  for (auto unknown : {FakeEtcd::Unknown::applied, FakeEtcd::Unknown::notApplied}) {
    const std::string name = unknown == FakeEtcd::Unknown::applied ? "applied" : "lost";
    etcd->nextTxn = unknown;
    const int before = etcd->txns;
    ClaimAnswer a = claim(n1, name);
    ASSERT_EQ(a.kind, Kind::granted) << name << ": " << a.refusal.text;
    EXPECT_EQ(etcd->txns - before, 2) << name;
    auto kv = etcd->get("/quorvane/d/names/" + name);
    ASSERT_TRUE(kv) << name;
    EXPECT_EQ(a.fence, static_cast<Fence>(kv->createRevision)) << name;
    EXPECT_EQ(record(name)->node, "n1");
  }
  // etcd unavailable for good: refused, nothing kept.
  etcd->unavailable = true;
  ClaimAnswer refused = claim(n1, "later");
  EXPECT_EQ(refused.kind, Kind::refused);
  EXPECT_EQ(refused.refusal.reason, RefusalReason::clusterUnavailable);
  EXPECT_EQ(n1.registry->size(), 2u);
}

// A name held by another node: heldBy; then (the caller's part) waiting for
// the holder's key to go, which it does when the holder's lease expires
// (a silent or unreachable holder), and not while it is kept alive.
TEST_F(EtcdRegistryTest, TakeoverAcrossNodesWaitsForTheHoldersLease) {
  struct Case {
    const char* holder;
    bool leaseExpires;
  };
  const Case cases[] = {{"live", false}, {"silent", true}, {"unreachable", true}};
  for (const auto& c : cases) {
    Node n1 = start("a" + std::string(c.holder));
    Node n2 = start("b" + std::string(c.holder));
    const std::string name = std::string("t-") + c.holder;
    const Fence held = hold(n2, name);
    run(30ms);
    ClaimAnswer a = claim(n1, name);
    ASSERT_EQ(a.kind, Kind::heldBy) << c.holder;
    ASSERT_EQ(a.holder.fence, held);
    if (c.leaseExpires) {
      auto kv = etcd->get("/quorvane/d/names/" + name);
      etcd->expire(kv->lease);
    }
    bool freed = await(n1.registry->waitFreed(name, a.holder.fence, 300ms));
    EXPECT_EQ(freed, c.leaseExpires) << c.holder;
    ClaimAnswer again = claim(n1, name);
    if (c.leaseExpires) {
      ASSERT_EQ(again.kind, Kind::granted) << c.holder << ": " << again.refusal.text;
      EXPECT_GT(again.fence, held);
    } else {
      EXPECT_EQ(again.kind, Kind::heldBy) << c.holder;
    }
  }
}

TEST_F(EtcdRegistryTest, TakeoversOnThisNodeReplaceTheKey) {
  Node n1 = start("n1");
  // A silent holder on this node: pinged, taken over, and the name gets a
  // key (and a fence) of its own.
  const Fence old = hold(n1, "demo");
  n1.holder->alive = false;
  ClaimAnswer a = claim(n1, "demo", "10.0.0.2:2");
  ASSERT_EQ(a.kind, Kind::granted) << a.refusal.text;
  EXPECT_EQ(a.takeover, Takeover::silentHolder);
  EXPECT_GT(a.fence, old);
  EXPECT_EQ(static_cast<Fence>(etcd->get("/quorvane/d/names/demo")->createRevision), a.fence);
  ASSERT_EQ(n1.holder->calls.size(), 2u);
  EXPECT_EQ(n1.holder->calls[1], fmt::format("taken over demo fence {} (silent holder)", old));
  // The old session's release of its grant changes nothing.
  ASSERT_TRUE(n1.registry->activate("demo", a.fence));
  EXPECT_FALSE(n1.registry->release("demo", old));

  // A client of the holder's token: at once.
  auto tokens = TokenSet::parse("0123456789abcdef0123456789abcdef alice\n");
  ASSERT_TRUE(tokens);
  const Token& t = tokens->tokens()[0];
  ClaimAnswer first = claim(n1, "", "10.0.0.3:3", t);
  ASSERT_EQ(first.kind, Kind::granted);
  EXPECT_EQ(first.name, "alice");
  EXPECT_EQ(record("alice")->token, t.fingerprint);
  ASSERT_TRUE(n1.registry->activate("alice", first.fence));
  ClaimAnswer second = claim(n1, "alice", "10.0.0.4:4", t);
  ASSERT_EQ(second.kind, Kind::granted);
  EXPECT_EQ(second.takeover, Takeover::sameToken);
  EXPECT_GT(second.fence, first.fence);
  EXPECT_EQ(static_cast<Fence>(etcd->get("/quorvane/d/names/alice")->createRevision), second.fence);
}

TEST_F(EtcdRegistryTest, AWatchGapResumesFromTheNextRevision) {
  Node n1 = start("n1");
  Node n2 = start("n2");
  const Fence x = hold(n2, "x");
  run(30ms);
  ASSERT_TRUE(n1.registry->lookup("x"));
  const std::int64_t seen = etcd->revision();
  const int ranges = etcd->ranges;
  etcd->breakWatches();
  // While n1's watch is down: x released, y claimed.
  ASSERT_TRUE(n2.registry->release("x", x));
  const Fence y = hold(n2, "y");
  run(100ms);
  // Resumed from the revision after the last one seen, without a new range
  // read, and nothing missed.
  EXPECT_EQ(etcd->watchStarts.back(), seen + 1);
  EXPECT_EQ(etcd->ranges, ranges);
  EXPECT_FALSE(n1.registry->lookup("x"));
  ASSERT_TRUE(n1.registry->lookup("y"));
  EXPECT_EQ(n1.registry->lookup("y")->fence, y);
}

TEST_F(EtcdRegistryTest, ACompactionReadsTheRangeAgain) {
  Node n1 = start("n1");
  Node n2 = start("n2");
  hold(n2, "x");
  run(30ms);
  ASSERT_TRUE(n1.registry->lookup("x"));
  const int ranges = etcd->ranges;
  const std::int64_t lease = etcd->get("/quorvane/d/nodes/n2")->lease;
  // While n1's watch is down: x goes, y comes, and the history of both is
  // compacted away. The watch n1 resumes is canceled; n1 reads everything
  // again and watches from there.
  etcd->breakWatches();
  etcd->removeNow("/quorvane/d/names/x");
  const auto y = etcd->putAs("/quorvane/d/names/y", encode(NameRecord{"n2", 0, "", "n2-9"}), lease);
  etcd->compact(etcd->revision());
  run(100ms);
  EXPECT_EQ(etcd->ranges, ranges + 2);  // n1's and n2's watches alike
  EXPECT_FALSE(n1.registry->lookup("x"));
  ASSERT_TRUE(n1.registry->lookup("y"));
  EXPECT_EQ(n1.registry->lookup("y")->fence, static_cast<Fence>(y));
  EXPECT_EQ(etcd->watchStarts.back(), etcd->revision() + 1);
}

TEST_F(EtcdRegistryTest, ALostLeaseDropsTheNamesAndANewOneIsGranted) {
  Node n1 = start("n1");
  const std::int64_t lease = etcd->get("/quorvane/d/nodes/n1")->lease;
  const Fence a = hold(n1, "a");
  const Fence b = hold(n1, "b");
  std::vector<EtcdRegistry::LeaseChange> changes;
  n1.registry->onLease([&](EtcdRegistry::LeaseChange c) { changes.push_back(c); });
  etcd->expire(lease);
  run(300ms);
  using Change = EtcdRegistry::LeaseChange;
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes[0], Change::lost);
  EXPECT_EQ(changes[1], Change::granted);
  EXPECT_EQ(n1.registry->size(), 0u);
  auto calls = n1.holder->calls;
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{fmt::format("revoked a fence {}", a),
                                             fmt::format("revoked b fence {}", b)}));
  // The node key is back, on the new lease; claims work again.
  auto nodeKey = etcd->get("/quorvane/d/nodes/n1");
  ASSERT_TRUE(nodeKey);
  EXPECT_NE(nodeKey->lease, lease);
  EXPECT_EQ(claim(n1, "a").kind, Kind::granted);
}

TEST_F(EtcdRegistryTest, UnansweredKeepAlivesSuspendClaimsUntilAnAnswer) {
  Node n1 = start("n1");
  // TTL 2 s, less the 500 ms election margin: suspended 1.5 s after the
  // last answered keep-alive was sent.
  etcd->silent = true;
  const auto t0 = std::chrono::steady_clock::now();
  while (n1.registry->alive(std::chrono::steady_clock::now()) &&
         std::chrono::steady_clock::now() - t0 < 3s) {
    run(20ms);
  }
  EXPECT_FALSE(n1.registry->alive(std::chrono::steady_clock::now()));
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 1600ms);
  ClaimAnswer refused = claim(n1, "demo");
  EXPECT_EQ(refused.kind, Kind::refused);
  EXPECT_EQ(refused.refusal.text, "the relay cannot reach its cluster");
  etcd->silent = false;
  run(400ms);
  EXPECT_TRUE(n1.registry->alive(std::chrono::steady_clock::now()));
  EXPECT_EQ(claim(n1, "demo").kind, Kind::granted);
}

TEST_F(EtcdRegistryTest, ANodeIdInUseByALiveNodeCannotJoin) {
  Node n1 = start("n1");
  auto twin = *EtcdRegistry::make(io.get_executor(), nodeConfig("n1"), TunnelSlots(), etcd);
  auto st = await(twin->start(400ms));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("node id n1 is in use by another node"), std::string::npos)
      << st.error().text();
  auto noId = EtcdRegistry::make(io.get_executor(), nodeConfig(""), TunnelSlots(), etcd);
  ASSERT_FALSE(noId);
  EXPECT_EQ(noId.error().text(), "cluster: a node id is needed (no \"/\" in it)");
}

}  // namespace
}  // namespace quorvane::relay
