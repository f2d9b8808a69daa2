#include "base/byte_meter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

// A waiter that counts its wakes.
struct Counting : RoomWaiter {
  Counting() : RoomWaiter([](RoomWaiter& w) { ++static_cast<Counting&>(w).wakes; }) {}
  int wakes = 0;
};

// An account holding `bytes`, charged through a charge of its own.
struct Holder {
  Holder(const std::shared_ptr<ByteMeter>& m, std::size_t group, std::size_t bytes)
      : account(m->newAccount(group)), charge(account) {
    charge.add(bytes);
  }
  std::shared_ptr<ByteAccount> account;
  Charge charge;
};

// Who may grow, once the holders below have taken their bytes: the share of
// an account is the cap divided among the accounts of its group that hold
// bytes, and it counts only once the meter is over.
TEST(ByteMeter, WhoMayGrow) {
  struct Held {
    std::size_t group;
    std::size_t bytes;
    bool mayGrow;
  };
  struct Case {
    std::string name;
    std::size_t cap;
    std::vector<Held> held;
  };
  const std::vector<Case> cases = {
      {"under the cap, everyone", 100, {{0, 60, true}, {0, 39, true}}},
      {"at the cap, the one over its half waits", 100, {{0, 70, false}, {0, 30, true}}},
      {"holding exactly a share is holding too much", 100, {{0, 50, false}, {0, 50, false}}},
      {"an account that holds nothing", 100, {{0, 100, false}, {0, 0, true}}},
      {"shares are per group", 100, {{0, 100, false}, {1, 40, true}, {1, 60, false}}},
      {"a lone holder of everything", 100, {{1, 150, false}}},
      {"three holders: a third each", 90, {{0, 31, false}, {0, 29, true}, {0, 30, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<ByteMeter>(c.cap);
    std::vector<std::unique_ptr<Holder>> holders;
    for (const auto& h : c.held) holders.push_back(std::make_unique<Holder>(m, h.group, h.bytes));
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      EXPECT_EQ(holders[i]->charge.mayGrow(), c.held[i].mayGrow) << "holder " << i;
      Counting w;
      EXPECT_EQ(holders[i]->charge.park(w), !c.held[i].mayGrow) << "holder " << i;
    }
  }
}

// A charge of two accounts grows only while both may; one without accounts
// waits whenever the meter is over. The meter stays over until the count
// falls under seven eighths of the cap.
TEST(ByteMeter, ChargesOfTwoAccountsAndOfNone) {
  auto m = std::make_shared<ByteMeter>(800);
  auto tunnelA = m->newAccount(0), tunnelB = m->newAccount(0);
  auto addrX = m->account(1, 7), addrY = m->account(1, 8);
  Charge ax(tunnelA, addrX), bx(tunnelB, addrX), by(tunnelB, addrY), plain(m);
  ax.add(600);  // tunnel A and address X over any share
  by.add(200);
  EXPECT_TRUE(m->over());
  EXPECT_FALSE(ax.mayGrow());
  EXPECT_FALSE(bx.mayGrow()) << "address X holds too much";
  EXPECT_TRUE(by.mayGrow());
  EXPECT_FALSE(plain.mayGrow());
  ax.sub(100);  // 700: over still (the low mark)
  EXPECT_TRUE(m->over());
  EXPECT_FALSE(plain.mayGrow());
  ax.sub(1);
  EXPECT_FALSE(m->over());
  EXPECT_TRUE(plain.mayGrow() && ax.mayGrow() && bx.mayGrow());
  EXPECT_EQ(m->bytes(), 699U);
  EXPECT_EQ(m->holders(0), 2U);
  EXPECT_EQ(addrX->bytes(), 499U);
  ax.sub(499);
  by.sub(200);
  EXPECT_EQ(m->bytes(), 0U);
  EXPECT_EQ(m->holders(0), 0U);
  EXPECT_EQ(m->holders(1), 0U);
}

// Many addresses of one key are one account: the same object while anyone
// holds it, so opening more of them buys no more shares.
TEST(ByteMeter, OneKeyOneAccount) {
  auto m = std::make_shared<ByteMeter>(100);
  auto a = m->account(1, 42);
  auto b = m->account(1, 42);
  EXPECT_EQ(a, b);
  EXPECT_NE(m->account(0, 42), a) << "keys are per group";
  Charge(a).add(80);
  Charge(m->account(1, 43)).add(0);
  Charge other(m->newAccount(1));
  other.add(20);
  EXPECT_EQ(m->holders(1), 2U);
  EXPECT_FALSE(Charge(b).mayGrow());
  other.sub(20);
  b.reset();
  Charge(a).sub(80);
  a.reset();
  auto again = m->account(1, 42);
  EXPECT_EQ(again->bytes(), 0U);
}

// An account whose own bytes fall under its share wakes its own waiters,
// and no one else's.
TEST(ByteMeter, DrainingWakesTheDrainedAccountOnly) {
  auto m = std::make_shared<ByteMeter>(120);
  Holder x(m, 0, 60), y(m, 0, 50), z(m, 0, 10);
  Counting wx, wy;
  ASSERT_TRUE(x.charge.park(wx));  // share 40
  ASSERT_TRUE(y.charge.park(wy));
  y.charge.sub(5);  // 45: still over
  EXPECT_EQ(wy.wakes, 0);
  EXPECT_TRUE(wy.parked());
  x.charge.sub(21);  // 39: under; the count (94) is under the low mark (105) too
  EXPECT_EQ(wx.wakes, 1);
  EXPECT_EQ(wy.wakes, 1);
  EXPECT_FALSE(wx.parked() || wy.parked());

  // The same without the low mark: the count stays over.
  auto m2 = std::make_shared<ByteMeter>(120);
  Holder a(m2, 0, 70), b(m2, 0, 60), c(m2, 0, 10);  // 140; share 40
  Counting wa, wb;
  ASSERT_TRUE(a.charge.park(wa));
  ASSERT_TRUE(b.charge.park(wb));
  b.charge.sub(21);  // 39: b under its share; the count 119
  EXPECT_EQ(wb.wakes, 1);
  EXPECT_EQ(wa.wakes, 0);
  EXPECT_TRUE(wa.parked());
  EXPECT_EQ(m2->waits(), 2U);
}

// When an account stops holding bytes the share grows, and exactly the
// waiting accounts the larger share lets grow are woken: among 40 waiting
// accounts of 20 bytes and one of 10,000, draining 61 small holders one by
// one wakes nobody until the holders are few enough for the 20-byte ones,
// then those 40 at once, never the large one.
TEST(ByteMeter, AGrowingShareWakesOnlyThoseItLetsGrow) {
  auto m = std::make_shared<ByteMeter>(1000);
  std::vector<std::unique_ptr<Holder>> waiting, drained;
  std::vector<std::unique_ptr<Counting>> waiters;
  for (int i = 0; i < 40; ++i) waiting.push_back(std::make_unique<Holder>(m, 0, 20));
  for (int i = 0; i < 61; ++i) drained.push_back(std::make_unique<Holder>(m, 0, 1));
  Holder big(m, 0, 10000);
  ASSERT_EQ(m->holders(0), 102U);
  for (auto& h : waiting) {
    waiters.push_back(std::make_unique<Counting>());
    ASSERT_TRUE(h->charge.park(*waiters.back()));
  }
  Counting bigWaiter;
  ASSERT_TRUE(big.charge.park(bigWaiter));
  auto woken = [&] {
    int n = 0;
    for (auto& w : waiters) n += w->wakes;
    return n;
  };
  // 20 bytes may grow while 20 * holders < 1000: from 49 holders down.
  for (int i = 0; i < 52; ++i) drained[i]->charge.sub(1);
  EXPECT_EQ(m->holders(0), 50U);
  EXPECT_EQ(woken(), 0);
  drained[52]->charge.sub(1);
  EXPECT_EQ(woken(), 40);
  for (int i = 53; i < 61; ++i) drained[i]->charge.sub(1);
  EXPECT_EQ(woken(), 40);
  EXPECT_EQ(bigWaiter.wakes, 0);
  EXPECT_TRUE(m->over());
  // Woken, they may grow now.
  EXPECT_TRUE(waiting[0]->charge.mayGrow());
}

// A waiting account that took more bytes since it parked (bytes promised to
// its peer) is woken when the holders come down to where its old bytes
// could grow, finds no room, and parks again, filed by what it holds now.
TEST(ByteMeter, AnAccountThatGrewWhileParkedParksAgain) {
  auto m = std::make_shared<ByteMeter>(100);
  Charge plain(m);
  plain.add(100);  // keeps the meter over throughout
  Holder a(m, 0, 40), b(m, 0, 25), c(m, 0, 20);
  Counting w;
  ASSERT_TRUE(a.charge.park(w));  // 40 * 3 holders >= 100
  a.charge.add(20);
  c.charge.sub(20);  // two holders: 40 bytes could grow now, 60 cannot
  EXPECT_EQ(w.wakes, 1);
  EXPECT_FALSE(a.charge.mayGrow());
  ASSERT_TRUE(a.charge.park(w));
  b.charge.sub(25);  // a alone: 60 < 100
  EXPECT_EQ(w.wakes, 2);
  EXPECT_TRUE(a.charge.mayGrow());
  EXPECT_TRUE(m->over());
}

// Falling under the low mark wakes everyone, charges without accounts too;
// a waiter that left before is not told.
TEST(ByteMeter, FallingUnderTheLowMarkWakesEveryone) {
  auto m = std::make_shared<ByteMeter>(160);
  Charge plain(m);
  plain.add(200);
  Holder a(m, 0, 100), a2(m, 0, 1), b(m, 1, 100), b2(m, 1, 1);
  Counting wa, wb, wp, gone;
  ASSERT_TRUE(a.charge.park(wa));
  ASSERT_TRUE(b.charge.park(wb));
  ASSERT_TRUE(plain.park(wp));
  ASSERT_TRUE(plain.park(gone));
  gone.leave();
  plain.sub(262);  // 140: the low mark
  EXPECT_EQ(wa.wakes + wb.wakes + wp.wakes, 0);
  plain.sub(1);
  EXPECT_EQ(wa.wakes + wb.wakes + wp.wakes, 3);
  EXPECT_EQ(gone.wakes, 0);
  EXPECT_FALSE(m->over());
  EXPECT_FALSE(plain.park(wp));
}

// waitRoom: done at once with room; parked, it ends when room comes (long
// before its time), or at its time when none does.
TEST(ByteMeter, WaitRoom) {
  asio::io_context io;
  auto m = std::make_shared<ByteMeter>(100);
  Holder a(m, 0, 80), b(m, 0, 30);
  int done = 0;
  auto run = [&](std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  };
  auto wait = [&](const Charge& c, std::chrono::milliseconds most) {
    asio::co_spawn(
        io,
        [&c, most, &done]() -> asio::awaitable<void> {
          co_await c.waitRoom(most);
          ++done;
        },
        asio::detached);
  };
  wait(b.charge, 10s);  // b is under its share (50)
  run(20ms);
  EXPECT_EQ(done, 1);
  wait(a.charge, 10s);
  run(20ms);
  EXPECT_EQ(done, 1);
  a.charge.sub(35);  // 45: a's share is 50
  run(20ms);
  EXPECT_EQ(done, 2);
  b.charge.add(40);  // 70: over its share
  const auto before = std::chrono::steady_clock::now();
  wait(b.charge, 50ms);
  for (int i = 0; i < 100 && done < 3; ++i) run(10ms);
  EXPECT_EQ(done, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
}

}  // namespace
}  // namespace quorvane::base
