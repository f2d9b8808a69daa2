#include "relay/registry_core.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/text.hpp"
#include "relay/names.hpp"

namespace quorvane::relay {

RegistryCore::RegistryCore(Rules rules, TunnelSlots slots, Draw draw)
    : rules_(std::move(rules)), slots_(slots), draw_(std::move(draw)) {
  if (!draw_) {
    draw_ = [](const Token* token) {
      return token != nullptr ? nameForToken(*token) : randomName();
    };
  }
}

RegistryCore::Claim RegistryCore::claimOf(const ClaimRequest& req, AddressSlot slot) {
  Claim c;
  c.fence = nextFence_++;
  c.shard = req.shard;
  if (req.token) c.token = req.token->digest;
  c.client = req.client;
  c.slot = std::move(slot);
  return c;
}

RegistryCore::Step RegistryCore::grant(const std::string& name, Claim c, Takeover how,
                                       Owner replaced) {
  Step s;
  s.answer.kind = ClaimAnswer::Kind::granted;
  s.answer.name = name;
  s.answer.fence = c.fence;
  s.answer.takeover = how;
  s.answer.holder = std::move(replaced);
  entries_.insert_or_assign(name, Entry{false, std::move(c), std::nullopt});
  return s;
}

RegistryCore::Step RegistryCore::refuse(Refusal refusal) {
  Step s;
  s.answer.kind = ClaimAnswer::Kind::refused;
  s.answer.refusal = std::move(refusal);
  return s;
}

RegistryCore::Step RegistryCore::inUse(const std::string& name, const Entry* holder) {
  Step s;
  s.answer.kind = ClaimAnswer::Kind::heldBy;
  s.answer.name = name;
  if (holder != nullptr) s.answer.holder = ownerOf(*holder);
  s.answer.refusal = Refusal::of(RefusalReason::inUse, name);
  return s;
}

RegistryCore::Step RegistryCore::tooManyFromAddress() {
  return refuse(Refusal::of(RefusalReason::tooManyFromAddress));
}

RegistryCore::Step RegistryCore::claim(const ClaimRequest& req, Clock::time_point now) {
  const Token* token = req.token ? &*req.token : nullptr;
  const bool full = entries_.size() >= rules_.maxTunnels;
  std::string wanted = req.asked;
  // A token whose first pattern is a plain name: asking for no name is
  // asking for that one.
  if (wanted.empty() && token != nullptr && !token->patterns.front().ends_with('*')) {
    wanted = token->patterns.front();
  }
  if (wanted.empty()) {
    if (full) return refuse(Refusal::of(RefusalReason::tooMany));
    // 36^8 names: a clash is rare, and a few draws settle it.
    for (int i = 0; i < 16; ++i) {
      std::string name = draw_(token);
      if (entries_.contains(name) || !checkName(name, rules_.reserved)) continue;
      auto slot = slots_.take(req.client, now);
      if (!slot) return tooManyFromAddress();
      return grant(name, claimOf(req, std::move(*slot)));
    }
    return refuse(Refusal::of(RefusalReason::noFreeName));
  }
  auto checked = checkName(wanted, rules_.reserved);
  if (!checked) return refuse(Refusal::of(RefusalReason::invalidName, checked.error().text()));
  std::string name = std::move(*checked);
  if (token != nullptr && !nameAllowed(*token, name)) {
    return refuse(Refusal::of(RefusalReason::notAllowed, name));
  }
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    if (full) return refuse(Refusal::of(RefusalReason::tooMany));
    auto slot = slots_.take(req.client, now);
    if (!slot) return tooManyFromAddress();
    return grant(name, claimOf(req, std::move(*slot)));
  }
  Entry& e = it->second;
  if (!e.held || e.waiting) return inUse(name, &e);
  if (token != nullptr) {
    // With tokens, a name changes hands only between clients of the same
    // token, and then at once.
    if (!e.owner.token || !sameDigest(*e.owner.token, token->digest)) return inUse(name, &e);
    // The holder's slot goes to the newcomer.
    auto slot = slots_.move(e.owner.slot, req.client, now);
    if (!slot) return tooManyFromAddress();
    Owner replaced = ownerOf(e);
    return grant(name, claimOf(req, std::move(*slot)), Takeover::sameToken, std::move(replaced));
  }
  // A client that lost its connection comes back for its name while the
  // relay may not have noticed the loss yet: the holder must prove it is
  // alive by answering a Ping in time, or it loses the name.
  // The newcomer takes the holder's slot if it wins; from another address
  // it needs one of its own, reserved now.
  AddressSlot reserved;
  if (req.client.key() != e.owner.client.key()) {
    auto slot = slots_.take(req.client, now);
    if (!slot) return tooManyFromAddress();
    reserved = std::move(*slot);
  }
  e.waiting = claimOf(req, std::move(reserved));
  Step s;
  s.pingHolder = true;
  s.answer.name = name;
  s.answer.fence = e.waiting->fence;
  s.answer.holder = ownerOf(e);
  return s;
}

RegistryCore::Step RegistryCore::probed(const std::string& name, Fence ticket, bool answered,
                                        Clock::time_point now) {
  (void)now;
  auto it = entries_.find(name);
  if (it == entries_.end()) return inUse(name, nullptr);
  Entry& e = it->second;
  if (!e.held && e.owner.fence == ticket) {
    // The holder left while it was pinged; its name went to this claim.
    if (answered) {
      entries_.erase(it);  // (its slot given back)
      return inUse(name, nullptr);
    }
    Claim c = std::move(e.owner);
    return grant(name, std::move(c));
  }
  if (!e.waiting || e.waiting->fence != ticket) return inUse(name, &e);
  Claim c = std::move(*e.waiting);
  e.waiting.reset();
  if (answered) return inUse(name, &e);  // (c's slot, if any, given back)
  Owner replaced = ownerOf(e);
  // From the holder's address the newcomer takes the holder's slot; with
  // one of its own, the holder's is given back as its entry goes.
  if (!c.slot.held()) c.slot = std::move(e.owner.slot);
  return grant(name, std::move(c), Takeover::silentHolder, std::move(replaced));
}

void RegistryCore::vacate(std::unordered_map<std::string, Entry>::iterator it) {
  Entry& e = it->second;
  if (!e.waiting) {
    entries_.erase(it);  // (its slot given back)
    return;
  }
  Claim c = std::move(*e.waiting);
  e.waiting.reset();
  if (!c.slot.held()) c.slot = std::move(e.owner.slot);
  e = Entry{false, std::move(c), std::nullopt};
}

bool RegistryCore::activate(const std::string& name, Fence fence) {
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.owner.fence != fence || it->second.held) return false;
  it->second.held = true;
  return true;
}

bool RegistryCore::refence(const std::string& name, Fence ticket, Fence fence) {
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.owner.fence != ticket || it->second.held) return false;
  it->second.owner.fence = fence;
  return true;
}

std::vector<std::pair<std::string, Owner>> RegistryCore::clear() {
  std::vector<std::pair<std::string, Owner>> out;
  for (auto& [name, e] : entries_) {
    out.emplace_back(name, ownerOf(e));
  }
  // (Each claim's tunnel slot gives itself back as its entry goes.)
  entries_.clear();
  return out;
}

bool RegistryCore::release(const std::string& name, Fence fence) {
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.owner.fence != fence) return false;
  vacate(it);
  return true;
}

std::optional<Owner> RegistryCore::lookup(const std::string& name) const {
  auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.held) return std::nullopt;
  return ownerOf(it->second);
}

std::vector<RegistryCore::Revoked> RegistryCore::revoke(const TokenSet& tokens) {
  std::vector<Revoked> out;
  for (const auto& [name, e] : entries_) {
    if (!e.held || !e.owner.token) continue;
    const Token* now = tokens.find(*e.owner.token);
    if (now != nullptr && nameAllowed(*now, name)) continue;
    out.push_back(
        Revoked{name, ownerOf(e),
                now != nullptr ? "its token no longer allows the name" : "its token was removed",
                tokenFingerprint(*e.owner.token)});
  }
  for (const auto& r : out) vacate(entries_.find(r.name));
  return out;
}

}  // namespace quorvane::relay
