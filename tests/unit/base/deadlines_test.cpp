#include "base/deadlines.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <vector>

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Clock = DeadlineList::Clock;

// An entry that notes its number when its deadline passes.
struct Noting : DeadlineList::Entry {
  Noting(std::vector<int>& into, int number)
      : Entry([](Entry& e) {
          auto& n = static_cast<Noting&>(e);
          n.log.push_back(n.id);
        }),
        log(into),
        id(number) {}
  std::vector<int>& log;
  int id;
};

// Runs the loop in slices until pred holds, two seconds at most.
template <class Pred>
bool runUntil(asio::io_context& io, Pred pred) {
  for (int i = 0; i < 200 && !pred(); ++i) io.run_for(10ms);
  return pred();
}

TEST(DeadlineList, PassedEntriesRunInDeadlineOrderWhateverOrderTheyCameIn) {
  asio::io_context io;
  DeadlineList list(io.get_executor());
  std::vector<int> log;
  const auto now = Clock::now();
  Noting a(log, 1), b(log, 2), c(log, 3), d(log, 4), late(log, 5), moved(log, 6);
  list.place(b, now + 40ms);
  list.place(c, now + 60ms);
  list.place(a, now + 20ms);  // before the one the timer was set for
  list.place(d, now + 50ms);  // between two
  list.place(late, now + 1h);
  list.place(moved, now + 1h);
  list.place(moved, now + 30ms);  // placed again: earlier
  {
    Noting gone(log, 7);
    list.place(gone, now + 10ms);  // destroyed first: never runs
  }
  list.remove(c);
  list.remove(c);  // twice: nothing more
  ASSERT_TRUE(runUntil(io, [&] { return log.size() >= 4; }));
  io.run_for(30ms);
  EXPECT_THAT(log, ElementsAre(1, 6, 2, 4));
  EXPECT_FALSE(a.placed());
  EXPECT_FALSE(c.placed());
  EXPECT_TRUE(late.placed());
}

// What an entry's action does (here: place it again once, as a public
// connection with recent bytes does) holds, and the list goes on with it.
TEST(DeadlineList, AnActionMayPlaceItsEntryAgain) {
  asio::io_context io;
  DeadlineList list(io.get_executor());
  struct Again : DeadlineList::Entry {
    explicit Again(DeadlineList& l)
        : Entry([](Entry& e) {
            auto& self = static_cast<Again&>(e);
            if (++self.runs == 1) self.list.place(self, Clock::now() + 20ms);
          }),
          list(l) {}
    DeadlineList& list;
    int runs = 0;
  } again(list);
  std::vector<int> log;
  Noting after(log, 1);
  const auto now = Clock::now();
  list.place(again, now);
  list.place(after, now + 10ms);
  ASSERT_TRUE(runUntil(io, [&] { return again.runs == 2; }));
  EXPECT_THAT(log, ElementsAre(1));  // between the two runs
  EXPECT_FALSE(again.placed());
}

}  // namespace
}  // namespace quorvane::base
