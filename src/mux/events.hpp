// What a Yamux session tells its owner about the peer and the network: frames
// it could not use, streams it refused, protocol errors and failures of the
// transport. An owner that sets Config::onEvent is told each one, as it
// happens, and the session writes no log line of its own for it; without
// one, the session logs each event as it always has (the client's texts).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "mux/frame.hpp"

namespace quorvane::mux {

enum class Event : std::uint8_t {
  // The session goes on:
  lateFrame,       // for a stream that was open and has ended here: sent before the peer knew
  unknownStream,   // for a stream id that was never opened
  refusedStream,   // the peer opened a stream that this end does not take (RST sent)
  backlogFull,     // the peer opened a stream past the accept backlog (RST sent)
  unexpectedAck,   // ACK for a stream that waits for none
  controlNotSent,  // a Go Away or a Ping reply could not be sent
  // The session ends:
  invalidStreamId,  // the peer opened a stream with an id of this end's
  duplicateStream,  // the peer opened a stream that is open
  unexpectedFin,    // FIN on a stream the peer had closed already
  windowExceeded,   // Data past the stream's receive window
  invalidVersion,   // a header of another protocol version
  invalidType,      // a frame type that does not exist
  goAwayError,      // the peer's Go Away with an error code
  readFailed,       // the transport's read failed (other than an ordinary end)
  writeFailed,      // the transport's write failed
  keepAliveFailed,  // a keep-alive Ping was not answered in time or not sent
};
inline constexpr std::size_t eventKinds = static_cast<std::size_t>(Event::keepAliveFailed) + 1;

// The event's name as a metric label: "late_frame", "unknown_stream", ...
std::string_view eventName(Event e);

// What the session knows about an event, valid during the call.
struct EventInfo {
  // The frame it concerns (id and flags only for unexpectedAck and
  // unexpectedFin); zero for the failures of the transport.
  Header frame{};
  // windowExceeded: the stream's receive window left; unexpectedFin: the
  // stream's state (StreamState).
  std::uint32_t value = 0;
  // The failure's text, for readFailed, writeFailed, controlNotSent and
  // keepAliveFailed.
  std::string_view error;
};

inline EventInfo aboutFrame(const Header& h, std::uint32_t value = 0) {
  EventInfo info;
  info.frame = h;
  info.value = value;
  return info;
}
inline EventInfo aboutFailure(std::string_view error, const Header& h = {}) {
  EventInfo info;
  info.frame = h;
  info.error = error;
  return info;
}

// Called on the session's executor, from inside the session: it must not
// wait, and must not call back into the session.
using EventObserver = std::function<void(Event, const EventInfo&)>;

// Counts by event, indexed by the enumeration.
using EventCounts = std::array<std::uint64_t, eventKinds>;

}  // namespace quorvane::mux
