#include "relay/limits.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::relay {
namespace {

using Clock = AddressTable::Clock;
using Verdict = AddressTable::Verdict;
using std::chrono::milliseconds;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

TEST(AddressTable, RateBucketRefusesPastTheBurstAndRefills) {
  AddressTable table({.connections = 1000, .rate = 5, .tunnels = 1, .entries = 100});
  // Five at once, then the sixth is over the rate; connections are closed as
  // they come, so only the rate can refuse.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(table.admitConnection("10.0.0.1", t0), Verdict::ok) << i;
    table.connectionClosed("10.0.0.1");
  }
  EXPECT_EQ(table.admitConnection("10.0.0.1", t0), Verdict::overRate);
  table.connectionClosed("10.0.0.1");
  // Another address has a bucket of its own.
  EXPECT_EQ(table.admitConnection("10.0.0.2", t0), Verdict::ok);
  table.connectionClosed("10.0.0.2");
  // 200 ms at 5/s gives back one token, not two.
  EXPECT_EQ(table.admitConnection("10.0.0.1", t0 + milliseconds(200)), Verdict::ok);
  table.connectionClosed("10.0.0.1");
  EXPECT_EQ(table.admitConnection("10.0.0.1", t0 + milliseconds(200)), Verdict::overRate);
  table.connectionClosed("10.0.0.1");
  // A second later the whole burst is back, and no more than that.
  int ok = 0;
  for (int i = 0; i < 10; ++i) {
    if (table.admitConnection("10.0.0.1", t0 + milliseconds(1300)) == Verdict::ok) ++ok;
    table.connectionClosed("10.0.0.1");
  }
  EXPECT_EQ(ok, 5);
}

TEST(AddressTable, OpenConnectionsThenDroppedAtTwiceTheLimit) {
  AddressTable table({.connections = 3, .rate = 1000, .tunnels = 1, .entries = 100});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(table.admitConnection("a", t0), Verdict::ok);
  // Refusals count as open while they are answered...
  for (int i = 0; i < 3; ++i) EXPECT_EQ(table.admitConnection("a", t0), Verdict::overOpen);
  // ...and past twice the limit connections are closed without a word.
  EXPECT_EQ(table.admitConnection("a", t0), Verdict::drop);
  table.connectionClosed("a");
  EXPECT_EQ(table.admitConnection("a", t0), Verdict::overOpen);
  for (int i = 0; i < 4; ++i) table.connectionClosed("a");
  EXPECT_EQ(table.admitConnection("a", t0), Verdict::ok);
}

TEST(AddressTable, TunnelsPerAddress) {
  AddressTable table({.connections = 10, .rate = 10, .tunnels = 2, .entries = 100});
  EXPECT_TRUE(table.admitTunnel("a", t0));
  EXPECT_TRUE(table.admitTunnel("a", t0));
  EXPECT_FALSE(table.admitTunnel("a", t0));
  EXPECT_TRUE(table.admitTunnel("b", t0));
  table.tunnelEnded("a");
  EXPECT_TRUE(table.admitTunnel("a", t0));
  // Ends of addresses the table no longer knows change nothing.
  table.tunnelEnded("zzz");
  table.connectionClosed("zzz");
  EXPECT_EQ(table.size(), 2U);
}

TEST(AddressTable, EntriesLeaveOnceIdleAndTheTableStaysBounded) {
  AddressTable table({.connections = 10, .rate = 10, .tunnels = 2, .entries = 3});
  // An address that still holds something stays; one whose bucket has
  // refilled and that holds nothing goes.
  EXPECT_EQ(table.admitConnection("open", t0), Verdict::ok);
  EXPECT_TRUE(table.admitTunnel("tunnel", t0));
  EXPECT_EQ(table.admitConnection("gone", t0), Verdict::ok);
  table.connectionClosed("gone");
  // Full: a fourth address is dropped, as the bucket of "gone" is not full yet.
  EXPECT_EQ(table.admitConnection("new", t0 + milliseconds(10)), Verdict::drop);
  EXPECT_EQ(table.size(), 3U);
  // Once "gone" is idle (its bucket refilled), the sweep makes room.
  EXPECT_EQ(table.admitConnection("new", t0 + milliseconds(150)), Verdict::ok);
  EXPECT_EQ(table.size(), 3U);
  table.connectionClosed("new");
  table.connectionClosed("open");
  table.tunnelEnded("tunnel");
  table.sweep(t0 + std::chrono::seconds(5));
  EXPECT_EQ(table.size(), 0U);

  // A flood of distinct addresses, each opening and closing one connection:
  // the table never grows past its capacity, and empties once they are idle.
  AddressTable big({.connections = 10, .rate = 10, .tunnels = 2, .entries = 1000});
  for (int i = 0; i < 20000; ++i) {
    auto now = t0 + milliseconds(i);  // 1000 new addresses a second
    std::string addr = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    if (big.admitConnection(addr, now) != Verdict::drop) big.connectionClosed(addr);
    ASSERT_LE(big.size(), 1000U);
  }
  big.sweep(t0 + std::chrono::seconds(30));
  EXPECT_EQ(big.size(), 0U);
}

TEST(AddressTable, LogsOnceAMinutePerCauseAndAddress) {
  AddressTable table({.connections = 1, .rate = 1, .tunnels = 1, .entries = 100});
  EXPECT_EQ(table.admitConnection("a", t0), Verdict::ok);
  EXPECT_EQ(table.admitConnection("b", t0), Verdict::ok);
  EXPECT_TRUE(table.shouldLog("a", LimitCause::rate, t0));
  EXPECT_FALSE(table.shouldLog("a", LimitCause::rate, t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(table.shouldLog("a", LimitCause::connections, t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(table.shouldLog("b", LimitCause::rate, t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(table.shouldLog("a", LimitCause::rate, t0 + std::chrono::seconds(60)));
  // The entry of an address that was logged stays for the minute (else a
  // pause of a second would reset its log), then goes.
  table.connectionClosed("a");
  table.sweep(t0 + std::chrono::seconds(90));
  EXPECT_EQ(table.size(), 2U);  // "a" was logged 30 s ago; "b" has a connection open
  table.sweep(t0 + std::chrono::seconds(121));
  EXPECT_EQ(table.size(), 1U);
  table.connectionClosed("b");
  table.sweep(t0 + std::chrono::seconds(122));
  EXPECT_EQ(table.size(), 0U);
}

}  // namespace
}  // namespace quorvane::relay
