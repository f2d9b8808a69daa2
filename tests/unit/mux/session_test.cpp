#include "mux/session.hpp"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace quorvane::mux::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// Runs accept() to its end and returns its error text ("" for a stream).
std::string acceptError(Harness& h) {
  auto r = h.spawn(h.sess->accept());
  if (!h.runUntil([&] { return r->has_value(); })) return "<accept still waiting>";
  return **r ? std::string() : (*r)->error().text();
}

TEST(Session, AcceptAcknowledgesAndDataLeavesAsHeaderThenPayload) {
  Harness h;
  h.conn->feed(wu(flagSyn, 1));
  auto s = h.acceptOne();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id(), 1u);
  EXPECT_EQ(s->state(), StreamState::established);
  EXPECT_THAT(h.conn->writes(), ElementsAre(wu(flagAck, 1)));

  auto w = h.spawn(writeStr(s, "hello"));
  ASSERT_TRUE(h.runUntil([&] { return w->has_value(); }));
  ASSERT_TRUE(**w);
  EXPECT_EQ(***w, 5u);
  // The 12-byte header and the 5-byte payload are two separate writes.
  EXPECT_THAT(h.writesFrom(1), ElementsAre(dataHdr(0, 1, 5), "hello"));
}

TEST(Session, AcknowledgementsOfStreamsThatArriveTogetherLeaveInOneWrite) {
  Harness h;
  // Three SYNs in one read, the second with its first data; then a SYN and
  // a FIN for a stream the program has not taken yet: it gets no ACK.
  h.conn->feed(wu(flagSyn, 1) + dataHdr(flagSyn, 3, 2) + "hi" + wu(flagSyn, 5) +
               wu(flagSyn, 7) + wu(flagFin, 7));
  h.settle();
  const std::size_t before = h.conn->batchCount();
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 4; ++i) {
    auto s = h.acceptOne();
    ASSERT_TRUE(s);
    ids.push_back(s->id());
  }
  EXPECT_THAT(ids, ElementsAre(1u, 3u, 5u, 7u));
  // In order, each with credit 0 (the data that came is still unread).
  EXPECT_THAT(h.conn->writes(), ElementsAre(wu(flagAck, 1), wu(flagAck, 3), wu(flagAck, 5)));
  EXPECT_EQ(h.conn->batchCount() - before, 1u);
}

TEST(Session, SplitAndCoalescedInputIsReadTheSame) {
  // SYN 1 with 3 bytes of data, then SYN 3: fed whole, split at every
  // offset, and byte by byte.
  const std::string script = dataHdr(flagSyn, 1, 3) + "abc" + wu(flagSyn, 3);
  std::vector<std::vector<std::string>> feeds;
  feeds.push_back({script});
  for (std::size_t i = 1; i < script.size(); ++i) {
    feeds.push_back({script.substr(0, i), script.substr(i)});
  }
  std::vector<std::string> bytes;
  for (char c : script) bytes.emplace_back(1, c);
  feeds.push_back(bytes);

  // Also with a transport that hands over what it has without waiting.
  for (const bool readNow : {false, true}) {
    for (const auto& chunks : feeds) {
      Harness h;
      h.conn->answersReadNow = readNow;
      for (const auto& c : chunks) h.conn->feed(c);
      auto s1 = h.acceptOne();
      auto s3 = h.acceptOne();
      ASSERT_TRUE(s1 && s3) << chunks.size() << " chunks, first " << chunks[0].size();
      EXPECT_EQ(s1->id(), 1u);
      EXPECT_EQ(s3->id(), 3u);
      auto r = h.spawn(readN(s1, 3));
      ASSERT_TRUE(h.runUntil([&] { return r->has_value(); }));
      ASSERT_TRUE(**r);
      EXPECT_EQ(***r, "abc");
      EXPECT_THAT(h.conn->writes(), ElementsAre(wu(flagAck, 1), wu(flagAck, 3)));
      EXPECT_THAT(h.logs, IsEmpty());
    }
  }
}

TEST(Session, PingIsAnsweredWithAck) {
  Harness h;
  h.conn->feed(hdr(FrameType::ping, flagSyn, 0, 7));
  ASSERT_TRUE(h.runUntil([&] { return !h.conn->writes().empty(); }));
  EXPECT_THAT(h.conn->writes(), ElementsAre(hdr(FrameType::ping, flagAck, 0, 7)));
  EXPECT_FALSE(h.sess->isClosed());
}

TEST(Session, BacklogOf256ThenReset) {
  Harness h;
  std::string syns;
  for (std::uint32_t id = 1; id <= 2 * 257; id += 2) syns += wu(flagSyn, id);
  h.conn->feed(syns);
  const std::uint32_t refused = 2 * 256 + 1;
  ASSERT_TRUE(h.runUntil([&] { return !h.conn->writes().empty(); }));
  EXPECT_THAT(h.conn->writes(), ElementsAre(wu(flagRst, refused)));
  EXPECT_THAT(h.logs, ElementsAre("[WARN] yamux: backlog exceeded, forcing connection reset",
                                  fmt::format("[WARN] yamux: frame for missing stream: "
                                              "Vsn:0 Type:1 Flags:1 StreamID:{} Length:0",
                                              refused)));
  // The 256 waiting streams are still delivered, in order.
  for (std::uint32_t id = 1; id < refused; id += 2) {
    auto s = h.acceptOne();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id(), id);
  }
  EXPECT_EQ(h.conn->writes().size(), 257u);
  EXPECT_EQ(h.conn->writes().back(), wu(flagAck, refused - 2));
}

TEST(Session, DuplicateSynSendsGoAwayAndEnds) {
  Harness h;
  h.conn->feed(wu(flagSyn, 1) + wu(flagSyn, 1));
  EXPECT_EQ(acceptError(h), "");  // the first stream is still handed out...
  EXPECT_EQ(acceptError(h), "duplicate stream initiated");
  EXPECT_THAT(h.logs, ElementsAre("[ERR] yamux: duplicate stream declared"));
  // ...but its acknowledgement may or may not leave first; Go Away 1 does.
  ASSERT_FALSE(h.conn->writes().empty());
  EXPECT_TRUE(std::ranges::count(h.conn->writes(), goAway(1)) == 1);
  EXPECT_TRUE(h.conn->isClosed());
}

TEST(Session, FramesThatEndTheSession) {
  struct Case {
    std::string frame;
    const char* cause;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {rawHdr(1, 1, flagSyn, 1, 0), "invalid protocol version",
       {"[ERR] yamux: Invalid protocol version: 1"}},
      {rawHdr(0, 4, 0, 0, 0), "invalid msg type", {}},
      {goAway(1), "yamux protocol error", {"[ERR] yamux: received protocol error go away"}},
      {goAway(2), "remote yamux internal error", {"[ERR] yamux: received internal error go away"}},
      {goAway(3), "unexpected go away received", {"[ERR] yamux: received unexpected go away"}},
      {goAway(0xffffffff), "unexpected go away received",
       {"[ERR] yamux: received unexpected go away"}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.conn->feed(c.frame);
    EXPECT_EQ(acceptError(h), c.cause);
    EXPECT_EQ(h.logs, c.logs) << c.cause;
    EXPECT_THAT(h.conn->writes(), IsEmpty()) << c.cause;  // no Go Away of our own
    EXPECT_TRUE(h.conn->isClosed()) << c.cause;
  }
}

TEST(Session, GoAwayNormalChangesNothing) {
  Harness h;
  h.conn->feed(goAway(0) + wu(flagSyn, 5));
  auto s = h.acceptOne();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id(), 5u);
  EXPECT_FALSE(h.sess->isClosed());
  EXPECT_THAT(h.logs, IsEmpty());
}

TEST(Session, FramesForMissingStreamsAreSkipped) {
  Harness h;
  h.conn->feed(wu(flagFin, 9) + dataHdr(0, 9, 5) + "xxxxx" + dataHdr(0, 11, 0) +
               wu(flagSyn, 13));
  auto s = h.acceptOne();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id(), 13u);
  EXPECT_THAT(h.logs,
              ElementsAre("[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:4 StreamID:9 Length:0",
                          "[WARN] yamux: Discarding data for stream: 9",
                          "[WARN] yamux: frame for missing stream: Vsn:0 Type:0 Flags:0 StreamID:11 Length:0"));
}

TEST(Session, CloseTwiceKeepsFirstCause) {
  Harness h;
  h.sess->close();
  h.sess->close();
  EXPECT_TRUE(h.sess->isClosed());
  EXPECT_EQ(acceptError(h), "session shutdown");
  EXPECT_EQ(acceptError(h), "session shutdown");
  h.settle();
  EXPECT_EQ(h.conn->closes(), 1);
  // A later transport failure does not replace the cause.
  h.conn->feedEnd(base::Error("read failed"));
  h.settle();
  EXPECT_EQ(acceptError(h), "session shutdown");
  EXPECT_THAT(h.logs, IsEmpty());
  EXPECT_THAT(h.conn->writes(), IsEmpty());
}

TEST(Session, TransportEndsAndFailures) {
  struct Case {
    std::string before;
    base::Error end;
    const char* cause;
    bool eofIdentity;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"", base::Error::eof(), "EOF", true, {}},
      {wu(flagSyn, 1).substr(0, 5), base::Error::eof(), "unexpected EOF", false,
       {"[ERR] yamux: Failed to read header: unexpected EOF"}},
      {"", base::Error::wsClose(1006, "unexpected EOF"),
       "websocket: close 1006 (abnormal closure): unexpected EOF", false,
       {"[ERR] yamux: Failed to read header: websocket: close 1006 (abnormal closure): unexpected EOF"}},
      {"", base::Error::connectionReset("read tcp: connection reset by peer"),
       "read tcp: connection reset by peer", false, {}},
      // A peer's close reason that says the connection was closed or reset
      // keeps the session quiet too; other reasons are logged.
      {"", base::Error("websocket: close 1000 (normal): peer closed"),
       "websocket: close 1000 (normal): peer closed", false, {}},
      {"", base::Error("websocket: close 1001 (going away): connection reset by peer"),
       "websocket: close 1001 (going away): connection reset by peer", false, {}},
      {"", base::Error("websocket: close 1000 (normal): bye"), "websocket: close 1000 (normal): bye", false,
       {"[ERR] yamux: Failed to read header: websocket: close 1000 (normal): bye"}},
      {"", base::Error::closed(), "use of closed network connection", false, {}},
  };
  // Each end also behind a whole frame, from a transport that hands over
  // what it has without waiting: the end is then found between frames,
  // without a read that waits, and must end the session the same way.
  for (const bool readNow : {false, true}) {
    for (const auto& c : cases) {
      Harness h;
      if (readNow) {
        h.conn->answersReadNow = true;
        h.conn->feed(hdr(FrameType::ping, flagSyn, 0, 7));
      }
      if (!c.before.empty()) h.conn->feed(c.before);
      h.conn->feedEnd(c.end);
      auto r = h.spawn(h.sess->accept());
      ASSERT_TRUE(h.runUntil([&] { return r->has_value(); }));
      ASSERT_FALSE(**r);
      EXPECT_EQ((*r)->error().text(), c.cause) << readNow;
      EXPECT_EQ((*r)->error().isEof(), c.eofIdentity) << c.cause;
      EXPECT_EQ(h.logs, c.logs) << c.cause << " " << readNow;
      EXPECT_TRUE(h.conn->isClosed());
    }
  }
}

TEST(Session, AFailureReportedOnceIsNotLostWhenFoundWithoutWaiting) {
  // The failure comes once, then only the end: found by a waiting read or
  // between frames without one, it is the session's cause all the same.
  for (const bool readNow : {false, true}) {
    Harness h;
    h.conn->answersReadNow = readNow;
    h.conn->feed(hdr(FrameType::ping, flagSyn, 0, 7));
    h.conn->nextReadFails = base::Error("read: broken");
    h.conn->feedEnd(base::Error::eof());
    auto r = h.spawn(h.sess->accept());
    ASSERT_TRUE(h.runUntil([&] { return r->has_value(); }));
    ASSERT_FALSE(**r);
    EXPECT_EQ((*r)->error().text(), "read: broken") << readNow;
    EXPECT_THAT(h.logs, ElementsAre("[ERR] yamux: Failed to read header: read: broken")) << readNow;
  }
}

TEST(Session, TransportEndsInsideAPayload) {
  struct Case {
    base::Error end;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      // End-of-stream: what came is delivered, the next header read ends the session.
      {base::Error::eof(), {}},
      {base::Error("read: connection reset by peer"),
       {"[ERR] yamux: Failed to read stream data: read: connection reset by peer"}},
  };
  for (const bool readNow : {false, true}) {
    for (const auto& c : cases) {
      Harness h;
      h.conn->answersReadNow = readNow;
      h.conn->feed(wu(flagSyn, 1));
      auto s = h.acceptOne();
      ASSERT_TRUE(s);
      h.conn->feed(dataHdr(0, 1, 10) + "abc");
      h.conn->feedEnd(c.end);
      EXPECT_EQ(acceptError(h), c.end.text());
      EXPECT_EQ(h.logs, c.logs);
      auto r = h.spawn(readN(s, 3));
      ASSERT_TRUE(h.runUntil([&] { return r->has_value(); }));
      EXPECT_EQ(***r, "abc");
      auto eof = h.spawn(readN(s, 1));
      ASSERT_TRUE(h.runUntil([&] { return eof->has_value(); }));
      EXPECT_TRUE((*eof)->error().isEof());
    }
  }
}

TEST(Session, FailedWriteEndsTheSession) {
  Harness h;
  h.conn->failAt(0, base::Error("write: broken pipe"), quorvane::test::FailOps::writes);
  h.conn->feed(wu(flagSyn, 1));
  EXPECT_EQ(acceptError(h), "write: broken pipe");
  EXPECT_EQ(acceptError(h), "write: broken pipe");
  EXPECT_THAT(h.logs, ElementsAre("[ERR] yamux: Failed to write header: write: broken pipe"));
  EXPECT_TRUE(h.sess->isClosed());
}

TEST(Session, SubmissionTimesOutOnBlockedTransport) {
  Config cfg = quietConfig();
  cfg.connectionWriteTimeout = 30ms;
  Harness h(cfg);
  h.conn->blockWrites(true);
  h.conn->feed(wu(flagSyn, 1) + wu(flagSyn, 3));
  // The acknowledgement cannot be written: the accept fails, the session runs on.
  EXPECT_EQ(acceptError(h), "connection write timeout");
  EXPECT_FALSE(h.sess->isClosed());
  h.conn->blockWrites(false);
  auto s = h.acceptOne();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id(), 3u);
  // The first acknowledgement was queued, so it still leaves.
  EXPECT_THAT(h.conn->writes(), ElementsAre(wu(flagAck, 1), wu(flagAck, 3)));
}

// A writer whose buffer is reused at once when its write returns.
asio::awaitable<std::string> writeThenScribble(std::shared_ptr<Stream> s, std::string data) {
  auto r = co_await s->write(std::span<const char>(data));
  std::fill(data.begin(), data.end(), 'X');
  co_return r ? std::string("<ok>") : r.error().text();
}

TEST(Session, GivenUpWritesStillLeaveWithTheirOwnBytes) {
  Config cfg = quietConfig();
  cfg.connectionWriteTimeout = 30ms;
  Harness h(cfg);
  h.conn->feed(wu(flagSyn, 1) + wu(flagSyn, 3));
  auto s1 = h.acceptOne();
  auto s3 = h.acceptOne();
  ASSERT_TRUE(s1 && s3);
  h.conn->blockWrites(true);
  // The first frame is in the batch being written (its header blocks), the
  // second waits in the queue; both writers give up and scribble over their
  // buffers, which were borrowed until then.
  auto w1 = h.spawn(writeThenScribble(s1, "hello"));
  auto w3 = h.spawn(writeThenScribble(s3, "world"));
  ASSERT_TRUE(h.runUntil([&] { return w1->has_value() && w3->has_value(); }));
  EXPECT_EQ(**w1, "connection write timeout");
  EXPECT_EQ(**w3, "connection write timeout");
  h.conn->blockWrites(false);
  ASSERT_TRUE(h.runUntil([&] { return h.conn->writes().size() == 6; }));
  EXPECT_THAT(h.writesFrom(2), ElementsAre(dataHdr(0, 1, 5), "hello", dataHdr(0, 3, 5), "world"));
  EXPECT_FALSE(h.sess->isClosed());
}

TEST(Session, PingRepliesWaitForRoomInTheSendQueue) {
  Config cfg = quietConfig();
  cfg.connectionWriteTimeout = 50ms;
  Harness h(cfg);
  h.conn->blockWrites(true);
  // One reply is taken by the send task (blocked in its write), 64 fill the
  // queue, and one of 66 finds no room within the limit.
  std::string pings;
  for (std::uint32_t v = 0; v < 66; ++v) pings += hdr(FrameType::ping, flagSyn, 0, v);
  h.conn->feed(pings);
  ASSERT_TRUE(h.runUntil([&] { return !h.logs.empty(); }));
  h.runUntil([] { return false; }, 20ms);
  EXPECT_THAT(h.logs, ElementsAre("[WARN] yamux: failed to send ping reply: connection write timeout"));
  h.conn->blockWrites(false);
  ASSERT_TRUE(h.runUntil([&] { return h.conn->writes().size() == 65; }));
  // Replies may leave in any order, each once.
  std::set<std::string> seen(h.conn->writes().begin(), h.conn->writes().end());
  EXPECT_EQ(seen.size(), 65u);
  for (std::uint32_t v = 0; v < 66; ++v) seen.erase(hdr(FrameType::ping, flagAck, 0, v));
  EXPECT_THAT(seen, IsEmpty());
}

TEST(Session, PingFloodStopsTheReceiveTaskInsteadOfPilingUp) {
  Config cfg = quietConfig();
  cfg.connectionWriteTimeout = 5s;
  Harness h(cfg);
  h.conn->blockWrites(true);
  std::string pings;
  for (std::uint32_t v = 0; v < 300; ++v) pings += hdr(FrameType::ping, flagSyn, 0, v);
  h.conn->feed(pings + wu(flagSyn, 1));
  h.runUntil([] { return false; }, 20ms);
  EXPECT_EQ(h.sess->numStreams(), 0u);  // the SYN behind the pings is not read yet
  h.conn->blockWrites(false);
  ASSERT_TRUE(h.runUntil([&] { return h.conn->writes().size() == 300; }));
  EXPECT_EQ(h.sess->numStreams(), 1u);
  EXPECT_THAT(h.logs, IsEmpty());
}

TEST(Session, KeepAliveTimeout) {
  Config cfg;
  cfg.keepAliveInterval = 20ms;
  cfg.connectionWriteTimeout = 40ms;
  Harness h(cfg);
  auto r = h.spawn(h.sess->accept());
  ASSERT_TRUE(h.runUntil([&] { return r->has_value(); }));
  ASSERT_FALSE(**r);
  EXPECT_EQ((*r)->error().text(), "keepalive timeout");
  EXPECT_THAT(h.conn->writes(), ElementsAre(hdr(FrameType::ping, flagSyn, 0, 0)));
  EXPECT_THAT(h.logs, ElementsAre("[ERR] yamux: keepalive failed: i/o deadline reached"));
  EXPECT_TRUE(h.conn->isClosed());
}

TEST(Session, KeepAlivePingsCountUpWhenAnswered) {
  Config cfg;
  cfg.keepAliveInterval = 10ms;
  cfg.connectionWriteTimeout = 2s;
  Harness h(cfg);
  for (std::uint32_t v = 0; v < 3; ++v) {
    ASSERT_TRUE(h.runUntil([&] { return h.conn->writes().size() == v + 1; }));
    EXPECT_EQ(h.conn->writes()[v], hdr(FrameType::ping, flagSyn, 0, v));
    h.conn->feed(hdr(FrameType::ping, flagAck, 0, v));
  }
  EXPECT_FALSE(h.sess->isClosed());
  EXPECT_THAT(h.logs, IsEmpty());
}

// One stream's whole life (SYN with a request, a reply, both FINs) with the
// transport failing at its n-th read or write, for every n until the
// scenario runs clean: the failure ends the session with the transport's
// error as its cause, every stream call that fails reports that cause or the
// end of the session, nothing waits forever, and nothing is left behind.
TEST(Session, EveryTransportFailureEndsTheSessionWithItsCause) {
  const std::string injected = "mem stream: injected failure";
  struct Outcome {
    std::vector<std::string> errors;  // the failed calls' texts, in order
    std::string read;
    bool sawEnd = false;
  };
  bool clean = false;
  std::size_t walked = 0;
  for (std::size_t n = 0; n < 64 && !clean; ++n, ++walked) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    std::weak_ptr<Session> weakSession;
    std::weak_ptr<Stream> weakStream;
    {
      Harness h;
      weakSession = h.sess;
      h.conn->failAt(n);
      h.conn->feed(dataHdr(flagSyn, 1, 3) + "req");
      h.conn->feed(wu(flagFin, 1));
      auto out = h.spawn([](std::shared_ptr<Session> sess, std::weak_ptr<Stream>& ws) -> asio::awaitable<Outcome> {
        Outcome o;
        auto s = co_await sess->accept();
        if (!s) {
          o.errors.push_back(s.error().text());
          co_return o;
        }
        ws = *s;
        auto r = co_await readN(*s, 3);
        if (r) o.read = *r; else o.errors.push_back(r.error().text());
        auto w = co_await writeStr(*s, "reply");
        if (!w) o.errors.push_back(w.error().text());
        (void)co_await (*s)->close();
        std::vector<char> buf(8);
        auto end = co_await (*s)->read(std::span<char>(buf));
        if (!end && end.error().isEof()) o.sawEnd = true;
        else if (!end) o.errors.push_back(end.error().text());
        co_return o;
      }(h.sess, weakStream));
      ASSERT_TRUE(h.runUntil([&] { return out->has_value(); })) << "the stream's calls hang";
      const Outcome& o = **out;
      if (!h.conn->failed()) {
        clean = true;
        EXPECT_THAT(o.errors, IsEmpty());
        EXPECT_EQ(o.read, "req");
        EXPECT_TRUE(o.sawEnd);
        EXPECT_FALSE(h.sess->isClosed());
        EXPECT_THAT(h.logs, IsEmpty());
      } else {
        // The cause is kept: a later accept gives the transport's error.
        ASSERT_TRUE(h.runUntil([&] { return h.sess->isClosed(); }));
        EXPECT_EQ(acceptError(h), injected);
        EXPECT_EQ(h.conn->closes(), 1);
        for (const auto& e : o.errors) {
          EXPECT_TRUE(e == injected || e == "session shutdown" || e == "connection reset") << e;
        }
        // A failure before the request was read shows in the stream's calls;
        // later ones may leave them all successful (the FIN was in).
        if (o.read != "req") {
          EXPECT_THAT(o.errors, Not(IsEmpty()));
        }
      }
    }
    EXPECT_TRUE(weakStream.expired()) << "the stream outlived its session";
    EXPECT_TRUE(weakSession.expired()) << "the session outlived its harness";
  }
  EXPECT_TRUE(clean) << "the scenario never ran without a failure";
  // Reads of the SYN, the data, the FIN; writes of the ACK, the reply, the FIN.
  EXPECT_GE(walked, 6u);
}

}  // namespace
}  // namespace quorvane::mux::testing
