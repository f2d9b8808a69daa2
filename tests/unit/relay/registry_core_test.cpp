#include "relay/registry_core.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "relay/limits.hpp"

namespace quorvane::relay {
namespace {

using Clock = RegistryCore::Clock;
const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

// The tokens of the cases: "tok-a" may hold a and a-*, "tok-b" b and a,
// "tok-c" anything whose name starts with c-.
constexpr std::string_view tokenFile = "tok-a a a-*\ntok-b b a\ntok-c c-*\n";

// One step of a scenario, written as a line:
//   claim NAME from ADDR [token T]   a newcomer asks for NAME ("-": none)
//   answered NAME / silent NAME      the Ping of NAME's holder came back, or not
//   activate NAME                    the last grant of NAME started its session
//   release NAME / release-old NAME  NAME released with its last grant's fence, or the one before
//   lookup NAME
//   reload TOKENFILE                 revocation against a new tokens file ("|" for line breaks)
// and what it gave, summed up in a line.
struct Step {
  std::string op;
  std::string want;
};

class Scenario {
 public:
  Scenario(std::size_t maxTunnels, std::size_t tunnelsPerAddress,
           std::deque<std::string> draws = {})
      : table_({.connections = 100, .rate = 100, .tunnels = tunnelsPerAddress, .entries = 100}),
        draws_(std::move(draws)),
        core_(RegistryCore::Rules{{"www"}, maxTunnels}, TunnelSlots(&table_),
              [this](const Token* t) {
                std::string n = draws_.empty() ? "none-left" : draws_.front();
                if (!draws_.empty()) draws_.pop_front();
                return t != nullptr ? "drawn-for-token-" + n : n;
              }),
        tokens_(*TokenSet::parse(tokenFile)) {}

  std::string run(const std::string& line) {
    std::vector<std::string> w;
    for (std::size_t at = 0; at <= line.size();) {
      std::size_t sp = line.find(' ', at);
      if (sp == std::string::npos) sp = line.size();
      w.push_back(line.substr(at, sp - at));
      at = sp + 1;
    }
    const std::string& op = w[0];
    if (op == "claim") {
      ClaimRequest req;
      req.asked = w[1] == "-" ? "" : w[1];
      req.client = ClientAddress(asio::ip::make_address(w[3]), 1000);
      if (w.size() > 5) req.token = *tokens_.find(std::string_view(w[5]));
      return show(core_.claim(req, t0));
    }
    if (op == "answered" || op == "silent")
      return show(core_.probed(w[1], tickets_[w[1]], op == "answered", t0));
    if (op == "activate")
      return core_.activate(w[1], fences_[w[1]].back()) ? "active" : "not active";
    if (op == "release" || op == "release-old") {
      auto& f = fences_[w[1]];
      if (f.size() < (op == "release" ? 1u : 2u)) return "no such grant";
      Fence fence = op == "release" ? f.back() : f[f.size() - 2];
      return core_.release(w[1], fence) ? "released" : "kept";
    }
    if (op == "lookup") {
      auto o = core_.lookup(w[1]);
      return o ? fmt::format("held by {} fence {}", o->client, o->fence) : "free";
    }
    if (op == "reload") {
      std::string text = w[1];
      for (char& c : text) c = c == '|' ? '\n' : c == '_' ? ' ' : c;
      std::string out;
      for (const auto& r : core_.revoke(*TokenSet::parse(text))) {
        out += fmt::format("{}{} ({}, fence {})", out.empty() ? "" : "; ", r.name, r.why,
                           r.owner.fence);
      }
      return out.empty() ? "none revoked" : out;
    }
    if (op == "count")
      return fmt::format("{} names, {} tunnels from {}", core_.size(), tunnelsOf(w[1]), w[1]);
    return "unknown step " + op;
  }

 private:
  // How many tunnels the address table holds for addr: admitted until refused, then given back.
  std::size_t tunnelsOf(const std::string& addr) {
    const ClientAddress client(asio::ip::make_address(addr));
    std::vector<AddressSlot> free;
    while (free.size() < 100) {
      auto slot = table_.admitTunnel(client, t0);
      if (!slot) break;
      free.push_back(std::move(*slot));
    }
    return table_.limits().tunnels - free.size();
  }

  std::string show(const RegistryCore::Step& s) {
    const ClaimAnswer& a = s.answer;
    if (s.pingHolder) {
      tickets_[a.name] = a.fence;
      return fmt::format("ping {} (fence {})", a.holder.client, a.holder.fence);
    }
    switch (a.kind) {
      case ClaimAnswer::Kind::granted:
        fences_[a.name].push_back(a.fence);
        if (a.takeover == Takeover::none)
          return fmt::format("granted {} fence {}", a.name, a.fence);
        return fmt::format("granted {} fence {}, {} replaced (fence {})", a.name, a.fence,
                           a.takeover == Takeover::sameToken ? "same token" : "silent holder",
                           a.holder.fence);
      case ClaimAnswer::Kind::heldBy:
        return fmt::format("held by {}: {} [{}]", a.holder.client.empty() ? "?" : a.holder.client,
                           a.refusal.text, a.refusal.label());
      case ClaimAnswer::Kind::refused:
        return fmt::format("refused: {} [{}]", a.refusal.text, a.refusal.label());
    }
    return "?";
  }

  AddressTable table_;
  std::deque<std::string> draws_;
  RegistryCore core_;
  TokenSet tokens_;
  std::map<std::string, std::vector<Fence>> fences_;
  std::map<std::string, Fence> tickets_;
};

struct Case {
  std::string what;
  std::size_t maxTunnels = 10, perAddress = 4;
  std::deque<std::string> draws;
  std::vector<Step> steps;
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario s(c.maxTunnels, c.perAddress, c.draws);
    for (const auto& step : c.steps) EXPECT_EQ(s.run(step.op), step.want) << step.op;
  }
}

TEST(RegistryCore, TakeoverWithoutTokens) {
  runCases({
      {"a live holder keeps its name; a silent one loses it to the newcomer",
       10,
       4,
       {},
       {{"claim x from 10.0.0.1", "granted x fence 1"},
        {"lookup x", "free"},  // not routed until its session started
        {"activate x", "active"},
        {"lookup x", "held by 10.0.0.1:1000 fence 1"},
        {"claim x from 10.0.0.2", "ping 10.0.0.1:1000 (fence 1)"},
        {"answered x", "held by 10.0.0.1:1000: subdomain \"x\" is in use [in_use]"},
        {"claim x from 10.0.0.2", "ping 10.0.0.1:1000 (fence 1)"},
        {"silent x", "granted x fence 3, silent holder replaced (fence 1)"},
        {"lookup x", "free"},
        {"release-old x", "kept"},  // the old holder's session ends: not its grant any more
        {"activate x", "active"},
        {"lookup x", "held by 10.0.0.2:1000 fence 3"},
        {"count 10.0.0.1", "1 names, 0 tunnels from 10.0.0.1"},
        {"count 10.0.0.2", "1 names, 1 tunnels from 10.0.0.2"}}},
      {"a name being granted, or whose holder is being pinged, is in use without another Ping",
       10,
       4,
       {},
       {{"claim x from 10.0.0.1", "granted x fence 1"},
        {"claim x from 10.0.0.2", "held by 10.0.0.1:1000: subdomain \"x\" is in use [in_use]"},
        {"activate x", "active"},
        {"claim x from 10.0.0.2", "ping 10.0.0.1:1000 (fence 1)"},
        {"claim x from 10.0.0.3", "held by 10.0.0.1:1000: subdomain \"x\" is in use [in_use]"},
        {"silent x", "granted x fence 2, silent holder replaced (fence 1)"},
        {"count 10.0.0.3", "1 names, 0 tunnels from 10.0.0.3"}}},
      {"the holder ends on its own while pinged: the newcomer gets the name, no takeover",
       10,
       4,
       {},
       {{"claim x from 10.0.0.1", "granted x fence 1"},
        {"activate x", "active"},
        {"claim x from 10.0.0.2", "ping 10.0.0.1:1000 (fence 1)"},
        {"release x", "released"},
        {"claim x from 10.0.0.3", "held by 10.0.0.2:1000: subdomain \"x\" is in use [in_use]"},
        {"silent x", "granted x fence 2"},
        {"count 10.0.0.1", "1 names, 0 tunnels from 10.0.0.1"},
        {"count 10.0.0.2", "1 names, 1 tunnels from 10.0.0.2"}}},
      {"a grant that never started is released by its own fence only",
       10,
       4,
       {},
       {{"claim x from 10.0.0.1", "granted x fence 1"},
        {"release x", "released"},
        {"claim x from 10.0.0.1", "granted x fence 2"},
        {"release-old x", "kept"},
        {"activate x", "active"},
        {"release x", "released"},
        {"activate x", "not active"},
        {"count 10.0.0.1", "0 names, 0 tunnels from 10.0.0.1"}}},
  });
}

TEST(RegistryCore, TokensRule) {
  runCases({
      {"the holder's token takes over at once; another token, or none, is refused",
       10,
       4,
       {},
       {{"claim a from 10.0.0.1 token tok-a", "granted a fence 1"},
        {"activate a", "active"},
        {"claim a from 10.0.0.2 token tok-b",
         "held by 10.0.0.1:1000: subdomain \"a\" is in use [in_use]"},
        {"claim a from 10.0.0.2 token tok-a", "granted a fence 2, same token replaced (fence 1)"},
        {"claim a from 10.0.0.3 token tok-a",
         "held by 10.0.0.2:1000: subdomain \"a\" is in use [in_use]"},
        {"count 10.0.0.1", "1 names, 0 tunnels from 10.0.0.1"}}},
      {"a token's names: its patterns, its plain first pattern when none is asked, a draw for a "
       "prefix",
       10,
       4,
       {"x1"},
       {{"claim b from 10.0.0.1 token tok-a",
         "refused: subdomain \"b\" is not allowed for this token [not_allowed]"},
        {"claim a-1 from 10.0.0.1 token tok-a", "granted a-1 fence 1"},
        {"claim - from 10.0.0.1 token tok-b", "granted b fence 2"},
        {"claim - from 10.0.0.1 token tok-c", "granted drawn-for-token-x1 fence 3"},
        {"count 10.0.0.1", "3 names, 3 tunnels from 10.0.0.1"}}},
      {"reload: a removed token and a pattern taken away revoke; names still allowed stay",
       10,
       4,
       {},
       {{"claim a from 10.0.0.1 token tok-a", "granted a fence 1"},
        {"activate a", "active"},
        {"claim b from 10.0.0.1 token tok-b", "granted b fence 2"},
        {"activate b", "active"},
        {"claim c-1 from 10.0.0.1 token tok-c",
         "granted c-1 fence 3"},  // being granted: not revoked
        {"reload tok-a_a_a-*|tok-b_a", "b (its token no longer allows the name, fence 2)"},
        {"lookup b", "free"},
        {"lookup a", "held by 10.0.0.1:1000 fence 1"},
        {"reload tok-b_b", "a (its token was removed, fence 1)"},
        {"count 10.0.0.1", "1 names, 1 tunnels from 10.0.0.1"}}},
  });
}

TEST(RegistryCore, NamesAndCounts) {
  runCases({
      {"names are checked, lower-cased and reserved ones refused",
       10,
       4,
       {},
       {{"claim Demo from 10.0.0.1", "granted demo fence 1"},
        {"claim www from 10.0.0.1", "refused: invalid subdomain \"www\": is reserved [invalid]"},
        {"claim -x from 10.0.0.1",
         "refused: invalid subdomain \"-x\": must not start or end with '-' [invalid]"},
        {"count 10.0.0.1", "1 names, 1 tunnels from 10.0.0.1"}}},
      {"no name asked: drawn until a free valid one comes",
       10,
       4,
       {"demo", "www", "free1"},
       {{"claim demo from 10.0.0.1", "granted demo fence 1"},
        {"claim - from 10.0.0.1", "granted free1 fence 2"}}},
      {"no free name after 16 draws",
       10,
       4,
       std::deque<std::string>(16, "demo"),
       {{"claim demo from 10.0.0.1", "granted demo fence 1"},
        {"claim - from 10.0.0.1", "refused: no free name found [no_free_name]"},
        {"count 10.0.0.1", "1 names, 1 tunnels from 10.0.0.1"}}},
      {"at most maxTunnels names held or being granted",
       2,
       4,
       {},
       {{"claim a from 10.0.0.1", "granted a fence 1"},
        {"claim b from 10.0.0.2", "granted b fence 2"},
        {"claim c from 10.0.0.3", "refused: too many tunnels [too_many]"},
        {"release a", "released"},
        {"claim c from 10.0.0.3", "granted c fence 3"}}},
      {"tunnels per address: a refusal gives its slot back; another address has its own",
       10,
       1,
       {},
       {{"claim a from 10.0.0.1", "granted a fence 1"},
        {"claim b from 10.0.0.1",
         "refused: too many tunnels from your address [too_many_from_address]"},
        {"claim c from 10.0.0.2", "granted c fence 2"},
        {"release a", "released"},
        {"claim www from 10.0.0.1", "refused: invalid subdomain \"www\": is reserved [invalid]"},
        {"claim b from 10.0.0.1", "granted b fence 3"}}},
  });
}

// A tunnel counts against its client's address only when the claim adds
// one: a takeover moves the holder's slot to the newcomer, so a client back
// at its address's limit gets its name again.
TEST(RegistryCore, ATakeoverMovesTheHoldersSlot) {
  runCases({
      {"the same address at its limit, its holder silent",
       10,
       1,
       {},
       {{"claim x from 10.0.0.1", "granted x fence 1"},
        {"activate x", "active"},
        {"claim x from 10.0.0.1", "ping 10.0.0.1:1000 (fence 1)"},
        {"silent x", "granted x fence 2, silent holder replaced (fence 1)"},
        {"count 10.0.0.1", "1 names, 1 tunnels from 10.0.0.1"},
        {"claim y from 10.0.0.1",
         "refused: too many tunnels from your address [too_many_from_address]"},
        {"release-old x", "kept"},
        {"activate x", "active"},
        {"release x", "released"},
        {"count 10.0.0.1", "0 names, 0 tunnels from 10.0.0.1"}}},
      {"the same address at its limit, its holder alive: refused in use, the count unchanged",
       10,
       1,
       {},
       {{"claim x from 10.0.0.1", "granted x fence 1"},
        {"activate x", "active"},
        {"claim x from 10.0.0.1", "ping 10.0.0.1:1000 (fence 1)"},
        {"answered x", "held by 10.0.0.1:1000: subdomain \"x\" is in use [in_use]"},
        {"count 10.0.0.1", "1 names, 1 tunnels from 10.0.0.1"}}},
      {"the same token from the same address at its limit: at once",
       10,
       1,
       {},
       {{"claim a from 10.0.0.1 token tok-a", "granted a fence 1"},
        {"activate a", "active"},
        {"claim a from 10.0.0.1 token tok-a", "granted a fence 2, same token replaced (fence 1)"},
        {"count 10.0.0.1", "1 names, 1 tunnels from 10.0.0.1"}}},
      {"the holder ends while pinged: the newcomer keeps the one slot",
       10,
       1,
       {},
       {{"claim x from 10.0.0.1", "granted x fence 1"},
        {"activate x", "active"},
        {"claim x from 10.0.0.1", "ping 10.0.0.1:1000 (fence 1)"},
        {"release x", "released"},  // the holder's session ends on its own
        {"release x", "kept"},
        {"silent x", "granted x fence 2"},
        {"count 10.0.0.1", "1 names, 1 tunnels from 10.0.0.1"}}},
      {"another address at its limit cannot take a name over; the holder is not even pinged",
       10,
       1,
       {},
       {{"claim x from 10.0.0.1", "granted x fence 1"},
        {"activate x", "active"},
        {"claim y from 10.0.0.2", "granted y fence 2"},
        {"claim x from 10.0.0.2",
         "refused: too many tunnels from your address [too_many_from_address]"},
        {"claim a from 10.0.0.1 token tok-a",
         "refused: too many tunnels from your address [too_many_from_address]"},
        {"lookup x", "held by 10.0.0.1:1000 fence 1"},
        {"count 10.0.0.2", "2 names, 1 tunnels from 10.0.0.2"}}},
      {"another address with room takes over, and the holder's address gets its slot back",
       10,
       1,
       {},
       {{"claim x from 10.0.0.1", "granted x fence 1"},
        {"activate x", "active"},
        {"claim x from 10.0.0.2", "ping 10.0.0.1:1000 (fence 1)"},
        {"silent x", "granted x fence 2, silent holder replaced (fence 1)"},
        {"count 10.0.0.1", "1 names, 0 tunnels from 10.0.0.1"},
        {"count 10.0.0.2", "1 names, 1 tunnels from 10.0.0.2"}}},
      {"the name is looked at before the address: a bad name says so",
       10,
       1,
       {},
       {{"claim x from 10.0.0.1", "granted x fence 1"},
        {"claim www from 10.0.0.1", "refused: invalid subdomain \"www\": is reserved [invalid]"}}},
  });
}

}  // namespace
}  // namespace quorvane::relay
