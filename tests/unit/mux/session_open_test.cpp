// The session in the opening role (the relay's side): open(), the limit on
// streams waiting for their acknowledgement, ping(), goAway(), waitClosed()
// and streams the peer opens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "mux/session.hpp"

namespace quorvane::mux::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr auto opening = Session::Role::opening;

using OpenResult = base::Result<std::shared_ptr<Stream>>;

// Success becomes the empty string, so one EXPECT_EQ covers both outcomes and a mismatch prints
// the actual error text.
std::string errorOf(const base::Status& st) { return st ? std::string() : st.error().text(); }
template <class T>
std::string errorOf(const base::Result<T>& r) {
  return r ? std::string() : r.error().text();
}

// Opens one stream and runs the loop until open() returns.
OpenResult openOne(Harness& h) {
  // The spawned result has three layers: the shared pointer, an optional that is empty while
  // open() waits, and the Result itself. If runUntil() gives up after its default five seconds,
  // the caller gets an ordinary error instead of a dereferenced empty optional.
  auto r = h.spawn(h.sess->open());
  if (!h.runUntil([&] { return r->has_value(); })) return base::fail("<open still waiting>");
  return **r;
}

// The two roles draw from separate id ranges, odd from 1 and even from 2, each in steps of two, so
// both ends can open streams without agreeing on a number first.
TEST(SessionOpen, IdsAndSynBytesPerRole) {
  struct Case {
    Session::Role role;
    std::vector<std::uint32_t> ids;
  };
  const Case cases[] = {
      {Session::Role::opening, {1, 3, 5}},
      {Session::Role::accepting, {2, 4, 6}},
  };
  for (const auto& c : cases) {
    Harness h(quietConfig(), c.role);
    std::vector<std::shared_ptr<Stream>> streams;
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      auto s = openOne(h);
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ((*s)->id(), c.ids[i]);
      EXPECT_EQ((*s)->state(), StreamState::synSent);
      streams.push_back(*s);
    }
    h.settle();
    // Each SYN is a window update with length 0 and leaves as a write of its own, in the order of
    // the open() calls.
    EXPECT_THAT(h.conn->writes(),
                ElementsAre(wu(flagSyn, c.ids[0]), wu(flagSyn, c.ids[1]), wu(flagSyn, c.ids[2])));
    EXPECT_EQ(h.sess->numStreams(), 3u);
    // Nothing has been acknowledged, so every open stream also counts as unacknowledged.
    EXPECT_EQ(h.sess->numUnacked(), 3u);

    // Data may follow before the acknowledgement, without flags of its own.
    auto w = h.spawn(writeStr(streams[0], "hi"));
    ASSERT_TRUE(h.runUntil([&] { return w->has_value(); }));
    EXPECT_EQ(errorOf(**w), "");
    // Writes 0 to 2 are the SYNs. From index 3 on, the header and its body are two separate
    // writes.
    EXPECT_THAT(h.writesFrom(3), ElementsAre(dataHdr(0, c.ids[0], 2), "hi"));
    EXPECT_THAT(h.logs, IsEmpty());
  }
}

// Each row feeds one answer to the SYN of stream 1 and then checks the waiters, the state, a read
// and a write. The unacknowledged count is 0 in every row: a reset or the end of the session gives
// the place back just as an acknowledgement does.
TEST(SessionOpen, PeerAnswerToTheSyn) {
  struct Case {
    const char* name;
    std::string answer;       // fed after the SYN of stream 1
    const char* established;  // waitEstablished(): "" or the error
    StreamState state;
    const char* read;   // reading 3 bytes: the bytes or the error
    const char* write;  // writing 2 bytes: "" or the error
    std::size_t unacked;
  };
  // A FIN without ACK still counts as an answer: waitEstablished() succeeds, reading gives EOF,
  // and writing still works because only the peer's direction is closed. When the session ends,
  // waiters and readers see its cause, EOF, while a writer gets "stream closed".
  const Case cases[] = {
      {"ack", wu(flagAck, 1) + dataHdr(0, 1, 3) + "abc", "", StreamState::established, "abc", "",
       0},
      {"data with ack", dataHdr(flagAck, 1, 3) + "abc", "", StreamState::established, "abc", "", 0},
      {"fin without ack", wu(flagFin, 1), "", StreamState::remoteClose, "EOF", "", 0},
      {"rst", wu(flagRst, 1), "connection reset", StreamState::reset, "connection reset",
       "connection reset", 0},
      {"session ends", "", "EOF", StreamState::closed, "EOF", "stream closed", 0},
  };
  for (const auto& c : cases) {
    Harness h(quietConfig(), opening);
    auto s = openOne(h);
    ASSERT_TRUE(s) << c.name;
    auto est = h.spawn((*s)->waitEstablished());
    auto est2 = h.spawn((*s)->waitEstablished());  // a second waiter is woken too
    // No answer has been fed yet, so a result here would mean that waitEstablished() does not wait
    // at all.
    EXPECT_FALSE(est->has_value()) << c.name;
    // The empty answer stands for the transport reaching its end instead of a frame arriving.
    if (c.answer.empty()) {
      h.conn->feedEnd();
    } else {
      h.conn->feed(c.answer);
    }
    ASSERT_TRUE(h.runUntil([&] { return est->has_value() && est2->has_value(); })) << c.name;
    EXPECT_EQ(errorOf(**est), c.established) << c.name;
    EXPECT_EQ(errorOf(**est2), c.established) << c.name;
    EXPECT_EQ((*s)->state(), c.state) << c.name;
    EXPECT_EQ(h.sess->numUnacked(), c.unacked) << c.name;

    auto r = h.spawn(readN(*s, 3));
    ASSERT_TRUE(h.runUntil([&] { return r->has_value(); })) << c.name;
    // Two stars reach the Result, a third its value; either the bytes or the error text is
    // compared with the one expected string.
    EXPECT_EQ(**r ? ***r : (*r)->error().text(), c.read) << c.name;
    auto w = h.spawn(writeStr(*s, "ok"));
    ASSERT_TRUE(h.runUntil([&] { return w->has_value(); })) << c.name;
    EXPECT_EQ(errorOf(**w), c.write) << c.name;
    EXPECT_THAT(h.logs, IsEmpty()) << c.name;
  }
}

TEST(SessionOpen, AckForAStreamNotWaitingForOneIsLogged) {
  Harness h(quietConfig(), opening);
  auto s = openOne(h);
  ASSERT_TRUE(s);
  // The first ACK establishes the stream and uses up its pending SYN. The second finds neither a
  // tracking entry nor a taken place, which accounts for two log lines from one frame; the session
  // stays open.
  h.conn->feed(wu(flagAck, 1) + wu(flagAck, 1));
  ASSERT_TRUE(h.runUntil([&] { return h.logs.size() == 2; }));
  EXPECT_EQ((*s)->state(), StreamState::established);
  EXPECT_THAT(
      h.logs,
      ElementsAre("[ERR] yamux: established stream without inflight SYN (no tracking entry)",
                  "[ERR] yamux: established stream without inflight SYN (didn't have semaphore)"));
  EXPECT_FALSE(h.sess->isClosed());
}

TEST(SessionOpen, OpensPastTheLimitWaitInOrder) {
  Harness h(quietConfig(), opening);
  // Fills every place with streams the peer never answers. They take the odd ids up to 2 *
  // maxUnackedStreams - 1; with a limit of 4, for example, that would be 1, 3, 5 and 7, and the
  // next id 9.
  for (std::size_t i = 0; i < maxUnackedStreams; ++i) ASSERT_TRUE(openOne(h));
  EXPECT_EQ(h.sess->numUnacked(), maxUnackedStreams);

  auto first = h.spawn(h.sess->open());
  auto second = h.spawn(h.sess->open());
  auto third = h.spawn(h.sess->open());
  h.settle();
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE(second->has_value());
  // The waiting calls have sent nothing: there is still just one SYN for each stream opened above.
  EXPECT_EQ(h.conn->writes().size(), maxUnackedStreams);

  // A refusal frees a place: the first waiter, and only it, gets it.
  h.conn->feed(wu(flagRst, 1));
  ASSERT_TRUE(h.runUntil([&] { return first->has_value(); }));
  ASSERT_TRUE(**first);
  // The reset stream's id is not used again; the waiter gets the next higher one.
  EXPECT_EQ((***first)->id(), 2 * maxUnackedStreams + 1);
  h.settle();
  EXPECT_FALSE(second->has_value());

  // So does an acknowledgement.
  h.conn->feed(wu(flagAck, 3));
  ASSERT_TRUE(h.runUntil([&] { return second->has_value(); }));
  ASSERT_TRUE(**second);
  EXPECT_EQ((***second)->id(), 2 * maxUnackedStreams + 3);
  h.settle();
  EXPECT_FALSE(third->has_value());
  // The newest write is the second waiter's SYN, so the third has not sent one.
  EXPECT_EQ(h.conn->writes().back(), wu(flagSyn, 2 * maxUnackedStreams + 3));

  // A later open() queues behind the one still waiting; the end of the
  // session fails both.
  auto fourth = h.spawn(h.sess->open());
  // No place is freed here, so only the closing itself can wake the two waiters.
  h.sess->close();
  ASSERT_TRUE(h.runUntil([&] { return third->has_value() && fourth->has_value(); }));
  EXPECT_EQ(errorOf(**third), "session shutdown");
  EXPECT_EQ(errorOf(**fourth), "session shutdown");
  EXPECT_THAT(h.logs, IsEmpty());
}

TEST(SessionOpen, PingRoundTripAndTimeout) {
  Harness h(quietConfig(), opening);
  auto p = h.spawn(h.sess->ping(5s));
  ASSERT_TRUE(h.runUntil([&] { return h.conn->writes().size() == 1; }));
  // The Ping's value travels in the length field. It is 0 for the first Ping and 1 for the next,
  // which is how a reply is matched to its request.
  EXPECT_THAT(h.conn->writes(), ElementsAre(hdr(FrameType::ping, flagSyn, 0, 0)));
  EXPECT_FALSE(p->has_value());
  // A reply with another value is not the answer.
  h.conn->feed(hdr(FrameType::ping, flagAck, 0, 9));
  // settle() runs all ready handlers, so the wrong reply has been processed by the time the next
  // line looks.
  h.settle();
  EXPECT_FALSE(p->has_value());
  h.conn->feed(hdr(FrameType::ping, flagAck, 0, 0));
  ASSERT_TRUE(h.runUntil([&] { return p->has_value(); }));
  ASSERT_TRUE(**p);
  // Zero is allowed because the reply comes from memory and the clock may not have advanced.
  EXPECT_GE(***p, 0s);
  EXPECT_LT(***p, 5s);

  // Unanswered: a time-out, and the session goes on; a late reply is ignored.
  auto late = h.spawn(h.sess->ping(30ms));
  ASSERT_TRUE(h.runUntil([&] { return late->has_value(); }));
  ASSERT_FALSE(**late);
  EXPECT_EQ((*late)->error().text(), "i/o deadline reached");
  EXPECT_TRUE((*late)->error().isTimeout());
  EXPECT_THAT(h.writesFrom(1), ElementsAre(hdr(FrameType::ping, flagSyn, 0, 1)));
  h.conn->feed(hdr(FrameType::ping, flagAck, 0, 1));
  h.settle();
  EXPECT_FALSE(h.sess->isClosed());

  // The session ends while a Ping waits: its cause.
  auto cut = h.spawn(h.sess->ping(5s));
  // The transport's own error text must reach the caller unchanged, not a general shutdown
  // message.
  h.conn->feedEnd(base::Error("read: connection reset by peer"));
  ASSERT_TRUE(h.runUntil([&] { return cut->has_value(); }));
  EXPECT_EQ(errorOf(**cut), "read: connection reset by peer");
  EXPECT_THAT(h.logs, IsEmpty());
}

TEST(SessionOpen, PingBoundedWhileTheTransportIsBlocked) {
  Config cfg = quietConfig();
  // The write timeout of 5 s lies beyond the 2 s this test waits, so only the Ping's own 30 ms
  // limit can end the call in time. It must therefore also cover the time spent trying to send.
  cfg.connectionWriteTimeout = 5s;
  Harness h(cfg, opening);
  h.conn->blockWrites(true);
  auto p = h.spawn(h.sess->ping(30ms));
  ASSERT_TRUE(h.runUntil([&] { return p->has_value(); }, 2s));
  EXPECT_EQ(errorOf(**p), "i/o deadline reached");
}

TEST(SessionOpen, KeepAliveRunsInTheOpeningRole) {
  // Starts from a plain Config because quietConfig() switches keep-alive off.
  Config cfg;
  cfg.keepAliveInterval = 20ms;
  cfg.connectionWriteTimeout = 40ms;
  Harness h(cfg, opening);
  auto closed = h.spawn(h.sess->waitClosed());
  auto closed2 = h.spawn(h.sess->waitClosed());
  ASSERT_TRUE(h.runUntil([&] { return closed->has_value() && closed2->has_value(); }));
  EXPECT_EQ((*closed)->text(), "keepalive timeout");
  EXPECT_EQ((*closed2)->text(), "keepalive timeout");
  // Exactly one Ping leaves although the interval is 20 ms and the timeout 40 ms: no second one is
  // sent while the first is unanswered.
  EXPECT_THAT(h.conn->writes(), ElementsAre(hdr(FrameType::ping, flagSyn, 0, 0)));
  // Opening after the end reports the cause of the end, not a general error.
  EXPECT_EQ(errorOf(openOne(h)), "keepalive timeout");
  auto after = h.spawn(h.sess->waitClosed());  // after the end: at once
  // spawn() only runs handlers that are ready and never waits for a timer, so a value here shows
  // that waitClosed() returned at once.
  EXPECT_TRUE(after->has_value());
}

// Both directions of Go Away run through the same steps and differ only in the error that open()
// reports.
TEST(SessionOpen, GoAwayStopsOpeningButNotOpenStreams) {
  struct Case {
    const char* name;
    bool local;  // goAway() here, or the peer's Go Away
    const char* openError;
  };
  const Case cases[] = {
      {"local", true, "session going away"},
      {"peer", false, "remote end is not accepting connections"},
  };
  for (const auto& c : cases) {
    Harness h(quietConfig(), opening);
    auto first = openOne(h);
    ASSERT_TRUE(first);
    // Starts at 1 because the first stream already holds a place. With the limit reached, the next
    // open() has to wait.
    for (std::size_t i = 1; i < maxUnackedStreams; ++i) ASSERT_TRUE(openOne(h));
    auto waiting = h.spawn(h.sess->open());
    h.settle();
    ASSERT_FALSE(waiting->has_value());
    if (c.local) {
      auto g = h.spawn(h.sess->goAway());
      ASSERT_TRUE(h.runUntil([&] { return g->has_value(); }));
      EXPECT_EQ(errorOf(**g), "") << c.name;
      auto again = h.spawn(h.sess->goAway());  // sent once
      ASSERT_TRUE(h.runUntil([&] { return again->has_value(); }));
      // Skips the SYNs, one for each opened stream. A single Go Away remains although goAway() was
      // called twice and succeeded the first time.
      EXPECT_THAT(h.writesFrom(maxUnackedStreams), ElementsAre(goAway(0))) << c.name;
    } else {
      h.conn->feed(goAway(0));
    }
    // No place was freed, so it is the Go Away itself that must wake the waiting open() and fail
    // it.
    ASSERT_TRUE(h.runUntil([&] { return waiting->has_value(); })) << c.name;
    EXPECT_EQ(errorOf(**waiting), c.openError) << c.name;
    EXPECT_EQ(errorOf(openOne(h)), c.openError) << c.name;

    // Stream 1 still works both ways.
    const std::size_t before = h.conn->writes().size();
    // The stream was opened before the Go Away but not yet acknowledged, so this one frame both
    // establishes it and delivers data.
    h.conn->feed(dataHdr(flagAck, 1, 3) + "abc");
    auto r = h.spawn(readN(*first, 3));
    ASSERT_TRUE(h.runUntil([&] { return r->has_value(); })) << c.name;
    EXPECT_EQ(**r ? ***r : (*r)->error().text(), "abc") << c.name;
    auto w = h.spawn(writeStr(*first, "ok"));
    ASSERT_TRUE(h.runUntil([&] { return w->has_value(); })) << c.name;
    EXPECT_EQ(errorOf(**w), "") << c.name;
    EXPECT_THAT(h.writesFrom(before), ElementsAre(dataHdr(0, 1, 2), "ok")) << c.name;
    EXPECT_FALSE(h.sess->isClosed()) << c.name;
    EXPECT_THAT(h.logs, IsEmpty()) << c.name;
  }
}

// The relay never takes streams from the tunnel client. Even ids are the
// accepting side's to open: refused with RST, the session goes on. Odd ids
// (and 0) are this end's: a protocol error that ends the session.
TEST(SessionOpen, StreamsOpenedByThePeer) {
  struct Case {
    std::string frames;
    std::vector<std::string> writes;
    const char* cause;  // "" when the session goes on
    std::vector<std::string> logs;
  };
  // In the refused rows the frame is still processed after the RST and finds no stream, hence the
  // second log line. The data row also carries a body, which has to be consumed so that the next
  // header is read from the right place.
  const Case cases[] = {
      {wu(flagSyn, 2),
       {wu(flagRst, 2)},
       "",
       {"[WARN] yamux: refusing stream 2 opened by the peer",
        "[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:1 StreamID:2 Length:0"}},
      {dataHdr(flagSyn, 4, 3) + "abc",
       {wu(flagRst, 4)},
       "",
       {"[WARN] yamux: refusing stream 4 opened by the peer",
        "[WARN] yamux: Discarding data for stream: 4"}},
      {wu(flagSyn, 1),
       {goAway(1)},
       "invalid stream id",
       {"[ERR] yamux: peer opened stream 1, an id of this end"}},
      {wu(flagSyn, 0),
       {goAway(1)},
       "invalid stream id",
       {"[ERR] yamux: peer opened stream 0, an id of this end"}},
  };
  for (const auto& c : cases) {
    Harness h(quietConfig(), opening);
    h.conn->feed(c.frames);
    // Waits for at least the expected number of lines; the full comparison at the end catches any
    // extra ones.
    ASSERT_TRUE(h.runUntil([&] { return h.logs.size() >= c.logs.size(); }));
    // True when the cause is not the empty string, that is, for the rows where the session must
    // end.
    if (*c.cause) {
      auto closed = h.spawn(h.sess->waitClosed());
      ASSERT_TRUE(h.runUntil([&] { return closed->has_value(); }));
      EXPECT_EQ((*closed)->text(), c.cause);
      EXPECT_TRUE(h.conn->isClosed());
    } else {
      // The session goes on, and its own first stream is still number 1.
      auto s = openOne(h);
      ASSERT_TRUE(s);
      EXPECT_EQ((*s)->id(), 1u);
      h.settle();
      EXPECT_EQ(h.conn->writes().back(), wu(flagSyn, 1));
      // The refusal's writes plus the SYN of the stream just opened, and nothing else.
      EXPECT_EQ(h.conn->writes().size(), c.writes.size() + 1);
    }
    // Ending the session empties the table; otherwise it holds only this end's own stream, not the
    // refused one.
    EXPECT_EQ(h.sess->numStreams(), *c.cause ? 0u : 1u);
    // Only the leading writes are compared, because in the surviving rows this end's own SYN
    // follows them.
    EXPECT_EQ(std::vector<std::string>(
                  h.conn->writes().begin(),
                  h.conn->writes().begin() + static_cast<std::ptrdiff_t>(c.writes.size())),
              c.writes);
    EXPECT_EQ(h.logs, c.logs);
  }
}

}  // namespace
}  // namespace quorvane::mux::testing
