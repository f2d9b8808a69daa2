#include "relay/session_events.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvane::relay {
namespace {

using mux::Event;
using mux::FrameType;
using namespace std::chrono_literals;

mux::EventInfo dataFor(std::uint32_t id, std::uint32_t n) {
  return mux::aboutFrame(mux::makeHeader(FrameType::data, 0, id, n));
}

// One line per session and event in any minute; the next one says how many
// went unlogged; each event has its own minute, each session its own lines,
// and the totals count everything.
TEST(SessionEvents, LogsOncePerMinuteAndEventAndCountsAll) {
  struct Step {
    Event event;
    std::chrono::milliseconds at;  // since the start
    std::optional<std::string> line;
  };
  const std::string unknown =
      R"(tunnel "x": yamux: 3 bytes of data for stream 1001, which was never opened, dropped)";
  const Step steps[] = {
      {Event::unknownStream, 0ms, unknown},
      {Event::unknownStream, 1s, std::nullopt},
      {Event::unknownStream, 59999ms, std::nullopt},
      {Event::unknownStream, 60s, unknown + " (and 2 more since the last line like it)"},
      {Event::lateFrame, 61s,
       R"(tunnel "x": yamux: 3 bytes of data for stream 1001, which has ended here, dropped)"},
      {Event::refusedStream, 61s,
       R"(tunnel "x": yamux: the client opened stream 1001, refused (streams are opened by the relay))"},
      {Event::refusedStream, 62s, std::nullopt},
      {Event::unknownStream, 200s, unknown},  // nothing unlogged since the last line
      {Event::unknownStream, 201s, std::nullopt},
      {Event::readFailed, 202s, std::nullopt},  // only counted: the tunnel's end says it
      {Event::readFailed, 400s, std::nullopt},
  };
  auto totals = std::make_shared<mux::EventCounts>();
  SessionEvents events("x", totals);
  const auto start = SessionEvents::Clock::time_point{} + 1000h;
  for (const Step& s : steps) {
    EXPECT_EQ(events.note(s.event, dataFor(1001, 3), start + s.at), s.line)
        << mux::eventName(s.event) << " at " << s.at.count() << " ms";
  }
  EXPECT_EQ(
      events.finish(),
      R"(tunnel "x": yamux events not logged before the session ended: 1 unknown_stream, 1 refused_stream)");
  EXPECT_EQ(events.finish(), std::nullopt);

  // Another session: its own minute, the same totals.
  SessionEvents other("y", totals);
  EXPECT_EQ(other.note(Event::unknownStream, dataFor(7, 1), start + 201s),
            R"(tunnel "y": yamux: 1 bytes of data for stream 7, which was never opened, dropped)");
  EXPECT_EQ(other.finish(), std::nullopt);

  mux::EventCounts want{};
  want[static_cast<std::size_t>(Event::unknownStream)] = 7;
  want[static_cast<std::size_t>(Event::lateFrame)] = 1;
  want[static_cast<std::size_t>(Event::refusedStream)] = 2;
  want[static_cast<std::size_t>(Event::readFailed)] = 2;
  EXPECT_EQ(*totals, want);
}

// The words of the events a tunnel client can cause and the session goes on
// with, and of some that end it.
TEST(SessionEvents, LinesSayWhatHappened) {
  struct Case {
    Event event;
    mux::EventInfo info;
    const char* line;
  };
  const Case cases[] = {
      {Event::unknownStream,
       mux::aboutFrame(mux::makeHeader(FrameType::windowUpdate, mux::flagRst, 9, 0)),
       "frame for stream 9, which was never opened, ignored (Vsn:0 Type:1 Flags:8 StreamID:9 "
       "Length:0)"},
      {Event::lateFrame, mux::aboutFrame(mux::makeHeader(FrameType::data, 0, 5, 0)),
       "frame for stream 5, which has ended here, ignored (Vsn:0 Type:0 Flags:0 StreamID:5 "
       "Length:0)"},
      {Event::unexpectedAck, mux::aboutFrame(mux::Header{0, 0, mux::flagAck, 3, 0}),
       "ACK for stream 3, which waited for none"},
      {Event::controlNotSent,
       mux::aboutFailure("connection write timeout",
                         mux::makeHeader(FrameType::ping, mux::flagAck, 0, 4)),
       "could not send a Ping reply: connection write timeout"},
      {Event::windowExceeded,
       mux::aboutFrame(mux::makeHeader(FrameType::data, 0, 1, 300000), 262144),
       "300000 bytes of data for stream 1 with 262144 left in its window; the session ends"},
      {Event::invalidStreamId,
       mux::aboutFrame(mux::makeHeader(FrameType::windowUpdate, mux::flagSyn, 3, 0)),
       "the client opened stream 3, an id of the relay's; the session ends"},
      {Event::goAwayError, mux::aboutFrame(mux::makeHeader(FrameType::goAway, 0, 0, 1)),
       "the client sent Go Away with error code 1; the session ends"},
  };
  for (const auto& c : cases) {
    SessionEvents events("t", nullptr);
    EXPECT_EQ(events.note(c.event, c.info, SessionEvents::Clock::now()),
              std::string(R"(tunnel "t": yamux: )") + c.line);
  }
}

}  // namespace
}  // namespace quorvane::relay
