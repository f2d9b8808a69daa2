#include "mux/stream.hpp"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace quorvane::mux::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr std::uint32_t kib = 1024;

// Data frames carrying n bytes for stream id, 64 KiB at most each.
std::string dataFrames(std::uint32_t id, std::size_t n, char fill = 'd') {
  std::string out;
  while (n > 0) {
    const std::size_t part = std::min<std::size_t>(n, 64 * kib);
    out += dataHdr(0, id, static_cast<std::uint32_t>(part)) + std::string(part, fill);
    n -= part;
  }
  return out;
}

template <class T>
bool done(Harness& h, const std::shared_ptr<std::optional<T>>& r) {
  return h.runUntil([&] { return r->has_value(); });
}

std::string errorText(const base::Result<std::size_t>& r) {
  return r ? "<ok " + std::to_string(*r) + ">" : r.error().text();
}

TEST(Stream, CreditIsSentOnceHalfTheWindowWasRead) {
  Harness h;
  h.conn->feed(wu(flagSyn, 1) + dataFrames(1, maxStreamWindow));
  auto s = h.acceptOne();
  ASSERT_TRUE(s);
  auto r1 = h.spawn(readN(s, 100 * kib));
  ASSERT_TRUE(done(h, r1));
  ASSERT_TRUE(**r1);
  EXPECT_THAT(h.conn->writes(), ElementsAre(wu(flagAck, 1)));  // 100 KiB: nothing yet
  auto r2 = h.spawn(readN(s, 40 * kib));
  ASSERT_TRUE(done(h, r2));
  ASSERT_TRUE(**r2);
  EXPECT_THAT(h.writesFrom(1), ElementsAre(wu(0, 1, 140 * kib)));
  // The window is 140 KiB again: that much more is accepted, one byte more is not.
  h.conn->feed(dataFrames(1, 140 * kib) + dataHdr(0, 1, 1) + "x");
  auto r = h.spawn(h.sess->accept());
  ASSERT_TRUE(done(h, r));
  ASSERT_FALSE(**r);
  EXPECT_EQ((*r)->error().text(), "recv window exceeded");
  EXPECT_THAT(h.logs, ElementsAre("[ERR] yamux: receive window exceeded (stream: 1, remain: 0, recv: 1)"));
  EXPECT_THAT(h.writesFrom(2), ElementsAre(goAway(1)));
  EXPECT_TRUE(h.conn->isClosed());
  // What was received before the end is still read, then end-of-stream.
  auto rest = h.spawn(readN(s, maxStreamWindow));  // 116 KiB left + 140 KiB more
  ASSERT_TRUE(done(h, rest));
  ASSERT_TRUE(**rest);
  auto eof = h.spawn(readN(s, 1));
  ASSERT_TRUE(done(h, eof));
  ASSERT_FALSE(**eof);
  EXPECT_TRUE((*eof)->error().isEof());
}

// readNow and endLoanNow act at once only while no credit falls due; where
// it would, they do nothing and leave it to read() and endLoan().
TEST(Stream, ReadNowAndEndLoanNowStopWhereCreditFallsDue) {
  Harness h;
  h.conn->feed(wu(flagSyn, 1) + dataFrames(1, 200 * kib));
  auto s = h.acceptOne();
  ASSERT_TRUE(s);
  h.runUntil([] { return false; }, 10ms);
  std::string buf(100 * kib, '\0');
  // 100 KiB taken leave 100 KiB owed: under half the window, nothing due.
  auto n = s->readNow(buf);
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 100 * kib);
  EXPECT_EQ(buf, std::string(100 * kib, 'd'));
  EXPECT_FALSE(s->readNow(buf).has_value());  // 200 KiB owed: for read()
  std::span<const char> lent = s->lendBuffered();
  ASSERT_EQ(lent.size(), 100 * kib);
  EXPECT_TRUE(s->endLoanNow(10 * kib));
  lent = s->lendBuffered();
  ASSERT_EQ(lent.size(), 90 * kib);
  EXPECT_FALSE(s->endLoanNow(lent.size()));
  EXPECT_THAT(h.conn->writes(), ElementsAre(wu(flagAck, 1)));
  auto ended = h.spawn([](std::shared_ptr<Stream> st, std::size_t used) -> asio::awaitable<bool> {
    co_await st->endLoan(used);
    co_return true;
  }(s, lent.size()));
  ASSERT_TRUE(done(h, ended));
  ASSERT_TRUE(h.runUntil([&] { return h.conn->writes().size() == 2; }));
  EXPECT_EQ(h.writesFrom(1).front(), wu(0, 1, 200 * kib));
  // Then the end, at once too.
  EXPECT_FALSE(s->readNow(buf).has_value());
  h.conn->feed(wu(flagFin, 1));
  h.runUntil([] { return false; }, 10ms);
  auto end = s->readNow(buf);
  ASSERT_TRUE(end && !*end);
  EXPECT_TRUE(end->error().isEof());
}

// With a buffer meter over its cap, a drained stream holds its credit back;
// once other streams are read and the count drops under the cap, the reader
// waiting on the drained stream sends it.
TEST(Stream, CreditIsHeldBackWhileTheBufferMeterIsOverItsCap) {
  auto meter = std::make_shared<base::ByteMeter>(100 * kib);
  Config cfg = quietConfig();
  cfg.bufferMeter = meter;
  Harness h(cfg);
  h.conn->feed(wu(flagSyn, 1) + dataFrames(1, maxStreamWindow) + wu(flagSyn, 3) + dataFrames(3, 128 * kib));
  auto s1 = h.acceptOne();
  auto s3 = h.acceptOne();
  ASSERT_TRUE(s1 && s3);
  EXPECT_EQ(meter->bytes(), maxStreamWindow + 128 * kib);
  auto r1 = h.spawn(readN(s1, maxStreamWindow));
  ASSERT_TRUE(done(h, r1));
  ASSERT_TRUE(**r1);
  EXPECT_EQ(meter->bytes(), 128 * kib);  // still over the cap: no credit for stream 1
  EXPECT_THAT(h.conn->writes(), ElementsAre(wu(flagAck, 1), wu(flagAck, 3)));
  auto more = h.spawn(readN(s1, 1));  // waits on the drained stream
  h.runUntil([] { return false; }, 50ms);
  EXPECT_EQ(h.conn->writes().size(), 2U);
  auto r3 = h.spawn(readN(s3, 128 * kib));
  ASSERT_TRUE(done(h, r3));
  ASSERT_TRUE(**r3);
  ASSERT_TRUE(h.runUntil([&] { return h.conn->writes().size() == 4; }));
  EXPECT_THAT(h.writesFrom(2), ElementsAre(wu(0, 3, 128 * kib), wu(0, 1, maxStreamWindow)));
  EXPECT_EQ(meter->bytes(), 0U);
  // The credit is real: the peer's next bytes reach the waiting reader.
  h.conn->feed(dataFrames(1, 1, 'z'));
  ASSERT_TRUE(done(h, more));
  ASSERT_TRUE(**more);
  EXPECT_EQ(***more, "z");
  EXPECT_EQ(meter->bytes(), 0U);
}

// Streams opened (in the relay's role) with accounts: two of tunnel A, one
// of tunnel B, all filled by their peers past the meter's cap. A drained
// stream of A gets no credit while A holds its share; B's, drained, gets
// its credit at once although the meter is still over; and A's reader,
// parked for the credit held back, sends it as soon as A's bytes fall
// under its share.
TEST(Stream, OverItsShareAStreamGetsNoCreditWhileAnotherAccountsStreamDoes) {
  auto meter = std::make_shared<base::ByteMeter>(200 * kib);
  Config cfg = quietConfig();
  cfg.bufferMeter = meter;
  Harness h(cfg, Session::Role::opening);
  const base::Charge a(meter->newAccount(0)), b(meter->newAccount(0));
  auto open = [&](const base::Charge& c) {
    auto o = h.spawn(h.sess->open(&c));
    EXPECT_TRUE(done(h, o) && **o);
    return ***o;
  };
  auto s1 = open(a), s3 = open(a), s5 = open(b);
  EXPECT_THAT(h.conn->writes(), ElementsAre(wu(flagSyn, 1), wu(flagSyn, 3), wu(flagSyn, 5)));
  h.conn->feed(wu(flagAck, 1) + dataFrames(1, maxStreamWindow) + wu(flagAck, 3) +
               dataFrames(3, maxStreamWindow) + wu(flagAck, 5) + dataFrames(5, 140 * kib));
  ASSERT_TRUE(h.runUntil([&] { return meter->bytes() == 2 * maxStreamWindow + 140 * kib; }));
  auto r1 = h.spawn(readN(s1, maxStreamWindow));
  ASSERT_TRUE(done(h, r1) && **r1);
  EXPECT_EQ(h.conn->writes().size(), 3U) << "A holds 256 KiB, its share is 100 KiB: no credit";
  EXPECT_FALSE(s3->hasRoom());
  EXPECT_FALSE(s5->hasRoom()) << "B holds 140 KiB of its 100";
  auto r5 = h.spawn(readN(s5, 140 * kib));
  ASSERT_TRUE(done(h, r5) && **r5);
  EXPECT_TRUE(s5->hasRoom());
  EXPECT_FALSE(s3->hasRoom());
  ASSERT_TRUE(h.runUntil([&] { return h.conn->writes().size() == 4; }));
  EXPECT_EQ(h.writesFrom(3).front(), wu(0, 5, 140 * kib));
  EXPECT_TRUE(meter->over());
  auto more = h.spawn(readN(s1, 1));  // parked for its credit
  h.runUntil([] { return false; }, 20ms);
  EXPECT_EQ(h.conn->writes().size(), 4U);
  // A is the only holder now: its share is the whole cap, and 60 KiB read
  // from stream 3 take A under it (the meter is still over: 196 KiB).
  auto r3 = h.spawn(readN(s3, 60 * kib));
  ASSERT_TRUE(done(h, r3) && **r3);
  ASSERT_TRUE(h.runUntil([&] { return h.conn->writes().size() == 5; }));
  EXPECT_EQ(h.writesFrom(4).front(), wu(0, 1, maxStreamWindow));
  EXPECT_TRUE(meter->over());
  h.conn->feed(dataFrames(1, 1, 'z'));
  ASSERT_TRUE(done(h, more) && **more);
  EXPECT_EQ(***more, "z");
}

asio::awaitable<bool> roomFor(std::shared_ptr<Stream> s) {
  co_await s->waitRoom();
  co_return true;
}

// A stream whose charge may not grow has no room, and its waitRoom ends
// once room comes, or at once when the stream's session ends.
TEST(Stream, WaitRoomEndsWithRoomOrWithTheSession) {
  auto meter = std::make_shared<base::ByteMeter>(100 * kib);
  Config cfg = quietConfig();
  cfg.bufferMeter = meter;
  Harness h(cfg, Session::Role::opening);
  const base::Charge a(meter->newAccount(0));
  auto o = h.spawn(h.sess->open(&a));
  ASSERT_TRUE(done(h, o) && **o);
  auto s = ***o;
  h.conn->feed(wu(flagAck, 1) + dataFrames(1, 200 * kib));
  ASSERT_TRUE(h.runUntil([&] { return meter->bytes() == 200 * kib; }));
  EXPECT_FALSE(s->hasRoom());
  auto room = h.spawn(roomFor(s));
  h.runUntil([] { return false; }, 20ms);
  EXPECT_FALSE(room->has_value());
  auto r = h.spawn(readN(s, 120 * kib));  // 80 KiB left, under the cap's low mark
  ASSERT_TRUE(done(h, r) && **r);
  ASSERT_TRUE(done(h, room));
  EXPECT_TRUE(s->hasRoom());

  h.conn->feed(dataFrames(1, 56 * kib));  // the rest of the window: 136 KiB
  ASSERT_TRUE(h.runUntil([&] { return meter->bytes() == 136 * kib; }));
  EXPECT_FALSE(s->hasRoom());
  auto ended = h.spawn(roomFor(s));
  h.runUntil([] { return false; }, 20ms);
  EXPECT_FALSE(ended->has_value());
  h.sess->close();
  ASSERT_TRUE(done(h, ended));
  EXPECT_TRUE(s->writeClosed());
  EXPECT_TRUE(s->hasRoom());
}

TEST(Stream, PeerFinBeforeAcceptMeansNoAcknowledgement) {
  Harness h;
  h.conn->feed(dataHdr(flagSyn, 1, 2) + "ab" + wu(flagFin, 1));
  auto s = h.acceptOne();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state(), StreamState::remoteClose);
  EXPECT_THAT(h.conn->writes(), IsEmpty());
  auto r = h.spawn(readN(s, 2));
  ASSERT_TRUE(done(h, r));
  EXPECT_EQ(***r, "ab");
  auto eof = h.spawn(readN(s, 1));
  ASSERT_TRUE(done(h, eof));
  EXPECT_TRUE((*eof)->error().isEof());
  auto w = h.spawn(writeStr(s, "ok"));
  ASSERT_TRUE(done(h, w));
  EXPECT_EQ(errorText(**w), "<ok 2>");
  auto c = h.spawn(s->close());
  ASSERT_TRUE(done(h, c));
  EXPECT_THAT(h.conn->writes(), ElementsAre(dataHdr(0, 1, 2), "ok", wu(flagFin, 1)));
  EXPECT_EQ(s->state(), StreamState::closed);
  EXPECT_EQ(h.sess->numStreams(), 0u);
}

TEST(Stream, LocalCloseThenPeerFin) {
  Harness h;
  h.conn->feed(wu(flagSyn, 1));
  auto s = h.acceptOne();
  ASSERT_TRUE(s);
  auto c = h.spawn(s->close());
  ASSERT_TRUE(done(h, c));
  auto c2 = h.spawn(s->close());  // a second close sends nothing
  ASSERT_TRUE(done(h, c2));
  EXPECT_TRUE(**c2);
  EXPECT_THAT(h.conn->writes(), ElementsAre(wu(flagAck, 1), wu(flagFin, 1)));
  EXPECT_EQ(s->state(), StreamState::localClose);
  auto w = h.spawn(writeStr(s, "x"));
  ASSERT_TRUE(done(h, w));
  EXPECT_EQ(errorText(**w), "stream closed");
  // Bytes the peer sends after our FIN are still delivered; its FIN completes the close.
  h.conn->feed(dataHdr(0, 1, 4) + "late" + wu(flagFin, 1));
  auto r = h.spawn(readN(s, 4));
  ASSERT_TRUE(done(h, r));
  EXPECT_EQ(***r, "late");
  EXPECT_EQ(s->state(), StreamState::closed);
  EXPECT_EQ(h.sess->numStreams(), 0u);
  EXPECT_EQ(h.conn->writes().size(), 2u);
}

TEST(Stream, CloseTimerResetsWhenThePeerNeverSendsFin) {
  Config cfg = quietConfig();
  // Long enough that a loaded machine cannot let the timer of stream 1 run
  // before stream 3's close, which is queued right behind it.
  cfg.streamCloseTimeout = 200ms;
  Harness h(cfg);
  h.conn->feed(wu(flagSyn, 1) + wu(flagSyn, 3) + wu(flagSyn, 5));
  auto s1 = h.acceptOne();
  auto s3 = h.acceptOne();
  auto s5 = h.acceptOne();
  ASSERT_TRUE(s1 && s3 && s5);
  h.spawn(s1->close());
  h.spawn(s3->close());
  h.spawn(s5->close());
  h.conn->feed(wu(flagFin, 3));  // only stream 3, between the others, completes its close
  ASSERT_TRUE(h.runUntil([&] { return h.conn->writes().size() == 8; }));
  EXPECT_THAT(h.writesFrom(3),
              ElementsAre(wu(flagFin, 1), wu(flagFin, 3), wu(flagFin, 5), wu(flagRst, 1), wu(flagRst, 5)));
  EXPECT_EQ(s1->state(), StreamState::closed);
  EXPECT_EQ(s5->state(), StreamState::closed);
  EXPECT_EQ(h.sess->numStreams(), 0u);
  h.conn->feed(wu(flagFin, 1));  // too late: a frame for a missing stream
  ASSERT_TRUE(h.runUntil([&] { return !h.logs.empty(); }));
  EXPECT_THAT(h.logs, ElementsAre("[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:4 StreamID:1 Length:0"));
  h.runUntil([] { return false; }, 300ms);
  EXPECT_EQ(h.conn->writes().size(), 8u);  // no RST for stream 3
}

// The receive ring against a plain string, through wrap-arounds, growth
// and drains.
TEST(Stream, ReceiveBufferKeepsBytesInOrderThroughWrapsAndGrowth) {
  RecvBuffer rb;
  std::string model;
  std::size_t next = 0;
  const std::size_t appends[] = {5, 3, 9, 1, 17, 4, 30, 2};
  const std::size_t takes[] = {4, 6, 2, 20, 1, 7, 40, 3};
  for (int round = 0; round < 40; ++round) {
    std::string in;
    for (std::size_t i = 0; i < appends[round % 8]; ++i) in += static_cast<char>('a' + next++ % 26);
    rb.append(in, 64);
    model += in;
    std::string out(takes[(round * 3) % 8], '\0');
    out.resize(rb.take(out));
    ASSERT_EQ(out, model.substr(0, out.size())) << round;
    model.erase(0, out.size());
    ASSERT_EQ(rb.size(), model.size()) << round;
  }
  std::string rest(model.size() + 5, '\0');
  rest.resize(rb.take(rest));
  EXPECT_EQ(rest, model);
  EXPECT_TRUE(rb.empty());
}

// Writes in place and loans against a plain string: a loan stays readable
// while the buffer grows under it, pieces end at the wrap, and a clear while
// a write or a loan is pending drops their bytes but not the storage they
// point into (ASan reports a use after free).
TEST(Stream, ReceiveBufferWritesInPlaceAndLendsThroughGrowthAndClears) {
  RecvBuffer rb;
  std::string model;
  char next = 0;
  auto fill = [&](std::span<char> room, std::size_t n) {
    std::string in;
    for (std::size_t i = 0; i < n; ++i) in += static_cast<char>('a' + next++ % 26);
    std::memcpy(room.data(), in.data(), n);
    return in;
  };
  const std::size_t writes[] = {3000, 700, 5000, 1, 9000, 4096};
  const std::size_t loans[] = {100, 4000, 1, 7000, 2500, 9000};
  for (int round = 0; round < 30; ++round) {
    // A loan taken first; the write behind it may make the buffer grow.
    std::span<const char> lent = rb.lend();
    ASSERT_EQ(std::string(lent.data(), lent.size()), model.substr(0, lent.size())) << round;
    const std::string lentCopy(lent.data(), lent.size());
    std::size_t want = writes[round % 6];
    while (want > 0) {
      auto room = rb.beginWrite(want, 16384);
      ASSERT_FALSE(room.empty());
      ASSERT_TRUE(rb.writing());
      const std::size_t n = std::min(room.size(), want);
      model += fill(room, n);
      rb.endWrite(n);
      want -= n;
    }
    ASSERT_EQ(std::string(lent.data(), lent.size()), lentCopy) << round;
    const std::size_t used = std::min(lent.size(), loans[round % 6]);
    rb.endLoan(used);
    model.erase(0, used);
    ASSERT_EQ(rb.size(), model.size()) << round;
  }
  std::string rest(model.size(), '\0');
  rest.resize(rb.take(rest));
  EXPECT_EQ(rest, model);
  EXPECT_TRUE(rb.empty());

  // Cleared under a pending write and a pending loan.
  auto room = rb.beginWrite(10, 64);
  std::memcpy(room.data(), "0123456789", 10);
  rb.endWrite(10);
  auto lent = rb.lend();
  ASSERT_EQ(lent.size(), 10u);
  room = rb.beginWrite(5, 64);
  rb.clear();
  EXPECT_EQ(std::string(lent.data(), lent.size()), "0123456789");
  std::memcpy(room.data(), "abcde", 5);
  rb.endWrite(5);
  rb.endLoan(10);
  EXPECT_TRUE(rb.empty());
  EXPECT_TRUE(rb.lend().empty());
}

// A large frame that arrives in pieces gets storage for the whole window
// with its first piece, so the pieces behind it never move what came before
// (they did when the storage doubled from 4 KiB up); a small frame still
// gets a small block.
TEST(Stream, ReceiveBufferSizesForALargeFrameAtItsFirstPiece) {
  constexpr std::size_t limit = 262144;
  auto where = [](RecvBuffer& rb) {
    const char* p = rb.lend().data();
    rb.endLoan(0);
    return p;
  };
  for (bool inPlace : {false, true}) {
    RecvBuffer rb;
    std::string model;
    auto add = [&](std::size_t n, std::size_t frame) {
      std::string in(n, static_cast<char>('a' + model.size() % 26));
      if (inPlace) {
        for (std::size_t done = 0; done < n;) {
          auto room = rb.beginWrite(n - done, limit, frame);
          ASSERT_FALSE(room.empty());
          const std::size_t k = std::min(room.size(), n - done);
          std::memcpy(room.data(), in.data() + done, k);
          rb.endWrite(k);
          done += k;
        }
      } else {
        rb.append(in, limit, frame);
      }
      model += in;
    };
    add(100, 32768);  // the first piece of a 32 KiB frame
    const char* first = where(rb);
    add(32768 - 100, 32768);
    for (int i = 0; i < 6; ++i) add(32768, 32768);
    EXPECT_EQ(where(rb), first) << inPlace;
    std::string out(model.size(), '\0');
    out.resize(rb.take(out));
    EXPECT_EQ(out, model) << inPlace;
    EXPECT_TRUE(rb.empty());
  }
  // A small frame starts small: the bytes of the next frame make the storage
  // grow, and move.
  RecvBuffer small;
  small.append(std::string(100, 'x'), limit, 100);
  const char* at = where(small);
  small.append(std::string(5000, 'y'), limit, 5000);
  EXPECT_NE(where(small), at);
  EXPECT_EQ(small.size(), 5100u);
}

TEST(Stream, WritesWaitForSendWindow) {
  Harness h;
  h.conn->feed(wu(flagSyn, 1));
  auto s = h.acceptOne();
  ASSERT_TRUE(s);
  auto full = h.spawn(writeStr(s, std::string(maxStreamWindow, 'a')));
  ASSERT_TRUE(done(h, full));
  EXPECT_EQ(errorText(**full), "<ok 262144>");
  EXPECT_THAT(h.writesFrom(1), ElementsAre(dataHdr(0, 1, maxStreamWindow), std::string(maxStreamWindow, 'a')));

  auto w = h.spawn(writeStr(s, std::string(kib, 'b')));
  h.runUntil([] { return false; }, 10ms);
  EXPECT_FALSE(w->has_value());
  EXPECT_EQ(h.conn->writes().size(), 3u);
  h.conn->feed(wu(0, 1, 100));
  ASSERT_TRUE(h.runUntil([&] { return h.conn->writes().size() == 5; }));
  EXPECT_THAT(h.writesFrom(3), ElementsAre(dataHdr(0, 1, 100), std::string(100, 'b')));
  h.runUntil([] { return false; }, 10ms);
  EXPECT_FALSE(w->has_value());
  h.conn->feed(wu(0, 1, 5000));
  ASSERT_TRUE(done(h, w));
  EXPECT_EQ(errorText(**w), "<ok 1024>");
  EXPECT_THAT(h.writesFrom(5), ElementsAre(dataHdr(0, 1, 924), std::string(924, 'b')));
}

TEST(Stream, ResetWakesBlockedReaderAndWriter) {
  Harness h;
  h.conn->feed(wu(flagSyn, 1) + wu(flagSyn, 3) + dataHdr(0, 3, 2) + "zz");
  auto s = h.acceptOne();
  auto s3 = h.acceptOne();
  ASSERT_TRUE(s && s3);
  auto full = h.spawn(writeStr(s, std::string(maxStreamWindow, 'a')));
  ASSERT_TRUE(done(h, full));
  auto w = h.spawn(writeStr(s, "more"));
  auto r = h.spawn(readN(s, 1));
  h.runUntil([] { return false; }, 10ms);
  ASSERT_FALSE(w->has_value() || r->has_value());
  h.conn->feed(wu(flagRst, 1) + wu(flagRst, 3));
  ASSERT_TRUE(h.runUntil([&] { return w->has_value() && r->has_value(); }));
  EXPECT_EQ(errorText(**w), "connection reset");
  EXPECT_EQ((*r)->error().text(), "connection reset");
  EXPECT_EQ(s->state(), StreamState::reset);
  // Buffered bytes are given up.
  auto r3 = h.spawn(readN(s3, 2));
  ASSERT_TRUE(done(h, r3));
  EXPECT_EQ((*r3)->error().text(), "connection reset");
  EXPECT_EQ(h.sess->numStreams(), 0u);
  EXPECT_FALSE(h.sess->isClosed());
}

TEST(Stream, LocalResetFailsBlockedCallsAndSendsRstOnce) {
  Harness h;
  h.conn->feed(wu(flagSyn, 1) + dataHdr(0, 1, 2) + "zz");
  auto s = h.acceptOne();
  ASSERT_TRUE(s);
  auto full = h.spawn(writeStr(s, std::string(maxStreamWindow, 'a')));
  ASSERT_TRUE(done(h, full));
  auto w = h.spawn(writeStr(s, "more"));
  h.runUntil([] { return false; }, 10ms);
  ASSERT_FALSE(w->has_value());
  const std::size_t before = h.conn->writes().size();
  auto reset = [](std::shared_ptr<Stream> st) -> asio::awaitable<bool> {
    co_await st->reset();
    co_await st->reset();  // a second reset sends nothing
    co_return true;
  };
  auto rs = h.spawn(reset(s));
  ASSERT_TRUE(h.runUntil([&] { return w->has_value() && rs->has_value(); }));
  EXPECT_EQ(errorText(**w), "connection reset");
  ASSERT_TRUE(h.runUntil([&] { return h.conn->writes().size() == before + 1; }));
  EXPECT_THAT(h.writesFrom(before), ElementsAre(wu(flagRst, 1)));
  // The two bytes that had arrived are dropped.
  auto r = h.spawn(readN(s, 2));
  ASSERT_TRUE(done(h, r));
  EXPECT_EQ((*r)->error().text(), "connection reset");
  EXPECT_EQ(h.sess->numStreams(), 0u);
  EXPECT_FALSE(h.sess->isClosed());
}

TEST(Stream, SecondFinEndsTheSession) {
  Harness h;
  h.conn->feed(wu(flagSyn | flagFin, 1) + wu(flagFin, 1));
  auto r = h.spawn(h.sess->accept());
  ASSERT_TRUE(done(h, r));
  // The stream may be taken before the second FIN ends the session.
  if (**r) r = h.spawn(h.sess->accept());
  ASSERT_TRUE(done(h, r));
  ASSERT_FALSE(**r);
  EXPECT_EQ((*r)->error().text(), "unexpected flag");
  EXPECT_THAT(h.logs, ElementsAre("[ERR] yamux: unexpected FIN flag in state 5"));
  EXPECT_EQ(h.conn->writes().back(), goAway(1));
}

TEST(Stream, AckFromPeerIsLoggedAndChangesNothing) {
  Harness h;
  h.conn->feed(wu(flagSyn, 1));
  auto s = h.acceptOne();
  ASSERT_TRUE(s);
  h.conn->feed(wu(flagAck, 1, 10));
  ASSERT_TRUE(h.runUntil([&] { return h.logs.size() == 2; }));
  EXPECT_THAT(h.logs,
              ElementsAre("[ERR] yamux: established stream without inflight SYN (no tracking entry)",
                          "[ERR] yamux: established stream without inflight SYN (didn't have semaphore)"));
  EXPECT_EQ(s->state(), StreamState::established);
}

TEST(Stream, SessionEndClosesStreams) {
  Config cfg = quietConfig();
  Harness h(cfg);
  h.conn->feed(wu(flagSyn, 1) + dataHdr(0, 1, 3) + "abc" + wu(flagSyn, 3));
  auto s = h.acceptOne();
  auto s3 = h.acceptOne();
  ASSERT_TRUE(s && s3);
  h.conn->blockWrites(true);
  auto pending = h.spawn(writeStr(s3, "stuck"));  // waits for its write result
  auto idle = h.spawn(readN(s3, 1));
  h.sess->close();
  ASSERT_TRUE(h.runUntil([&] { return pending->has_value() && idle->has_value(); }));
  EXPECT_EQ(errorText(**pending), "session shutdown");
  EXPECT_TRUE((*idle)->error().isEof());
  auto r = h.spawn(readN(s, 3));
  ASSERT_TRUE(done(h, r));
  EXPECT_EQ(***r, "abc");
  auto eof = h.spawn(readN(s, 1));
  ASSERT_TRUE(done(h, eof));
  EXPECT_TRUE((*eof)->error().isEof());
  auto w = h.spawn(writeStr(s, "x"));
  ASSERT_TRUE(done(h, w));
  EXPECT_EQ(errorText(**w), "stream closed");
  EXPECT_EQ(s->state(), StreamState::closed);
  auto c = h.spawn(s->close());
  ASSERT_TRUE(done(h, c));
  EXPECT_TRUE(**c);
}

TEST(Stream, FailedCreditIsReportedByTheNextRead) {
  Config cfg = quietConfig();
  cfg.connectionWriteTimeout = 30ms;
  Harness h(cfg);
  h.conn->feed(wu(flagSyn, 1) + dataFrames(1, 200 * kib));
  auto s = h.acceptOne();
  ASSERT_TRUE(s);
  h.conn->blockWrites(true);
  auto r = h.spawn(readN(s, 200 * kib));  // the last read makes credit due
  ASSERT_TRUE(done(h, r));
  ASSERT_TRUE(**r);  // no byte is lost
  EXPECT_EQ((***r).size(), 200 * kib);
  auto next = h.spawn(readN(s, 1));
  ASSERT_TRUE(done(h, next));
  ASSERT_FALSE(**next);
  EXPECT_EQ((*next)->error().text(), "connection write timeout");
}

// One request and reply with the transport failing at its n-th write, for
// every n: each step reports the failure and nothing hangs.
TEST(Stream, EveryWriteFailureEndsCleanly) {
  // Writes: ACK, Data header, payload, FIN.
  const char* wantLog[] = {
      "[ERR] yamux: Failed to write header: boom", "[ERR] yamux: Failed to write header: boom",
      "[ERR] yamux: Failed to write body: boom", "[ERR] yamux: Failed to write header: boom"};
  for (std::size_t n = 0; n <= 4; ++n) {
    Harness h;
    h.conn->failAt(n, base::Error("boom"), quorvane::test::FailOps::writes);
    h.conn->feed(dataHdr(flagSyn, 1, 3) + "req");
    struct Outcome {
      std::string accept, read, write;
      bool closed = false;
    };
    auto out = h.spawn([](std::shared_ptr<Session> sess) -> asio::awaitable<Outcome> {
      Outcome o;
      auto s = co_await sess->accept();
      if (!s) {
        o.accept = s.error().text();
        co_return o;
      }
      auto r = co_await readN(*s, 3);
      o.read = r ? *r : r.error().text();
      auto w = co_await writeStr(*s, "reply");
      o.write = w ? "ok" : w.error().text();
      o.closed = static_cast<bool>(co_await (*s)->close());
      co_return o;
    }(h.sess));
    ASSERT_TRUE(done(h, out)) << n;
    const Outcome& o = **out;
    if (n == 0) {
      EXPECT_EQ(o.accept, "boom");
    } else {
      EXPECT_EQ(o.accept, "");
      EXPECT_EQ(o.read, "req") << n;
      EXPECT_EQ(o.write, n < 3 ? "boom" : "ok") << n;
      EXPECT_TRUE(o.closed);
    }
    EXPECT_EQ(h.conn->writes().size(), n);
    if (n < 4) {
      EXPECT_THAT(h.logs, ElementsAre(wantLog[n])) << n;
      EXPECT_TRUE(h.sess->isClosed());
      auto a = h.spawn(h.sess->accept());
      ASSERT_TRUE(done(h, a));
      EXPECT_EQ((*a)->error().text(), "boom");
    } else {
      EXPECT_THAT(h.logs, IsEmpty());
      EXPECT_FALSE(h.sess->isClosed());
    }
  }
}

// Handed-over buffers: a release that counts, so a test sees when the
// session lets go of them.
int releasedBuffers = 0;
void countRelease(char* p) {
  delete[] p;
  ++releasedBuffers;
}
base::OwnedBytes owned(const std::string& text) {
  char* p = new char[text.size()];
  std::copy(text.begin(), text.end(), p);
  return base::OwnedBytes(p, text.size(), &countRelease);
}
asio::awaitable<base::Result<std::size_t>> handOver(std::shared_ptr<Stream> s, std::string text) {
  co_return co_await s->writeOwned(owned(text));
}

TEST(Stream, HandedOverWritesReturnOnceQueuedWithinTheStreamShare) {
  Config cfg = quietConfig();
  cfg.handedPerStream = 10;
  Harness h(cfg);
  h.conn->feed(wu(flagSyn, 1));
  auto s = h.acceptOne();
  ASSERT_TRUE(s);
  releasedBuffers = 0;
  h.conn->blockWrites(true);
  // 4 + 4 + 4 bytes: the third takes the stream to its share, so the fourth
  // waits for frames to leave. Nothing has been written yet.
  auto w1 = h.spawn(handOver(s, "aaaa"));
  auto w2 = h.spawn(handOver(s, "bbbb"));
  auto w3 = h.spawn(handOver(s, "cccc"));
  auto w4 = h.spawn(handOver(s, "dddd"));
  h.runUntil([] { return false; }, 10ms);
  ASSERT_TRUE(w1->has_value() && w2->has_value() && w3->has_value());
  EXPECT_EQ(errorText(**w3), "<ok 4>");
  EXPECT_FALSE(w4->has_value());
  EXPECT_EQ(releasedBuffers, 0);
  EXPECT_EQ(h.conn->writes().size(), 1u);  // the ACK
  h.conn->blockWrites(false);
  ASSERT_TRUE(done(h, w4));
  EXPECT_EQ(errorText(**w4), "<ok 4>");
  // The close's FIN leaves behind the last of them.
  auto closed = h.spawn([](std::shared_ptr<Stream> st) -> asio::awaitable<std::string> {
    auto c = co_await st->close();
    co_return c ? std::string("<ok>") : c.error().text();
  }(s));
  ASSERT_TRUE(done(h, closed));
  EXPECT_EQ(**closed, "<ok>");
  EXPECT_THAT(h.writesFrom(1),
              ElementsAre(dataHdr(0, 1, 4), "aaaa", dataHdr(0, 1, 4), "bbbb", dataHdr(0, 1, 4),
                          "cccc", dataHdr(0, 1, 4), "dddd", wu(flagFin, 1)));
  EXPECT_EQ(releasedBuffers, 4);
}

// Handed-over bytes stay in the buffer meter until their frame has left, and
// those the session drops unwritten when it ends go with the session, while
// the stream is still held.
TEST(Stream, HandedOverBytesCountInTheBufferMeterUntilWritten) {
  auto meter = std::make_shared<base::ByteMeter>(1024 * kib);
  Config cfg = quietConfig();
  cfg.bufferMeter = meter;
  Harness h(cfg);
  h.conn->feed(wu(flagSyn, 1));
  auto s = h.acceptOne();
  ASSERT_TRUE(s);
  h.conn->blockWrites(true);
  auto w1 = h.spawn(handOver(s, "aaaa"));
  auto w2 = h.spawn(handOver(s, "bbbbbb"));
  ASSERT_TRUE(done(h, w1) && done(h, w2));
  EXPECT_EQ(errorText(**w2), "<ok 6>");
  EXPECT_EQ(meter->bytes(), 10U);  // returned, not yet written
  h.conn->blockWrites(false);
  ASSERT_TRUE(h.runUntil([&] { return h.writesFrom(1).size() == 4; }));
  EXPECT_EQ(meter->bytes(), 0U);

  h.conn->blockWrites(true);
  auto w3 = h.spawn(handOver(s, "cccc"));
  auto w4 = h.spawn(handOver(s, "dd"));
  ASSERT_TRUE(done(h, w3) && done(h, w4));
  EXPECT_EQ(meter->bytes(), 6U);
  h.sess->close();
  // (The frame being written lets go once the closed transport fails its write.)
  EXPECT_TRUE(h.runUntil([&] { return meter->bytes() == 0; }));
  auto next = h.spawn(handOver(s, "e"));
  ASSERT_TRUE(done(h, next));
  EXPECT_EQ(errorText(**next), "session shutdown");
}

TEST(Stream, HandedOverWritesPastTheSessionCapWaitForTheirWrite) {
  Config cfg = quietConfig();
  cfg.handedPerSession = 6;
  Harness h(cfg);
  h.conn->feed(wu(flagSyn, 1) + wu(flagSyn, 3));
  auto s1 = h.acceptOne();
  auto s3 = h.acceptOne();
  ASSERT_TRUE(s1 && s3);
  h.conn->blockWrites(true);
  auto w1 = h.spawn(handOver(s1, "aaaa"));
  auto w3 = h.spawn(handOver(s3, "bbbb"));
  h.runUntil([] { return false; }, 10ms);
  EXPECT_TRUE(w1->has_value());
  EXPECT_FALSE(w3->has_value());  // over the cap: waits for its frame's write
  h.conn->blockWrites(false);
  ASSERT_TRUE(done(h, w3));
  EXPECT_EQ(errorText(**w3), "<ok 4>");
  EXPECT_THAT(h.writesFrom(2), ElementsAre(dataHdr(0, 1, 4), "aaaa", dataHdr(0, 3, 4), "bbbb"));
}

TEST(Stream, HandedOverWriteFailureIsReportedByTheNextWriteAndClose) {
  Harness h;
  h.conn->feed(wu(flagSyn, 1));
  auto s = h.acceptOne();
  ASSERT_TRUE(s);
  releasedBuffers = 0;
  // The write of the handed-over frame's header fails after the write
  // returned: the session ends, and the stream's next calls say why.
  h.conn->failAt(0, base::Error("boom"), quorvane::test::FailOps::writes);
  auto w = h.spawn(handOver(s, "data"));
  ASSERT_TRUE(done(h, w));
  EXPECT_EQ(errorText(**w), "<ok 4>");
  ASSERT_TRUE(h.runUntil([&] { return h.sess->isClosed(); }));
  auto next = h.spawn(handOver(s, "more"));
  auto plain = h.spawn(writeStr(s, "more"));
  auto closed = h.spawn([](std::shared_ptr<Stream> st) -> asio::awaitable<std::string> {
    auto c = co_await st->close();
    co_return c ? std::string("<ok>") : c.error().text();
  }(s));
  ASSERT_TRUE(done(h, next) && done(h, plain) && done(h, closed));
  EXPECT_EQ(errorText(**next), "boom");
  EXPECT_EQ(errorText(**plain), "boom");
  EXPECT_EQ(**closed, "boom");
  EXPECT_EQ(releasedBuffers, 2);
}

TEST(Stream, WaitReadableHoldsNoBuffer) {
  Harness h;
  h.conn->feed(wu(flagSyn, 1));
  auto s = h.acceptOne();
  ASSERT_TRUE(s);
  bool ready = false;
  asio::co_spawn(
      h.io,
      [s, &ready]() -> asio::awaitable<void> {
        co_await s->waitReadable();
        ready = true;
      },
      asio::detached);
  h.runUntil([] { return false; }, 10ms);
  EXPECT_FALSE(ready);
  h.conn->feed(dataHdr(0, 1, 1) + "q");
  ASSERT_TRUE(h.runUntil([&] { return ready; }));
  auto r = h.spawn(readN(s, 1));
  ASSERT_TRUE(done(h, r));
  EXPECT_EQ(***r, "q");
}

// A payload is read straight into its stream's buffer: a reset while that
// read waits drops the bytes and the session reads on; bytes lent to a
// writer stay put while more arrive and the buffer grows, and their credit
// is returned when the loan ends.
TEST(Stream, PayloadsReadInPlaceAndLentBytesSurviveResetsAndGrowth) {
  Harness h;
  h.conn->feed(wu(flagSyn, 1) + wu(flagSyn, 3) + wu(flagSyn, 5));
  auto s1 = h.acceptOne();
  auto s3 = h.acceptOne();
  auto s5 = h.acceptOne();
  ASSERT_TRUE(s1 && s3 && s5);
  const std::size_t acks = h.conn->writes().size();

  h.conn->feed(dataHdr(0, 1, 10 * kib) + std::string(4 * kib, 'x'));
  h.runUntil([] { return false; }, 10ms);  // the rest of stream 1's payload is awaited
  asio::co_spawn(h.io, s1->reset(), asio::detached);
  h.conn->feed(std::string(6 * kib, 'x') + dataHdr(0, 3, 5) + "hello");
  auto r3 = h.spawn(readN(s3, 5));
  ASSERT_TRUE(done(h, r3));
  EXPECT_EQ(***r3, "hello");
  auto r1 = h.spawn(readN(s1, 1));
  ASSERT_TRUE(done(h, r1));
  ASSERT_FALSE(**r1);
  EXPECT_EQ((*r1)->error().text(), "connection reset");

  h.conn->feed(dataHdr(0, 5, 100) + std::string(100, 'a'));
  h.runUntil([] { return false; }, 10ms);
  std::span<const char> lent = s5->lendBuffered();
  ASSERT_EQ(std::string(lent.data(), lent.size()), std::string(100, 'a'));
  h.conn->feed(dataFrames(5, 200 * kib, 'b'));
  h.runUntil([] { return false; }, 10ms);
  EXPECT_EQ(std::string(lent.data(), lent.size()), std::string(100, 'a'));
  const std::size_t before = h.conn->writes().size();
  auto ended = h.spawn([](std::shared_ptr<Stream> s) -> asio::awaitable<bool> {
    co_await s->endLoan(100);
    co_return true;
  }(s5));
  ASSERT_TRUE(done(h, ended));
  auto r5 = h.spawn(readN(s5, 200 * kib));
  ASSERT_TRUE(done(h, r5));
  EXPECT_EQ(***r5, std::string(200 * kib, 'b'));
  // One credit for everything read: it passed half the window.
  h.runUntil([&] { return h.conn->writes().size() > before; });
  EXPECT_THAT(h.writesFrom(before), ElementsAre(wu(0, 5, 100 + 200 * kib)));
  EXPECT_EQ(h.writesFrom(acks).front(), wu(flagRst, 1));
}

}  // namespace
}  // namespace quorvane::mux::testing
