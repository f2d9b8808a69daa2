// Copying one byte stream into another through the shared 32 KiB relay
// buffers. A buffer is borrowed only once the source has bytes and returned
// before the next wait, so an idle copy holds none.
#pragma once

#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "base/byte_meter.hpp"
#include "base/conn.hpp"

namespace quorvane::httpwire {

// Why a copy ended.
enum class CopyEnd {
  sourceEnded,   // the source reached its end (EOF)
  sourceFailed,  // a read failed
  sinkFailed,    // a write failed
};

// What a copy has moved so far, for callers that count bytes or watch for
// idle connections.
struct CopyProgress {
  std::uint64_t bytes = 0;
  std::uint64_t* total = nullptr;  // also counted here when set
  std::chrono::steady_clock::time_point lastActive{};
  // When set, the bytes read and not yet written are charged here.
  base::Charge* charge = nullptr;
  // With waitForRoom, the copy reads only while its destination has room
  // (base::Conn::hasRoom); a destination that is gone while the copy waits
  // for room ends the copy at once (sinkFailed).
  bool waitForRoom = false;
};

// Copies src to dst until src ends or a read or a write fails.
asio::awaitable<CopyEnd> copyStream(base::Conn& src, base::Conn& dst, CopyProgress* progress = nullptr);

}  // namespace quorvane::httpwire
