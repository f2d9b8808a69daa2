// What a tunnel's Yamux session reports about its client and the network
// (mux/events.hpp), on the relay's side: each event is counted, for the
// metrics, and logged at most once a minute per session and event, with the
// tunnel's name and how many like it went unlogged in between, so that a
// tunnel client cannot write the relay's log once per frame. Failures of the
// tunnel's connection are only counted: they end the session, whose end is
// logged with its cause. The counting and the choice of lines are pure: the
// time comes with each event.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mux/events.hpp"
#include "mux/session.hpp"

namespace quorvane::relay {

class SessionEvents {
 public:
  using Clock = std::chrono::steady_clock;
  // At most one line per event in this much time.
  static constexpr std::chrono::minutes logEvery{1};

  // `totals`: the counts over every session, for the metrics (shared by all
  // the sessions' reporters).
  SessionEvents(std::string tunnel, std::shared_ptr<mux::EventCounts> totals);

  // Counts the event; the line to log when one is due.
  std::optional<std::string> note(mux::Event e, const mux::EventInfo& info, Clock::time_point now);
  // At the end of the session: one line with the events not logged since
  // their last line, if there are any.
  std::optional<std::string> finish();

 private:
  struct PerEvent {
    std::optional<Clock::time_point> lastLogged;
    std::uint64_t unlogged = 0;  // since lastLogged
  };
  std::string tunnel_;
  std::shared_ptr<mux::EventCounts> totals_;
  std::array<PerEvent, mux::eventKinds> events_{};
};

// The observer for the session's configuration: notes each event when it
// happens and logs its line, if one is due.
mux::EventObserver observeSession(std::shared_ptr<SessionEvents> events);

// Waits for the end of the session, then logs what went unlogged.
asio::awaitable<void> logUnloggedAtEnd(std::shared_ptr<mux::Session> session,
                                       std::shared_ptr<SessionEvents> events);

}  // namespace quorvane::relay
