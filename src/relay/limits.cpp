#include "relay/limits.hpp"

#include <algorithm>
#include <random>

namespace quorvane::relay {
namespace {

// The finaliser of splitmix64: every bit of the result depends on every bit
// of x.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

std::uint64_t randomSeed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

// Keyed by a seed drawn per table, so that clients cannot pick addresses
// (IPv6 /64s are plentiful) that all land in one bucket.
std::size_t AddressTable::KeyHash::operator()(const AddressKey& k) const {
  return static_cast<std::size_t>(mix(mix(k.bits ^ seed) ^ (k.v6 ? ~seed : seed)));
}

void AddressSlot::release(Clock::time_point now) {
  if (table_ == nullptr) return;
  std::exchange(table_, nullptr)->release(key_, kind_, now);
}

AddressTable::AddressTable(AddressLimits limits)
    : limits_(limits), entries_(0, KeyHash{randomSeed()}) {
  // Room for every entry from the start: the table never rehashes while
  // connections arrive.
  entries_.reserve(limits_.entries);
}

// At rate 50, 0.1 s adds 5 tokens, capped at 50. An earlier now adds nothing and leaves refilled
// alone, so no span of time is credited twice.
void AddressTable::refill(Entry& e, Clock::time_point now) const {
  const double burst = static_cast<double>(limits_.rate);
  if (now > e.refilled) {
    const double secs = std::chrono::duration<double>(now - e.refilled).count();
    e.tokens = std::min(burst, e.tokens + secs * burst);
  }
  e.refilled = std::max(e.refilled, now);
}

// (The bucket holds as many tokens as the rate gives in a second, so it is
// full again at most a second after the last connection took one.)
bool AddressTable::refilled(const Entry& e, Clock::time_point now) const {
  const double burst = static_cast<double>(limits_.rate);
  if (now <= e.refilled) return e.tokens >= burst;
  const double secs = std::chrono::duration<double>(now - e.refilled).count();
  return e.tokens + secs * burst >= burst;
}

bool AddressTable::marked(const Entry& e, Clock::time_point now) const {
  for (std::size_t i = 0; i < e.marks.size(); ++i) {
    if (log_.current(static_cast<LimitCause>(i), e.marks[i], now)) return true;
  }
  return false;
}

void AddressTable::link(Entry& e, Where w) {
  List& l = list(w);
  e.where = w;
  e.prev = l.tail;
  e.next = nullptr;
  (l.tail != nullptr ? l.tail->next : l.head) = &e;
  l.tail = &e;
}

void AddressTable::unlink(Entry& e) {
  if (e.where == Where::busy) return;
  List& l = list(e.where);
  (e.prev != nullptr ? e.prev->next : l.head) = e.next;
  (e.next != nullptr ? e.next->prev : l.tail) = e.prev;
  e.prev = e.next = nullptr;
  e.where = Where::busy;
}

void AddressTable::erase(Entry& e) {
  unlink(e);
  entries_.erase(e.key);
}

void AddressTable::busy(Entry& e) { unlink(e); }

void AddressTable::settle(Entry& e, Clock::time_point now) {
  unlink(e);
  if (!refilled(e, now)) {
    link(e, Where::cooling);
  } else if (marked(e, now)) {
    link(e, Where::marked);
  } else {
    erase(e);
  }
}

void AddressTable::upkeep(Clock::time_point now) {
  std::size_t budget = upkeepPerCall;
  // The oldest cooling entry refills first but for a second at most, so
  // stopping at one that has not keeps the others waiting no longer.
  while (budget > 0 && cooling_.head != nullptr) {
    Entry& e = *cooling_.head;
    --budget;
    ++examined_;
    if (!refilled(e, now)) break;
    settle(e, now);
  }
  // Likewise a mark lasts a minute at most.
  while (budget > 0 && marked_.head != nullptr) {
    Entry& e = *marked_.head;
    --budget;
    ++examined_;
    if (marked(e, now)) break;
    erase(e);
  }
}

AddressTable::Entry* AddressTable::findOrMake(const AddressKey& key, Clock::time_point now) {
  if (auto it = entries_.find(key); it != entries_.end()) return &it->second;
  if (entries_.size() >= limits_.entries) {
    // Room is made by the entry that matters least: one that is done but
    // not swept yet, else one kept only for its log mark, else one whose
    // bucket is refilling (its address starts again with a full one).
    Entry* victim = nullptr;
    if (cooling_.head != nullptr) {
      ++examined_;
      if (refilled(*cooling_.head, now) && !marked(*cooling_.head, now)) victim = cooling_.head;
    }
    if (victim == nullptr) victim = marked_.head != nullptr ? marked_.head : cooling_.head;
    if (victim == nullptr) return nullptr;
    ++examined_;
    erase(*victim);
  }
  Entry& e = entries_.try_emplace(key).first->second;
  e.key = key;
  e.tokens = static_cast<double>(limits_.rate);
  e.refilled = now;
  return &e;
}

AddressTable::Admission AddressTable::admitConnection(const ClientAddress& client,
                                                      Clock::time_point now) {
  upkeep(now);
  const AddressKey key = client.key();
  Entry* e = findOrMake(key, now);
  if (e == nullptr) return {Verdict::full, {}};
  if (e->open >= 2 * limits_.connections) {
    if (!hasOpen(*e)) settle(*e, now);
    return {Verdict::drop, {}};
  }
  busy(*e);
  ++e->open;
  AddressSlot slot(this, key, AddressSlot::Kind::connection);
  if (e->open > limits_.connections) return {Verdict::overOpen, std::move(slot)};
  refill(*e, now);
  if (e->tokens < 1) return {Verdict::overRate, std::move(slot)};
  e->tokens -= 1;
  return {Verdict::ok, std::move(slot)};
}

std::uint32_t& AddressTable::count(Entry& e, AddressSlot::Kind kind) {
  switch (kind) {
    case AddressSlot::Kind::connection:
      return e.open;
    case AddressSlot::Kind::tunnel:
      return e.tunnels;
    case AddressSlot::Kind::handshake:
      return e.handshakes;
  }
  return e.open;
}

std::optional<AddressSlot> AddressTable::admitUpTo(const AddressKey& key, AddressSlot::Kind kind,
                                                   std::size_t limit, Clock::time_point now) {
  Entry* e = findOrMake(key, now);
  if (e == nullptr) return std::nullopt;
  if (count(*e, kind) >= limit) {
    if (!hasOpen(*e)) settle(*e, now);
    return std::nullopt;
  }
  busy(*e);
  ++count(*e, kind);
  return AddressSlot(this, key, kind);
}

std::optional<AddressSlot> AddressTable::admitHandshake(const ClientAddress& client,
                                                        Clock::time_point now) {
  upkeep(now);
  return admitUpTo(client.key(), AddressSlot::Kind::handshake, limits_.handshakes, now);
}

std::optional<AddressSlot> AddressTable::admitTunnel(const ClientAddress& client,
                                                     Clock::time_point now,
                                                     AddressSlot* replacing) {
  upkeep(now);
  const AddressKey key = client.key();
  if (replacing != nullptr && replacing->table_ == this &&
      replacing->kind_ == AddressSlot::Kind::tunnel && replacing->key_ == key) {
    replacing->table_ = nullptr;
    return AddressSlot(this, key, AddressSlot::Kind::tunnel);
  }
  auto slot = admitUpTo(key, AddressSlot::Kind::tunnel, limits_.tunnels, now);
  if (slot && replacing != nullptr && replacing->table_ == this) {
    replacing->table_ = nullptr;
    giveBack(replacing->key_, replacing->kind_, now);
  } else if (slot && replacing != nullptr) {
    replacing->release(now);  // (another table's)
  }
  return slot;
}

void AddressTable::release(const AddressKey& key, AddressSlot::Kind kind, Clock::time_point now) {
  upkeep(now);
  giveBack(key, kind, now);
}

void AddressTable::giveBack(const AddressKey& key, AddressSlot::Kind kind, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (std::uint32_t& n = count(e, kind); n > 0) --n;
  if (!hasOpen(e)) settle(e, now);
}

namespace {

std::size_t limitOf(const AddressLimits& l, LimitCause cause) {
  switch (cause) {
    case LimitCause::connections:
      return l.connections;
    case LimitCause::rate:
      return l.rate;
    case LimitCause::tunnels:
      return l.tunnels;
    case LimitCause::handshakes:
      return l.handshakes;
    case LimitCause::addresses:
      return l.entries;
  }
  return 0;
}

}  // namespace

std::optional<std::string> AddressTable::limitHit(const ClientAddress& client, LimitCause cause,
                                                  Clock::time_point now) {
  upkeep(now);
  const AddressKey key = client.key();
  LimitLog::Mark scratch = 0;
  LimitLog::Mark* mark = &scratch;
  if (cause != LimitCause::addresses) {
    if (auto it = entries_.find(key); it != entries_.end())
      mark = &it->second.marks[static_cast<std::size_t>(cause)];
  }
  if (!log_.hit(cause, key, *mark, now)) return std::nullopt;
  return limitLine(cause, limitOf(limits_, cause), client.keyText());
}

std::vector<std::string> AddressTable::limitSummaries(Clock::time_point now) {
  std::vector<std::string> lines;
  for (const LimitLog::Summary& s : log_.due(now)) {
    lines.push_back(limitSummaryLine(s.cause, limitOf(limits_, s.cause), s.more));
  }
  return lines;
}

}  // namespace quorvane::relay
