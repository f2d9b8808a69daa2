// Seeded random frame sequences, cut into random chunks, against a session
// whose streams are served by a small echo application. Checks that nothing
// crashes (run under the sanitizers), that every task ends once the session
// is closed, and that the session's tables are empty afterwards.
#include <random>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace quorvane::mux::testing {
namespace {

// Both totals run over all seeds and are checked once after the loop, so a single seed may well
// echo nothing.
int echoedBytes = 0;
int acceptedStreams = 0;

// The stream is held by value and so lives as long as the task; running is a plain pointer and
// must outlive it.
asio::awaitable<void> echo(std::shared_ptr<Stream> s, int* running) {
  ++*running;
  ++acceptedStreams;
  std::vector<char> buf(512);
  for (;;) {
    co_await s->waitReadable();
    auto r = co_await s->read(std::span<char>(buf));
    if (!r) break;
    auto w = co_await s->write(std::span<const char>(buf.data(), *r));
    if (!w) break;
    echoedBytes += static_cast<int>(*w);
  }
  (void)co_await s->close();
  // Counted down only after close() has returned, so a close that hangs shows up as a task still
  // running.
  --*running;
}

// A failed accept() ends the loop only when the session is closed; on a live session it is tried
// again.
asio::awaitable<void> acceptLoop(std::shared_ptr<Session> sess, int* running) {
  ++*running;
  for (;;) {
    auto s = co_await sess->accept();
    if (!s) {
      if (sess->isClosed()) break;
      continue;
    }
    // Each stream gets its own task, so an echo that waits for data or window does not hold up the
    // next accept().
    asio::co_spawn(co_await asio::this_coro::executor, echo(*s, running), asio::detached);
  }
  --*running;
}

// pick(n) yields 0 to n-1, so the ids are 1, 3, 5 or 7 and streams collide often. Of ten draws, on
// average one is a Ping, one a Go Away, one a raw header, three are window updates and four are
// data frames.
std::string randomFrame(std::mt19937& rng) {
  auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  const std::uint32_t id = 1 + 2 * pick(4);
  const std::uint16_t flags = static_cast<std::uint16_t>(pick(16));
  switch (pick(10)) {
    case 0:
      return hdr(FrameType::ping, static_cast<std::uint16_t>(pick(2)), 0, pick(4));
    case 1:
      return goAway(pick(8) == 0 ? pick(3) : 0);
    case 2:
      return rawHdr(static_cast<std::uint8_t>(pick(50) == 0), static_cast<std::uint8_t>(pick(5)), flags, id, 0);
    case 3:
    case 4:
    case 5:
      return wu(flags, id, pick(3) == 0 ? pick(70000) : 0);
    default: {
      const std::uint32_t len = pick(4) == 0 ? pick(3000) : pick(40);
      // The body has exactly the announced length, so the next header starts where the session
      // expects it.
      return dataHdr(flags, id, len) + std::string(len, static_cast<char>('a' + pick(26)));
    }
  }
}

TEST(RandomFrames, SessionSurvivesAndEveryTaskEnds) {
  for (std::uint32_t seed = 1; seed <= 150; ++seed) {
    std::mt19937 rng(seed);
    Config cfg = quietConfig();
    cfg.streamCloseTimeout = std::chrono::milliseconds(5);
    cfg.connectionWriteTimeout = std::chrono::milliseconds(50);
    // Declared outside the block so that it outlives the Harness, whose destructor still runs
    // handlers that may count it down.
    int running = 0;
    {
      Harness h(cfg);
      if (seed % 7 == 0) h.conn->failAt(rng() % 20, base::Error("boom"), quorvane::test::FailOps::writes);
      asio::co_spawn(h.io, acceptLoop(h.sess, &running), asio::detached);
      std::string script;
      for (int i = 0; i < 40; ++i) script += randomFrame(rng);
      for (std::size_t pos = 0; pos < script.size();) {
        // Chunks of 1 to 64 bytes split headers and bodies at arbitrary places; min() trims the
        // last chunk.
        const std::size_t n = std::min<std::size_t>(script.size() - pos, 1 + rng() % 64);
        h.conn->feed(script.substr(pos, n));
        pos += n;
        if (rng() % 4 == 0) h.settle();
      }
      // The condition never holds, so this runs the loop for the full 2 ms and gives timers a
      // chance to fire.
      h.runUntil([] { return false; }, std::chrono::milliseconds(2));
      h.sess->close();
      ASSERT_TRUE(h.runUntil([&] { return running == 0; }, std::chrono::seconds(5)))
          << "seed " << seed << ": " << running << " tasks still running";
      EXPECT_EQ(h.sess->numStreams(), 0u) << seed;
    }
  }
  // The sequences reach the streams, not only the session's error paths.
  EXPECT_GT(acceptedStreams, 100);
  EXPECT_GT(echoedBytes, 10000);
}

}  // namespace
}  // namespace quorvane::mux::testing
