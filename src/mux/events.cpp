/*
 * Maps each session event to a fixed text label through one switch; the labels are string
 * literals, so the returned views stay valid for the whole run.
 */
#include "mux/events.hpp"

namespace quorvane::mux {

std::string_view eventName(Event e) {
  // There is no default case, so a compiler that checks switches over enums can warn when a new
  // enumerator has no label here.
  switch (e) {
    case Event::lateFrame:
      return "late_frame";
    case Event::unknownStream:
      return "unknown_stream";
    case Event::refusedStream:
      return "refused_stream";
    case Event::backlogFull:
      return "backlog_full";
    case Event::unexpectedAck:
      return "unexpected_ack";
    case Event::controlNotSent:
      return "control_not_sent";
    case Event::invalidStreamId:
      return "invalid_stream_id";
    case Event::duplicateStream:
      return "duplicate_stream";
    case Event::unexpectedFin:
      return "unexpected_fin";
    case Event::windowExceeded:
      return "window_exceeded";
    case Event::invalidVersion:
      return "invalid_version";
    case Event::invalidType:
      return "invalid_type";
    case Event::goAwayError:
      return "go_away_error";
    case Event::readFailed:
      return "read_failed";
    case Event::writeFailed:
      return "write_failed";
    case Event::keepAliveFailed:
      return "keepalive_failed";
  }
  // Reached only by a value outside the enumeration, such as 16 cast to Event, since the
  // enumerators run from 0 to 15.
  return "other";
}

}  // namespace quorvane::mux
