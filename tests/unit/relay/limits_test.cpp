#include "relay/limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::relay {
namespace {

using Clock = AddressTable::Clock;
using Verdict = AddressTable::Verdict;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

ClientAddress ip(std::string_view text) { return *ClientAddress::parse(text); }
ClientAddress v4(std::uint32_t i) { return ClientAddress(asio::ip::address_v4(0x0a000000 + i)); }

TEST(ClientAddress, OneSpellingOfEachForm) {
  struct Case {
    ClientAddress addr;
    std::string text, withPort, keyText;
  };
  const auto v6 = asio::ip::make_address("2001:db8:1:2:3:4:5:6");
  const auto mapped = asio::ip::make_address("::ffff:203.0.113.7");
  const Case cases[] = {
      {ClientAddress(asio::ip::make_address("203.0.113.7"), 5050), "203.0.113.7",
       "203.0.113.7:5050", "203.0.113.7"},
      {ClientAddress(mapped, 5050), "203.0.113.7", "203.0.113.7:5050", "203.0.113.7"},
      {ClientAddress(v6, 443), "2001:db8:1:2:3:4:5:6", "[2001:db8:1:2:3:4:5:6]:443",
       "2001:db8:1:2::/64"},
      {ClientAddress(asio::ip::make_address("::1"), 1), "::1", "[::1]:1", "::/64"},
      {ip("[2001:db8::1]"), "2001:db8::1", "[2001:db8::1]:0", "2001:db8::/64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.addr.text(), c.text);
    EXPECT_EQ(c.addr.textWithPort(), c.withPort);
    EXPECT_EQ(c.addr.keyText(), c.keyText);
  }
  EXPECT_TRUE(ClientAddress(mapped).address().is_v4());
  for (const char* bad : {"", "[]", "1.2.3", "host", "1.2.3.4:80", "[::1]:80"}) {
    EXPECT_FALSE(ClientAddress::parse(bad)) << bad;
  }
}

TEST(ClientAddress, KeysAreTheIpv4AddressOrTheIpv6Slash64) {
  // The same key: one /64, or IPv4 and its mapped form.
  EXPECT_EQ(ip("2001:db8:0:1::1").key(), ip("2001:db8:0:1:ffff:ffff:ffff:ffff").key());
  EXPECT_EQ(ip("203.0.113.7").key(), ip("::ffff:203.0.113.7").key());
  // Other keys: the next /64, the neighbour address, an IPv6 address whose
  // first 64 bits hold an IPv4 address's value.
  EXPECT_NE(ip("2001:db8:0:1::1").key(), ip("2001:db8:0:2::1").key());
  EXPECT_NE(ip("203.0.113.7").key(), ip("203.0.113.8").key());
  EXPECT_NE(ip("0.0.0.1").key(), ip("0:0:0:1::").key());
}

TEST(AddressTable, RateBucketRefusesPastTheBurstAndRefills) {
  AddressTable table({.connections = 1000, .rate = 5, .tunnels = 1, .entries = 100});
  const ClientAddress a = ip("10.0.0.1");
  auto admit = [&](const ClientAddress& who, Clock::time_point now) {
    // Connections are closed as they come, so only the rate can refuse.
    auto got = table.admitConnection(who, now);
    EXPECT_EQ(got.slot.held(), got.verdict == Verdict::ok || got.verdict == Verdict::overRate);
    got.slot.release(now);
    return got.verdict;
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(admit(a, t0), Verdict::ok) << i;
  EXPECT_EQ(admit(a, t0), Verdict::overRate);
  // Another address has a bucket of its own.
  EXPECT_EQ(admit(ip("10.0.0.2"), t0), Verdict::ok);
  // 200 ms at 5/s gives back one token, not two.
  EXPECT_EQ(admit(a, t0 + milliseconds(200)), Verdict::ok);
  EXPECT_EQ(admit(a, t0 + milliseconds(200)), Verdict::overRate);
  // A second later the whole burst is back, and no more than that.
  int ok = 0;
  for (int i = 0; i < 10; ++i) ok += admit(a, t0 + milliseconds(1300)) == Verdict::ok;
  EXPECT_EQ(ok, 5);
}

TEST(AddressTable, OpenConnectionsThenDroppedAtTwiceTheLimit) {
  AddressTable table({.connections = 3, .rate = 1000, .tunnels = 1, .entries = 100});
  // Two addresses of one /64 share the count.
  const ClientAddress a = ip("2001:db8:0:1::1"), b = ip("2001:db8:0:1::2");
  std::vector<AddressSlot> held;
  for (int i = 0; i < 3; ++i) {
    auto got = table.admitConnection(i % 2 ? a : b, t0);
    EXPECT_EQ(got.verdict, Verdict::ok);
    held.push_back(std::move(got.slot));
  }
  // Refusals count as open while they are answered...
  for (int i = 0; i < 3; ++i) {
    auto got = table.admitConnection(a, t0);
    EXPECT_EQ(got.verdict, Verdict::overOpen);
    held.push_back(std::move(got.slot));
  }
  // ...and past twice the limit connections are closed without a word.
  auto dropped = table.admitConnection(b, t0);
  EXPECT_EQ(dropped.verdict, Verdict::drop);
  EXPECT_FALSE(dropped.slot.held());
  // The next /64 is another client.
  EXPECT_EQ(table.admitConnection(ip("2001:db8:0:2::1"), t0).verdict, Verdict::ok);
  held.pop_back();
  EXPECT_EQ(table.admitConnection(a, t0).verdict, Verdict::overOpen);
  held.resize(2);
  EXPECT_EQ(table.admitConnection(a, t0).verdict, Verdict::ok);
}

TEST(AddressTable, HandshakesInProgressAreBounded) {
  AddressTable table(
      {.connections = 100, .rate = 100, .tunnels = 1, .entries = 100, .handshakes = 2});
  auto first = table.admitHandshake(ip("10.0.0.1"), t0);
  auto second = table.admitHandshake(ip("::ffff:10.0.0.1"), t0);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(table.admitHandshake(ip("10.0.0.1"), t0));
  EXPECT_TRUE(table.admitHandshake(ip("10.0.0.2"), t0));
  first->release(t0);
  EXPECT_TRUE(table.admitHandshake(ip("10.0.0.1"), t0));
}

TEST(AddressTable, TunnelsPerAddressAndTakeovers) {
  AddressTable table({.connections = 10, .rate = 10, .tunnels = 1, .entries = 100});
  const ClientAddress a = ip("10.0.0.1"), b = ip("10.0.0.2");
  auto holder = table.admitTunnel(a, t0);
  ASSERT_TRUE(holder);
  EXPECT_FALSE(table.admitTunnel(a, t0));

  // A client at its limit that comes back for its name gets the holder's
  // count, as it is: the address still holds one tunnel.
  auto newcomer = table.admitTunnel(a, t0, &*holder);
  ASSERT_TRUE(newcomer);
  EXPECT_FALSE(holder->held());
  holder->release(t0);  // (the old session ends later: nothing to give back)
  EXPECT_FALSE(table.admitTunnel(a, t0));

  // From another address the newcomer is admitted as any other, and the
  // holder's count goes once it is.
  auto bTunnel = table.admitTunnel(b, t0);
  ASSERT_TRUE(bTunnel);
  EXPECT_FALSE(table.admitTunnel(b, t0, &*newcomer));  // b is at its limit
  EXPECT_TRUE(newcomer->held());                       // refused: untouched
  bTunnel->release(t0);
  auto moved = table.admitTunnel(b, t0, &*newcomer);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(newcomer->held());
  EXPECT_TRUE(table.admitTunnel(a, t0));  // a's count was given back
  // A slot of another kind is no tunnel to replace.
  auto conn = table.admitConnection(b, t0);
  EXPECT_FALSE(table.admitTunnel(b, t0, &conn.slot));
  EXPECT_TRUE(conn.slot.held());
}

// An entry is kept while its address has something open, its bucket
// refills, or a limit line counted it in the minute; then it goes.
TEST(AddressTable, EntriesGoOnceDone) {
  AddressTable table({.connections = 10, .rate = 10, .tunnels = 2, .entries = 100});
  // Done at once: a connection that lasted longer than its token takes to
  // come back.
  auto c = table.admitConnection(ip("10.0.0.1"), t0);
  c.slot.release(t0 + milliseconds(150));
  EXPECT_EQ(table.size(), 0U);
  // A short one waits for its bucket, and goes with a later call.
  c = table.admitConnection(ip("10.0.0.1"), t0);
  c.slot.release(t0 + milliseconds(10));
  EXPECT_EQ(table.size(), 1U);
  table.admitConnection(ip("10.0.0.2"), t0 + milliseconds(150)).slot.release(t0 + seconds(1));
  EXPECT_EQ(table.size(), 0U);
  // A limit line's mark keeps the entry for the minute.
  AddressTable marked({.connections = 1, .rate = 10, .tunnels = 2, .entries = 100});
  auto open = marked.admitConnection(ip("10.0.0.3"), t0);
  auto over = marked.admitConnection(ip("10.0.0.3"), t0);
  ASSERT_EQ(over.verdict, Verdict::overOpen);
  EXPECT_TRUE(marked.limitHit(ip("10.0.0.3"), LimitCause::connections, t0));
  over.slot.release(t0);
  open.slot.release(t0 + seconds(5));
  EXPECT_EQ(marked.size(), 1U);
  EXPECT_FALSE(marked.limitHit(ip("10.0.0.3"), LimitCause::connections, t0 + seconds(30)));
  marked.admitConnection(ip("10.9.9.9"), t0 + seconds(58)).slot.release(t0 + seconds(59));
  EXPECT_EQ(marked.size(), 1U);
  marked.admitConnection(ip("10.9.9.9"), t0 + seconds(61)).slot.release(t0 + seconds(62));
  EXPECT_EQ(marked.size(), 0U);
}

// Full: a newcomer takes the place of the entry that matters least.
TEST(AddressTable, FullTableEvictsWhatMattersLeast) {
  AddressTable table({.connections = 1, .rate = 10, .tunnels = 2, .entries = 4});
  auto busy = table.admitConnection(ip("10.0.0.1"), t0);  // open: never evicted
  // Marked: its bucket is full again, a limit line counted it.
  auto markedOpen = table.admitConnection(ip("10.0.0.2"), t0);
  auto markedOver = table.admitConnection(ip("10.0.0.2"), t0);
  table.limitHit(ip("10.0.0.2"), LimitCause::connections, t0);
  markedOver.slot.release(t0);
  markedOpen.slot.release(t0 + seconds(1));
  // Cooling: two short connections whose buckets refill.
  table.admitConnection(ip("10.0.0.3"), t0 + seconds(2)).slot.release(t0 + seconds(2));
  table.admitConnection(ip("10.0.0.4"), t0 + seconds(2)).slot.release(t0 + seconds(2));
  ASSERT_EQ(table.size(), 4U);

  // The marked entry goes first: 10.0.0.2 then gets a line again, as new.
  auto n1 = table.admitConnection(ip("10.1.0.1"), t0 + seconds(2));
  EXPECT_EQ(n1.verdict, Verdict::ok);
  EXPECT_EQ(table.size(), 4U);
  // Then the cooling ones, oldest first; the open one stays.
  auto n2 = table.admitConnection(ip("10.1.0.2"), t0 + seconds(2));
  auto n3 = table.admitConnection(ip("10.1.0.3"), t0 + seconds(2));
  EXPECT_EQ(n2.verdict, Verdict::ok);
  EXPECT_EQ(n3.verdict, Verdict::ok);
  // Now every entry has something open: a newcomer is turned away, a known
  // address is not.
  auto refused = table.admitConnection(ip("10.1.0.4"), t0 + seconds(2));
  EXPECT_EQ(refused.verdict, Verdict::full);
  EXPECT_FALSE(refused.slot.held());
  EXPECT_EQ(table.admitConnection(ip("10.0.0.1"), t0 + seconds(2)).verdict, Verdict::overOpen);
  EXPECT_FALSE(table.admitTunnel(ip("10.1.0.4"), t0 + seconds(2)));
  EXPECT_FALSE(table.admitHandshake(ip("10.1.0.4"), t0 + seconds(2)));
  // One closes: room again.
  n3.slot.release(t0 + seconds(2));
  EXPECT_EQ(table.admitConnection(ip("10.1.0.4"), t0 + seconds(2)).verdict, Verdict::ok);
}

// Upkeep examines a few entries a call, never the table: shown by the
// entries examined, with a full table of entries that have nothing open
// (each newcomer evicts one) and with one where every entry is busy.
TEST(AddressTable, UpkeepIsAFewEntriesPerCall) {
  constexpr std::uint32_t capacity = 20000;
  const std::uint64_t perCall = AddressTable::upkeepPerCall + 2;
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "idle");
    AddressTable table({.connections = 10, .rate = 10, .tunnels = 2, .entries = capacity});
    std::vector<AddressSlot> held;
    auto now = t0;
    for (std::uint32_t i = 0; i < capacity; ++i) {
      auto got = table.admitConnection(v4(i), now);
      if (busy) {
        held.push_back(std::move(got.slot));
      } else {
        got.slot.release(now);  // (not at the clock's real time)
      }
    }
    ASSERT_EQ(table.size(), capacity);
    std::uint64_t worst = 0;
    std::uint32_t admitted = 0;
    for (std::uint32_t i = 0; i < 3 * capacity; ++i) {
      now += std::chrono::microseconds(10);
      const std::uint64_t before = table.examined();
      auto got = table.admitConnection(v4(capacity + i), now);
      admitted += got.verdict == Verdict::ok;
      got.slot.release(now);
      worst = std::max(worst, table.examined() - before);
      ASSERT_LE(table.size(), capacity);
    }
    EXPECT_LE(worst, 2 * perCall);  // the admit and the release
    EXPECT_EQ(admitted, busy ? 0U : 3 * capacity);
    // A known address among them is served as ever.
    EXPECT_NE(table.admitConnection(v4(7), now).verdict, Verdict::full);
  }
  // Once the flood is over, later calls empty the table a few at a time.
  AddressTable table({.connections = 10, .rate = 10, .tunnels = 2, .entries = 1000});
  for (std::uint32_t i = 0; i < 1000; ++i) table.admitConnection(v4(i), t0).slot.release(t0);
  ASSERT_EQ(table.size(), 1000U);
  table.admitConnection(v4(5000), t0 + seconds(2)).slot.release(t0 + seconds(2));
  EXPECT_GE(table.size(), 1000U - 2 * AddressTable::upkeepPerCall);
  for (int i = 0; i < 1000 && table.size() > 0; ++i) {
    table.admitConnection(v4(5000), t0 + seconds(3)).slot.release(t0 + seconds(4));
  }
  EXPECT_EQ(table.size(), 0U);
}

TEST(LimitLog, NamesTheFirstAddressesThenSumsUpTheMinute) {
  LimitLog log;
  std::vector<LimitLog::Mark> marks(20, 0);
  auto hit = [&](LimitCause cause, std::uint32_t i, Clock::time_point now) {
    return log.hit(cause, v4(i).key(), marks[i], now);
  };
  EXPECT_FALSE(log.nextDue());
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_TRUE(hit(LimitCause::rate, i, t0 + seconds(i))) << i;
  EXPECT_FALSE(log.nextDue());  // all named so far
  // The same address again: counted once, named once.
  EXPECT_FALSE(hit(LimitCause::rate, 0, t0 + seconds(6)));
  for (std::uint32_t i = 5; i < 12; ++i) EXPECT_FALSE(hit(LimitCause::rate, i, t0 + seconds(10)));
  EXPECT_FALSE(hit(LimitCause::rate, 11, t0 + seconds(11)));
  // A named address whose mark was lost is still known.
  LimitLog::Mark lost = 0;
  EXPECT_FALSE(log.hit(LimitCause::rate, v4(2).key(), lost, t0 + seconds(12)));
  // Causes are counted apart.
  EXPECT_TRUE(hit(LimitCause::tunnels, 19, t0 + seconds(30)));
  EXPECT_TRUE(log.current(LimitCause::rate, marks[7], t0 + seconds(59)));
  EXPECT_FALSE(log.current(LimitCause::tunnels, marks[7], t0 + seconds(59)));

  ASSERT_EQ(log.nextDue(), t0 + seconds(60));
  EXPECT_TRUE(log.due(t0 + seconds(59)).empty());
  EXPECT_EQ(log.due(t0 + seconds(60)), (std::vector<LimitLog::Summary>{{LimitCause::rate, 7}}));
  EXPECT_TRUE(log.due(t0 + seconds(61)).empty());
  EXPECT_FALSE(log.current(LimitCause::rate, marks[7], t0 + seconds(61)));
  // A new minute names addresses again.
  EXPECT_TRUE(hit(LimitCause::rate, 11, t0 + seconds(70)));

  // A minute that ended before due() was asked is summed up all the same.
  for (std::uint32_t i = 0; i < 10; ++i) hit(LimitCause::connections, i, t0 + seconds(100));
  EXPECT_TRUE(hit(LimitCause::connections, 0, t0 + seconds(200)));
  EXPECT_EQ(log.nextDue(), Clock::time_point{});
  auto due = log.due(t0 + seconds(200));
  EXPECT_EQ(due, (std::vector<LimitLog::Summary>{{LimitCause::connections, 5}}));

  // A full table names no address: one line, then every hit counted.
  LimitLog::Mark none = 0;
  EXPECT_TRUE(log.hit(LimitCause::addresses, v4(1).key(), none, t0));
  EXPECT_FALSE(log.hit(LimitCause::addresses, v4(1).key(), none, t0));
  EXPECT_FALSE(log.hit(LimitCause::addresses, v4(2).key(), none, t0));
  EXPECT_EQ(log.due(t0 + seconds(60)),
            (std::vector<LimitLog::Summary>{{LimitCause::addresses, 2}}));
}

// -conn-rate 1 and two connections from each of 2,000 addresses: five
// lines naming an address and one summary, not 2,000 lines.
TEST(AddressTable, LimitLinesAreBoundedForTheWholeTable) {
  AddressTable table({.connections = 128, .rate = 1, .tunnels = 16, .entries = 65536});
  std::vector<std::string> lines;
  auto now = t0;
  for (std::uint32_t i = 0; i < 2000; ++i) {
    now += milliseconds(1);
    auto first = table.admitConnection(v4(i), now);
    auto second = table.admitConnection(v4(i), now);
    ASSERT_EQ(second.verdict, Verdict::overRate);
    if (auto line = table.limitHit(v4(i), LimitCause::rate, now)) lines.push_back(*line);
    second.slot.release(now);
    first.slot.release(now);
  }
  ASSERT_EQ(lines.size(), 5U);
  EXPECT_EQ(lines[0],
            "[WARN] limit: new connections per second from 10.0.0.0 (limit 1); further ones this "
            "minute not logged");
  EXPECT_TRUE(table.limitSummaries(t0 + seconds(59)).empty());
  ASSERT_EQ(table.nextLimitSummary(), t0 + milliseconds(1) + seconds(60));
  EXPECT_EQ(table.limitSummaries(t0 + seconds(61)),
            (std::vector<std::string>{"[WARN] limit: new connections per second (limit 1) hit by "
                                      "1995 more address(es) in the last minute"}));

  // Lines name the /64 an IPv6 client is counted by; a full table names none.
  AddressTable v6({.connections = 1, .rate = 10, .tunnels = 16, .entries = 1});
  auto open = v6.admitConnection(ip("2001:db8:0:1::5"), t0);
  auto over = v6.admitConnection(ip("2001:db8:0:1::6"), t0);
  EXPECT_EQ(v6.limitHit(ip("2001:db8:0:1::6"), LimitCause::connections, t0),
            "[WARN] limit: open connections from 2001:db8:0:1::/64 (limit 1); further ones this "
            "minute not logged");
  EXPECT_EQ(v6.admitConnection(ip("10.0.0.1"), t0).verdict, Verdict::full);
  EXPECT_EQ(v6.limitHit(ip("10.0.0.1"), LimitCause::addresses, t0),
            "[WARN] limit: client addresses tracked (limit 1); new addresses are dropped; further "
            "ones this minute "
            "not logged");
  v6.limitHit(ip("10.0.0.2"), LimitCause::addresses, t0);
  EXPECT_EQ(v6.limitSummaries(t0 + seconds(60)),
            (std::vector<std::string>{
                "[WARN] limit: client addresses tracked (limit 1): 1 more connection(s) from "
                "new addresses dropped in the last minute"}));
}

}  // namespace
}  // namespace quorvane::relay
