// Settings of a Yamux session. The client always uses the defaults; the
// durations are fields so tests can shorten them and the relay can set its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/byte_meter.hpp"
#include "mux/events.hpp"

namespace quorvane::mux {

// Streams opened by the peer and not yet taken by accept().
inline constexpr std::size_t acceptBacklog = 256;
// Streams opened by this end and not yet acknowledged by the peer; open()
// waits while this many are.
inline constexpr std::size_t maxUnackedStreams = 256;
// Frames waiting for the send task.
inline constexpr std::size_t sendQueueCapacity = 64;
// Each stream's receive window and its initial send window.
inline constexpr std::uint32_t maxStreamWindow = 262144;
// The transport is read through a buffer of this size: a Data frame's
// payload passes in pieces of at most this much, each one read through the
// transport's layers (WebSocket message, frame, network buffer). A session
// holds it only while bytes arrive, so its size costs an idle session nothing.
inline constexpr std::size_t readBufferSize = 32768;

struct Config {
  bool enableKeepAlive = true;
  // Pause before each keep-alive Ping.
  std::chrono::steady_clock::duration keepAliveInterval = std::chrono::seconds(30);
  // Limit on a frame's submission and on the wait for a Ping reply.
  std::chrono::steady_clock::duration connectionWriteTimeout = std::chrono::seconds(10);
  // After a local close, how long the peer has to send its FIN before RST.
  std::chrono::steady_clock::duration streamCloseTimeout = std::chrono::seconds(300);
  // Handed-over writes (Stream::writeOwned) return once their frames are
  // queued: at most this many of a stream's bytes wait in the send queue
  // before its writer waits for some to leave...
  std::size_t handedPerStream = 128 * 1024;
  // ...and at most this many across the session, beyond which such writes
  // wait for their frames to be written, as plain writes do.
  std::size_t handedPerSession = 4 * 1024 * 1024;
  // When set, the bytes buffered by the streams (received and unread, and
  // handed-over writes not yet written) are counted here, charged to the
  // accounts each stream was opened with (Session::open), and while a
  // stream's charge may not grow (base/byte_meter.hpp: the meter is over
  // its cap and an account of the stream holds its share) the stream
  // returns no credit: the peer can then send no more than the windows it
  // already holds. Credit held back is sent once the charge may grow again.
  // Several sessions may share one.
  std::shared_ptr<base::ByteMeter> bufferMeter;
  // When set, what the peer and the network do wrong (mux/events.hpp) is
  // reported here instead of being logged by the session, so that an owner
  // facing untrusted peers can count it and bound its own log.
  EventObserver onEvent;
};

}  // namespace quorvane::mux
