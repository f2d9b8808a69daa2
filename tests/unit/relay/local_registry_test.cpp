/*
 * Runs the registry in-process through claim, activate, release and revoke, with a fake holder
 * attached as shard 0. A granted claim yields a fence, and the later activate and release calls
 * name that fence, so an outdated grant can be told from the current one. The fixture records the
 * log while the fake records what the registry asks of it, and the tests compare both records
 * whole and in order, so an extra probe or log line fails them too.
 */
#include "relay/local_registry.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "fake_holder.hpp"

namespace quorvane::relay {
namespace {

using test::FakeHolder;

class LocalRegistryTest : public ::testing::Test {
 protected:
  LocalRegistryTest() {
    base::setLogSink([this](std::string_view line) {
      // The first 20 characters are dropped, so expectations hold only the text after them. A line
      // shorter than that would make substr throw std::out_of_range.
      std::string_view msg = line.substr(20);
      if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
      logs.emplace_back(msg);
    });
    registry.attach(0, holder);
  }
  // The sink captures this, so it has to be replaced before logs is destroyed; a destructor's body
  // runs ahead of its members' destruction.
  ~LocalRegistryTest() override { base::setLogSink({}); }

  ClaimAnswer claim(const std::string& name, const std::string& peer,
                    std::optional<Token> token = {}) {
    ClaimRequest req;
    req.asked = name;
    const auto colon = peer.rfind(':');
    req.client = ClientAddress(asio::ip::make_address(peer.substr(0, colon)),
                               static_cast<std::uint16_t>(std::stoi(peer.substr(colon + 1))));
    req.token = std::move(token);
    std::optional<ClaimAnswer> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await registry.claim(req); }, asio::detached);
    // Blocks until the spawned coroutine has finished, which is what lets it hold req and out by
    // reference.
    io.run();
    // A context that ran out of work stays stopped; without this the next claim's run() would
    // return at once and leave out empty.
    io.restart();
    EXPECT_TRUE(out.has_value());
    return out.value_or(ClaimAnswer{});
  }

  asio::io_context io;
  std::vector<std::string> logs;
  std::shared_ptr<FakeHolder> holder = std::make_shared<FakeHolder>();
  // The 1500 ms given here come back in the expected probes as "within 1500ms" and in the log as
  // "1.5s".
  LocalRegistry registry{RegistryCore::Rules{}, TunnelSlots(), std::chrono::milliseconds(1500)};
};

TEST_F(LocalRegistryTest, ASilentHoldersShardIsToldItsNameWent) {
  ClaimAnswer first = claim("x", "10.0.0.1:1");
  ASSERT_EQ(first.kind, ClaimAnswer::Kind::granted);
  ASSERT_TRUE(registry.activate("x", first.fence));
  holder->alive = true;
  // The holder answers its probe this time, so the claim is refused and the first fence stays
  // current; that is why both expected probes carry the same fence.
  ClaimAnswer refused = claim("x", "10.0.0.2:2");
  EXPECT_EQ(refused.kind, ClaimAnswer::Kind::heldBy);
  EXPECT_EQ(refused.holder.shard, 0u);
  EXPECT_EQ(refused.refusal.text, "subdomain \"x\" is in use");
  holder->alive = false;
  ClaimAnswer won = claim("x", "10.0.0.2:2");
  ASSERT_EQ(won.kind, ClaimAnswer::Kind::granted);
  EXPECT_GT(won.fence, first.fence);
  EXPECT_EQ(won.takeover, Takeover::silentHolder);
  const std::string f = std::to_string(first.fence);
  EXPECT_THAT(holder->calls,
              ::testing::ElementsAre("probe x fence " + f + " within 1500ms",
                                     "probe x fence " + f + " within 1500ms",
                                     "taken over x fence " + f + " (silent holder)"));
  EXPECT_THAT(logs, ::testing::ElementsAre("tunnel \"x\": its holder 10.0.0.1:1 did not answer a "
                                           "Ping within 1.5s; the name is taken over"));
  // The old grant's release changes nothing; the new one's frees the name.
  EXPECT_FALSE(registry.release("x", first.fence));
  ASSERT_TRUE(registry.activate("x", won.fence));
  // The current fence is still won.fence, so the release with the older fence left the new grant
  // alone.
  EXPECT_EQ(registry.lookup("x")->fence, won.fence);
  EXPECT_TRUE(registry.release("x", won.fence));
  EXPECT_FALSE(registry.lookup("x"));
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(LocalRegistryTest, TheSameTokenTakesOverAtOnceAndAReloadRevokes) {
  auto tokens = TokenSet::parse("tok-a a\ntok-b b\n");
  ASSERT_TRUE(tokens);
  ClaimAnswer first = claim("a", "10.0.0.1:1", *tokens->find(std::string_view("tok-a")));
  ASSERT_TRUE(registry.activate("a", first.fence));
  // The matching token settles this claim without asking the holder: the expected calls below
  // contain no probe.
  ClaimAnswer second = claim("a", "10.0.0.2:2", *tokens->find(std::string_view("tok-a")));
  ASSERT_EQ(second.kind, ClaimAnswer::Kind::granted);
  EXPECT_EQ(second.takeover, Takeover::sameToken);
  ASSERT_TRUE(registry.activate("a", second.fence));
  ClaimAnswer b = claim("b", "10.0.0.3:3", *tokens->find(std::string_view("tok-b")));
  ASSERT_TRUE(registry.activate("b", b.fence));
  // The argument is the set of tokens that remain. tok-a is missing from it, so "a" is closed,
  // while "b" keeps its tunnel.
  registry.revoke(*TokenSet::parse("tok-b b\n"));
  // Read from the original set, as the reloaded one no longer contains tok-a.
  const std::string fp = tokens->find(std::string_view("tok-a"))->fingerprint;
  EXPECT_THAT(holder->calls,
              ::testing::ElementsAre(fmt::format("taken over a fence {} (same token)", first.fence),
                                     fmt::format("revoked a fence {}", second.fence)));
  EXPECT_THAT(
      logs,
      ::testing::ElementsAre(
          fmt::format("tunnel \"a\": taken over by 10.0.0.2:2 with the same token (token={}); the "
                      "session from 10.0.0.1:1 is closed",
                      fp),
          fmt::format("tunnel \"a\" closed: its token was removed (token={})", fp)));
  EXPECT_FALSE(registry.lookup("a"));
  EXPECT_TRUE(registry.lookup("b"));
}

}  // namespace
}  // namespace quorvane::relay
