// The etcd registry against real etcd members (Debian's etcd 3.4, three on
// loopback): two relay nodes, each its own registry made from a Config.
#include <gtest/gtest.h>
#include <unistd.h>  // (POSIX: the cluster fixture forks the members)

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "etcd_cluster.hpp"
#include "await_on.hpp"
#include "fake_holder.hpp"
#include "relay/etcd_registry.hpp"

namespace quorvane::relay {
namespace {

using namespace std::chrono_literals;
using Kind = ClaimAnswer::Kind;

class EtcdRegistryLive : public ::testing::Test {
 protected:
  EtcdRegistryLive() {
    base::setLogSink([](std::string_view) {});
  }
  ~EtcdRegistryLive() override {
    for (auto& n : nodes_) n->stop();
    io.restart();
    io.run_for(50ms);
    base::setLogSink({});
  }

  Config config(const std::string& id, const quorvane::test::EtcdCluster& cluster) {
    Config c;
    c.domain = "live";
    c.cluster = cluster.endpoints();
    c.nodeId = id;
    c.nodeListen = "127.0.0.1:7100";
    c.leaseTtl = 3s;
    c.keepAliveInterval = 300ms;
    c.etcdElection = 500ms;  // the fixture's election time-out
    c.etcdTimeout = 500ms;
    return c;
  }

  std::shared_ptr<EtcdRegistry> start(const Config& cfg) {
    auto r = EtcdRegistry::make(io.get_executor(), cfg, TunnelSlots());
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return nullptr;
    (*r)->attach(0, holder);
    auto st = await((*r)->start(5s));
    EXPECT_TRUE(st) << st.error().text();
    nodes_.push_back(*r);
    return *r;
  }

  template <class T>
  T await(asio::awaitable<T> aw) {
    auto out = quorvane::test::awaitOn(io, std::move(aw), 15s);
    EXPECT_TRUE(out.has_value());
    return std::move(out).value_or(T{});
  }


  ClaimAnswer claim(EtcdRegistry& r, const std::string& name) {
    ClaimRequest req;
    req.asked = name;
    req.client = *ClientAddress::parse("10.0.0.1");
    return await(r.claim(req));
  }

  // Runs the loop until pred() or `limit`.
  template <class Pred>
  bool until(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!pred() && std::chrono::steady_clock::now() < end) io.run_for(10ms);
    return pred();
  }

  asio::io_context io;
  std::shared_ptr<test::FakeHolder> holder = std::make_shared<test::FakeHolder>();

 private:
  std::vector<std::shared_ptr<EtcdRegistry>> nodes_;
};

#define REQUIRE_CLUSTER(c)                                                                   \
  if (!(c).available()) GTEST_SKIP() << "etcd is not installed (scripts/setup installs it)"; \
  ASSERT_TRUE((c).ready()) << "the etcd cluster did not start:\n" << (c).logs()

TEST_F(EtcdRegistryLive, ClaimReleaseAndFenceAcrossTwoNodes) {
  quorvane::test::EtcdCluster cluster;
  REQUIRE_CLUSTER(cluster);
  auto n1 = start(config("n1", cluster));
  auto n2 = start(config("n2", cluster));
  ASSERT_TRUE(n1 && n2);

  ClaimAnswer a = claim(*n1, "demo");
  ASSERT_EQ(a.kind, Kind::granted) << a.refusal.text;
  ASSERT_TRUE(n1->activate("demo", a.fence));
  // The fence is the key's create revision, as etcd itself says.
  std::string range =
      cluster.post(0, "/v3/kv/range", "{\"key\":\"L3F1b3J2YW5lL2xpdmUvbmFtZXMvZGVtbw==\"}");
  EXPECT_NE(range.find("\"create_revision\":\"" + std::to_string(a.fence) + "\""),
            std::string::npos)
      << range;

  // n2 loses the race, and its watch routes the name to n1.
  ClaimAnswer b = claim(*n2, "demo");
  ASSERT_EQ(b.kind, Kind::heldBy);
  EXPECT_EQ(b.holder.node, "n1");
  EXPECT_EQ(b.holder.fence, a.fence);
  ASSERT_TRUE(until([&] { return n2->lookup("demo").has_value(); }, 2s));
  EXPECT_EQ(n2->lookup("demo")->node, "n1");
  EXPECT_EQ(n2->node("n1")->link, "127.0.0.1:7100");

  // A stale fence releases nothing; the right one frees the name, which n2
  // sees go and then claims.
  EXPECT_FALSE(n1->release("demo", a.fence + 1));
  EXPECT_TRUE(n1->release("demo", a.fence));
  EXPECT_TRUE(await(n2->waitFreed("demo", a.fence, 2000ms)));
  ClaimAnswer c = claim(*n2, "demo");
  ASSERT_EQ(c.kind, Kind::granted) << c.refusal.text;
  EXPECT_GT(c.fence, a.fence);
}

TEST_F(EtcdRegistryLive, ANodesNamesAreFreedWhenItsLeaseExpires) {
  quorvane::test::EtcdCluster cluster;
  REQUIRE_CLUSTER(cluster);
  auto n1 = start(config("n1", cluster));
  auto n2 = start(config("n2", cluster));
  ASSERT_TRUE(n1 && n2);
  ClaimAnswer a = claim(*n1, "gone");
  ASSERT_EQ(a.kind, Kind::granted) << a.refusal.text;
  ASSERT_TRUE(until([&] { return n2->lookup("gone").has_value(); }, 2s));
  // n1 goes silent (its keep-alives stop, as when it dies): within the TTL
  // (3 s) and etcd's expiry check (500 ms) or so, its name is free.
  n1->stop();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(await(n2->waitFreed("gone", a.fence, 4500ms)));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(waited, 4500ms);
  EXPECT_GT(waited, 2000ms);  // not before the lease could have expired
  EXPECT_FALSE(n2->node("n1").has_value());
  EXPECT_EQ(claim(*n2, "gone").kind, Kind::granted);
}

TEST_F(EtcdRegistryLive, AKilledMemberIsFailedOver) {
  quorvane::test::EtcdCluster cluster;
  REQUIRE_CLUSTER(cluster);
  auto n1 = start(config("n1", cluster));
  auto n2 = start(config("n2", cluster));
  ASSERT_TRUE(n1 && n2);
  ClaimAnswer before = claim(*n1, "before");
  ASSERT_EQ(before.kind, Kind::granted);
  // Member 0 (where both nodes' requests and watches went) dies.
  cluster.kill(0);
  // The nodes go on with the two others: claims work again within a
  // bounded time (an election, if member 0 led), n2's watch moves along
  // with its requests and sees n1's new name, and n1 kept its old one.
  std::optional<ClaimAnswer> after;
  until(
      [&] {
        ClaimAnswer a = claim(*n1, "after");
        if (a.kind == Kind::granted) after = a;
        return after.has_value();
      },
      5s);
  ASSERT_TRUE(after) << "no claim granted after member 0 died";
  EXPECT_TRUE(until([&] { return n2->lookup("after").has_value(); }, 4s));
  EXPECT_EQ(n1->size(), 2u);
  // (An election may have suspended n1 for a moment; it is live again.)
  EXPECT_TRUE(until([&] { return n1->alive(std::chrono::steady_clock::now()); }, 3s));
}

TEST_F(EtcdRegistryLive, TlsToEtcdWithAClientCertificate) {
  quorvane::test::EtcdCluster cluster({.members = 1, .tls = true, .clientCertAuth = true});
  REQUIRE_CLUSTER(cluster);
  Config cfg = config("n1", cluster);
  cfg.clusterCa = cluster.caFile();
  cfg.clusterCert = cluster.clientCert();
  cfg.clusterKey = cluster.clientKey();
  auto n1 = start(cfg);
  ASSERT_TRUE(n1);
  EXPECT_EQ(claim(*n1, "secure").kind, Kind::granted);
  // Without the client certificate, the node cannot join.
  Config anonymous = config("n2", cluster);
  anonymous.clusterCa = cluster.caFile();
  auto n2 = *EtcdRegistry::make(io.get_executor(), anonymous, TunnelSlots());
  auto st = await(n2->start(1500ms));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("cluster: etcd did not let node n2 join within 1.5s", 0), 0u)
      << st.error().text();
}

}  // namespace
}  // namespace quorvane::relay
