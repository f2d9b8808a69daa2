// How often the log tells of per-address limits being hit, for the whole
// process: within a minute of the first hit of a cause, the first few
// addresses to hit it are named, one line each; the others are only counted,
// and when the minute is over one line says how many there were. A cause
// hit by a thousand addresses thus takes a handful of lines a minute, not a
// thousand.
//
// Pure: the time comes from the caller, and what to log is returned.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/client_address.hpp"

namespace quorvane::relay {

enum class LimitCause { connections, rate, tunnels, handshakes, addresses };
inline constexpr std::size_t limitCauses = 5;

// What a cause limits, as its log lines say it ("new connections per
// second"), and its label in the metrics ("rate").
std::string_view limitWhat(LimitCause cause);
std::string_view limitLabel(LimitCause cause);

// The line naming an address that hit `cause` (`who`: its key's text; not
// looked at for `addresses`, whose line names none):
//   [WARN] limit: new connections per second from 203.0.113.7 (limit 50); further ones this minute
//   not logged
std::string limitLine(LimitCause cause, std::size_t limit, std::string_view who);
// The line for the addresses that hit `cause` within the minute and were
// not named:
//   [WARN] limit: new connections per second (limit 50) hit by 1995 more address(es) in the last
//   minute
std::string limitSummaryLine(LimitCause cause, std::size_t limit, std::size_t more);

class LimitLog {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr auto window = std::chrono::minutes(1);
  // Addresses named per cause and window: enough to name the few clients
  // that misbehave when a few do, few enough that a flood of addresses
  // costs a handful of lines. The table being full names no address: one.
  static constexpr std::size_t addressesNamed = 5;

  // A mark kept with each address, one per cause: which window counted the
  // address last. Zero for an address that has none (never counted, or its
  // mark was lost with its table entry).
  using Mark = std::uint32_t;

  // A hit of `cause` by the address of `key`, whose mark for that cause is
  // `mark`: true when its line is to be logged now (one of the first
  // addresses in the window), false when it is only counted, or was
  // counted in this window already. For `addresses` (a connection from an
  // address the table has no room for) every hit counts and the key is not
  // looked at.
  bool hit(LimitCause cause, const AddressKey& key, Mark& mark, Clock::time_point now);

  // Whether `mark` still counts its address in the window now open for
  // `cause` (the address must then be remembered for the rest of it).
  bool current(LimitCause cause, Mark mark, Clock::time_point now) const;

  struct Summary {
    LimitCause cause;
    std::size_t more;  // addresses (for `addresses`: connections) not named
    friend bool operator==(const Summary&, const Summary&) = default;
  };
  // The windows that have ended by `now` with hits that were not named,
  // each once.
  std::vector<Summary> due(Clock::time_point now);
  // When due() next returns something; nothing while no hit waits to be
  // summed up.
  std::optional<Clock::time_point> nextDue() const;

 private:
  struct Window {
    bool open = false;
    Clock::time_point start{};
    Mark serial = 0;
    std::array<AddressKey, addressesNamed> named{};
    std::size_t namedCount = 0;
    std::size_t more = 0;
  };
  std::array<Window, limitCauses> windows_{};
  // The last window's number, over all causes: a mark names one window.
  Mark serial_ = 0;
  // Summaries of windows that a hit found ended before due() was called.
  std::vector<Summary> late_;
};

}  // namespace quorvane::relay
