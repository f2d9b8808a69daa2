#include "relay/session_events.hpp"

#include <string_view>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quorvane::relay {
namespace {

using mux::Event;

// Failures of the tunnel's connection end the session, and the line of the
// tunnel's end gives their cause: counted only.
bool countedOnly(Event e) {
  return e == Event::readFailed || e == Event::writeFailed || e == Event::keepAliveFailed;
}

// "... for stream N, which ...": the frame's own words.
std::string frameFor(const mux::Header& f, std::string_view which) {
  if (f.type == static_cast<std::uint8_t>(mux::FrameType::data) && f.length > 0) {
    return fmt::format("{} bytes of data for stream {}, {}, dropped", f.length, f.streamId, which);
  }
  return fmt::format("frame for stream {}, {}, ignored ({})", f.streamId, which, f);
}

// One event in words, from the relay's side (the peer is the tunnel client).
std::string describe(Event e, const mux::EventInfo& info) {
  const mux::Header& f = info.frame;
  switch (e) {
    case Event::lateFrame:
      return frameFor(f, "which has ended here");
    case Event::unknownStream:
      return frameFor(f, "which was never opened");
    case Event::refusedStream:
      return fmt::format("the client opened stream {}, refused (streams are opened by the relay)",
                         f.streamId);
    case Event::backlogFull:
      return fmt::format("stream {} refused: too many streams wait to be accepted", f.streamId);
    case Event::unexpectedAck:
      return fmt::format("ACK for stream {}, which waited for none", f.streamId);
    case Event::controlNotSent:
      return fmt::format(
          "could not send {}: {}",
          f.type == static_cast<std::uint8_t>(mux::FrameType::goAway) ? "Go Away" : "a Ping reply",
          info.error);
    case Event::invalidStreamId:
      return fmt::format("the client opened stream {}, an id of the relay's; the session ends",
                         f.streamId);
    case Event::duplicateStream:
      return fmt::format("the client opened stream {} twice; the session ends", f.streamId);
    case Event::unexpectedFin:
      return fmt::format("a second FIN for stream {}; the session ends", f.streamId);
    case Event::windowExceeded:
      return fmt::format(
          "{} bytes of data for stream {} with {} left in its window; the session ends", f.length,
          f.streamId, info.value);
    case Event::invalidVersion:
      return fmt::format("a frame of protocol version {}; the session ends", f.version);
    case Event::invalidType:
      return fmt::format("a frame of unknown type {}; the session ends", f.type);
    case Event::goAwayError:
      return fmt::format("the client sent Go Away with error code {}; the session ends", f.length);
    case Event::readFailed:
      return fmt::format("read failed: {}", info.error);
    case Event::writeFailed:
      return fmt::format("write failed: {}", info.error);
    case Event::keepAliveFailed:
      return fmt::format("keep-alive failed: {}", info.error);
  }
  return std::string(mux::eventName(e));
}

}  // namespace

SessionEvents::SessionEvents(std::string tunnel, std::shared_ptr<mux::EventCounts> totals)
    : tunnel_(std::move(tunnel)), totals_(std::move(totals)) {}

std::optional<std::string> SessionEvents::note(Event e, const mux::EventInfo& info,
                                               Clock::time_point now) {
  const auto i = static_cast<std::size_t>(e);
  if (totals_) ++(*totals_)[i];
  if (countedOnly(e)) return std::nullopt;
  PerEvent& p = events_[i];
  if (p.lastLogged && now - *p.lastLogged < logEvery) {
    ++p.unlogged;
    return std::nullopt;
  }
  std::string line = fmt::format("tunnel {}: yamux: {}", base::quote(tunnel_), describe(e, info));
  if (p.unlogged > 0) line += fmt::format(" (and {} more since the last line like it)", p.unlogged);
  p.lastLogged = now;
  p.unlogged = 0;
  return line;
}

std::optional<std::string> SessionEvents::finish() {
  std::string counts;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (events_[i].unlogged == 0) continue;
    if (!counts.empty()) counts += ", ";
    counts += fmt::format("{} {}", events_[i].unlogged, mux::eventName(static_cast<Event>(i)));
    events_[i].unlogged = 0;
  }
  if (counts.empty()) return std::nullopt;
  return fmt::format("tunnel {}: yamux events not logged before the session ended: {}",
                     base::quote(tunnel_), counts);
}

mux::EventObserver observeSession(std::shared_ptr<SessionEvents> events) {
  return [events = std::move(events)](Event e, const mux::EventInfo& info) {
    if (auto line = events->note(e, info, SessionEvents::Clock::now())) base::logLine(*line);
  };
}

asio::awaitable<void> logUnloggedAtEnd(std::shared_ptr<mux::Session> session,
                                       std::shared_ptr<SessionEvents> events) {
  (void)co_await session->waitClosed();
  if (auto line = events->finish()) base::logLine(*line);
}

}  // namespace quorvane::relay
