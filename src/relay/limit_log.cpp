/*
 * Decides which limit hits earn a log line and words those lines. Each cause has its own window,
 * which opens on a hit rather than on a timer; hit() either lets the caller log at once or adds to
 * the window's tally, and due() later hands the tallies out for limitSummaryLine(). Nothing here
 * locks, so calls on one LimitLog must not overlap.
 */
#include "relay/limit_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

namespace quorvane::relay {

namespace {

// What each cause limits, as log lines say it, and its metrics label.
struct CauseText {
  std::string_view what, label;
};
// Indexed by the enum's value, so the rows must stay in the order of LimitCause.
constexpr std::array<CauseText, limitCauses> causeTexts{{
    {"open connections", "connections"},
    {"new connections per second", "rate"},
    {"tunnels", "tunnels"},
    {"TLS handshakes in progress", "handshakes"},
    {"client addresses tracked", "addresses"},
}};

}  // namespace

std::string_view limitWhat(LimitCause cause) {
  return causeTexts[static_cast<std::size_t>(cause)].what;
}

std::string_view limitLabel(LimitCause cause) {
  return causeTexts[static_cast<std::size_t>(cause)].label;
}

std::string limitLine(LimitCause cause, std::size_t limit, std::string_view who) {
  if (cause == LimitCause::addresses) {
    return fmt::format(
        "[WARN] limit: {} (limit {}); new addresses are dropped; further ones this minute not "
        "logged",
        limitWhat(cause), limit);
  }
  return fmt::format("[WARN] limit: {} from {} (limit {}); further ones this minute not logged",
                     limitWhat(cause), who, limit);
}

std::string limitSummaryLine(LimitCause cause, std::size_t limit, std::size_t more) {
  if (cause == LimitCause::addresses) {
    return fmt::format(
        "[WARN] limit: {} (limit {}): {} more connection(s) from new addresses dropped in the last "
        "minute",
        limitWhat(cause), limit, more);
  }
  return fmt::format("[WARN] limit: {} (limit {}) hit by {} more address(es) in the last minute",
                     limitWhat(cause), limit, more);
}

bool LimitLog::hit(LimitCause cause, const AddressKey& key, Mark& mark, Clock::time_point now) {
  Window& w = windows_[static_cast<std::size_t>(cause)];
  if (!w.open || now - w.start >= window) {
    // The old tally would be lost when the window is reused, so it is set aside for due(). A
    // window due() has closed is skipped here, as its tally was already handed out.
    if (w.open && w.more > 0) late_.push_back({cause, w.more});
    w.open = true;
    w.start = now;
    // A new number makes every mark from earlier windows stale at once, without visiting the
    // addresses.
    w.serial = ++serial_;
    w.namedCount = 0;
    w.more = 0;
  }
  const bool anyAddress = cause == LimitCause::addresses;
  if (!anyAddress) {
    if (mark == w.serial) return false;
    mark = w.serial;
    // (A named address whose mark went with its table entry.)
    auto named = std::span(w.named).first(w.namedCount);
    if (std::find(named.begin(), named.end(), key) != named.end()) return false;
  }
  const std::size_t quota = anyAddress ? 1 : addressesNamed;
  // With seven distinct addresses and a quota of five, the first five return true and the last two
  // leave `more` at 2.
  if (w.namedCount < quota) {
    w.named[w.namedCount++] = key;
    return true;
  }
  ++w.more;
  return false;
}

bool LimitLog::current(LimitCause cause, Mark mark, Clock::time_point now) const {
  const Window& w = windows_[static_cast<std::size_t>(cause)];
  return mark != 0 && w.open && mark == w.serial && now - w.start < window;
}

std::vector<LimitLog::Summary> LimitLog::due(Clock::time_point now) {
  std::vector<Summary> out = std::move(late_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  late_.clear();
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    Window& w = windows_[i];
    if (!w.open || now - w.start < window) continue;
    if (w.more > 0) out.push_back({static_cast<LimitCause>(i), w.more});
    // Closing it keeps the same tally from being reported twice; the next hit then starts afresh.
    w.open = false;
  }
  return out;
}

std::optional<LimitLog::Clock::time_point> LimitLog::nextDue() const {
  // The clock's epoch stands for "due already": these windows are over, so there is nothing left
  // to wait for.
  if (!late_.empty()) return Clock::time_point{};
  std::optional<Clock::time_point> next;
  for (const Window& w : windows_) {
    if (!w.open || w.more == 0) continue;
    if (!next || w.start + window < *next) next = w.start + window;
  }
  return next;
}

}  // namespace quorvane::relay
