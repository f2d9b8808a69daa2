#include "etcd/lease_keeper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::etcd {
namespace {

using namespace std::chrono_literals;
using Clock = LeaseKeeper::Clock;
using Event = LeaseKeeper::Event;
using State = LeaseKeeper::State;

// One step of a script on a clock that starts at t0: what happens at `at`
// (ms after t0), and what the keeper must say.
struct Step {
  int at;
  enum Kind { grant, answer, tick, notFound } kind;
  int sent = 0;  // ms after t0: when the request was sent (grant, answer)
  int ttl = 6;   // seconds given by the answer
  Event want = Event::none;
  State state = State::live;
  bool alive = true;  // alive(at)
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

TEST(LeaseKeeper, ScriptedClock) {
  // TTL 6 s, margin 1 s (leader change) + 6 ms (1000 ppm of 6 s): the
  // deadline is 4,994 ms after the answered request was sent.
  const Script scripts[] = {
      {"kept alive every 2 s",
       {{0, Step::grant, 0},
        {2010, Step::answer, 2000},
        {4010, Step::answer, 4000},
        {8000, Step::tick, 0, 6, Event::none, State::live, true},
        {8993, Step::tick, 0, 6, Event::none, State::live, true},
        {8994, Step::tick, 0, 6, Event::suspended, State::suspended, false}}},
      {"the deadline counts from the send, not the answer",
       {{0, Step::grant, 0},
        // Sent at 2 s, answered 2.9 s later: the deadline is 2 s + 4,994 ms.
        {4900, Step::answer, 2000},
        {6993, Step::tick, 0, 6, Event::none, State::live, true},
        {6994, Step::tick, 0, 6, Event::suspended, State::suspended, false}}},
      {"a late answer proves the lease never lapsed: resumed",
       {{0, Step::grant, 0},
        {5000, Step::tick, 0, 6, Event::suspended, State::suspended, false},
        {5200, Step::answer, 5100, 6, Event::resumed, State::live, true},
        {10093, Step::tick, 0, 6, Event::none, State::live, true},
        {10094, Step::tick, 0, 6, Event::suspended, State::suspended, false}}},
      {"an answer too late to count on leaves it suspended",
       {{0, Step::grant, 0},
        {5000, Step::tick, 0, 6, Event::suspended, State::suspended, false},
        // Sent at 100 ms, answered at 5.5 s: its deadline has passed too.
        {5500, Step::answer, 100, 6, Event::none, State::suspended, false},
        {5600, Step::answer, 5550, 6, Event::resumed, State::live, true}}},
      {"an older answer never moves the deadline back",
       {{0, Step::grant, 0},
        {4010, Step::answer, 4000},
        {4020, Step::answer, 2000},
        {8993, Step::tick, 0, 6, Event::none, State::live, true}}},
      {"no tick yet: alive() is false at the deadline all the same",
       {{0, Step::grant, 0},
        // (A paused process wakes with readable sockets before its timers.)
        {4994, Step::tick, 0, 6, Event::suspended, State::suspended, false}}},
      {"TTL 0 in an answer: lost, and no answer brings it back",
       {{0, Step::grant, 0},
        {2010, Step::answer, 2000, 0, Event::lost, State::lost, false},
        {2020, Step::answer, 2015, 6, Event::none, State::lost, false},
        {2030, Step::tick, 0, 6, Event::none, State::lost, false}}},
      {"lease not found while suspended: lost",
       {{0, Step::grant, 0},
        {6000, Step::tick, 0, 6, Event::suspended, State::suspended, false},
        {6100, Step::notFound, 0, 6, Event::lost, State::lost, false},
        {6200, Step::grant, 6150, 6, Event::none, State::live, true}}},
      {"a grant whose answer came too late is suspended at once",
       {{5000, Step::grant, 0, 6, Event::suspended, State::suspended, false}}},
      {"the TTL an answer gives counts (etcd may raise a short one)",
       {{0, Step::grant, 0, 2},
        {997, Step::tick, 0, 2, Event::none, State::live, true},
        {998, Step::tick, 0, 2, Event::suspended, State::suspended, false},
        {1100, Step::answer, 1000, 10, Event::resumed, State::live, true},
        {9989, Step::tick, 0, 10, Event::none, State::live, true}}},
  };
  const Clock::time_point t0 = Clock::now();
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  for (const auto& script : scripts) {
    LeaseKeeper k({});
    ASSERT_EQ(k.margin(), 1006ms);
    ASSERT_FALSE(k.alive(t0));
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const Step& s = script.steps[i];
      Event got = Event::none;
      switch (s.kind) {
        case Step::grant:
          got = k.granted(42, std::chrono::seconds(s.ttl), at(s.sent), at(s.at));
          break;
        case Step::answer:
          got = k.answered(s.ttl, at(s.sent), at(s.at));
          break;
        case Step::tick:
          // alive() first: it must not need the tick.
          EXPECT_EQ(k.alive(at(s.at)), s.alive) << script.name << " step " << i;
          got = k.tick(at(s.at));
          break;
        case Step::notFound:
          got = k.lost();
          break;
      }
      EXPECT_EQ(got, s.want) << script.name << " step " << i;
      EXPECT_EQ(k.state(), s.state) << script.name << " step " << i;
      EXPECT_EQ(k.alive(at(s.at)), s.alive) << script.name << " step " << i;
    }
  }
}

TEST(LeaseKeeper, NextKeepAliveIsAnIntervalAfterTheLastOneAnswered) {
  LeaseKeeper k({});
  const auto t0 = Clock::now();
  k.granted(1, 6s, t0, t0);
  EXPECT_EQ(k.nextKeepAlive(), t0 + 2s);
  k.answered(6, t0 + 2s, t0 + 2100ms);
  EXPECT_EQ(k.nextKeepAlive(), t0 + 4s);
  EXPECT_EQ(k.deadline(), t0 + 2s + 6s - 1006ms);
}

}  // namespace
}  // namespace quorvane::etcd
