// Drives an ExchangeTracker through the bytes of one connection the way a
// copy loop would, and records what it says: the client's bytes go in as
// far as they can (until the tracker waits or fails), then the server's;
// after every answered response the client's side is tried again. The
// trace holds each side's events with the byte offset where they happen, so
// that two ways of cutting the same bytes can be compared; faults lists the
// broken promises of the tracker's interface seen on the way (a step larger
// than its input, one that covers nothing, a head whose bytes are not the
// ones given, bytes covered twice or never, a status outside 100..599, more
// answers than requests). Shared by the unit tests and the http_exchange
// fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httpwire/exchange_tracker.hpp"

namespace quorvane::httpwire::test {

struct Event {
  // What it is, apart from its text (a method may be called "body").
  enum class Kind : std::uint8_t { head, bytes, failure, other };

  std::string what;
  std::size_t at = 0;  // the offset in that side's bytes just after it
  Kind kind = Kind::other;

  friend bool operator==(const Event&, const Event&) = default;
};

struct Trace {
  std::vector<Event> up;        // "GET /a h" (method, target, routing host), "body 3",
                                // "raw 5", "wait", "invalidHead: why", ..., "end: why"
  std::vector<Event> down;      // "200" (a head), "end" (answered), "invalid: why", "eof"
  std::size_t upCovered = 0;    // client bytes the tracker took
  std::size_t downCovered = 0;  // server bytes it passed
  std::size_t heads = 0;        // request heads read
  std::size_t answers = 0;      // final responses ended
  std::vector<std::string> faults;
};

// The events without their offsets, joined with " | ".
inline std::string whats(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) {
    if (!out.empty()) out += " | ";
    out += e.what;
  }
  return out;
}

// How much of a body passes before a fault in it, and so where the fault
// is noticed, depends on how the bytes were cut; every other event is at a
// fixed offset.
inline std::vector<Event> comparable(std::vector<Event> events) {
  std::vector<Event> out;
  for (Event& e : events) {
    if (e.kind != Event::Kind::failure) {
      out.push_back(std::move(e));
      continue;
    }
    if (!out.empty() && out.back().kind == Event::Kind::bytes) out.pop_back();
    e.at = 0;
    out.push_back(std::move(e));
  }
  return out;
}

class ExchangeDriver {
 public:
  ExchangeDriver(const std::vector<std::string>& up, const std::vector<std::string>& down,
                 ExchangeLimits limits)
      : up_(up), down_(down), t_(limits) {
    for (const auto& p : up) upAll_ += p;
  }

  // Runs the whole script; serverCloses: the server's end follows its bytes.
  Trace run(bool serverCloses) {
    pumpRequests();
    for (const std::string& piece : down_) {
      std::string_view rest = piece;
      while (!rest.empty() && !downStopped_) {
        auto s = t_.response(rest);
        if (s.size > rest.size()) return fault("response step larger than its input");
        if (s.size == 0 && !s.invalid) return fault("response step that covers nothing");
        rest.remove_prefix(s.size);
        trace_.downCovered += s.size;
        const std::size_t at = trace_.downCovered;
        if (s.status != 0) trace_.down.push_back({std::to_string(s.status), at});
        if (s.status != 0 && (s.status < 100 || s.status > 599))
          return fault("status out of range");
        if (s.answered) trace_.down.push_back({"end", at});
        if (s.answered && ++trace_.answers > trace_.heads)
          return fault("more answers than requests");
        if (s.invalid) {
          trace_.down.push_back({"invalid: " + t_.responseError(), at, Event::Kind::failure});
          downStopped_ = true;
        }
        if (s.answered) pumpRequests();
      }
    }
    if (serverCloses && !downStopped_) {
      trace_.down.push_back({"eof", trace_.downCovered});
      auto s = t_.responseEnd();
      if (s.answered) trace_.down.push_back({"end", trace_.downCovered});
      if (s.answered && ++trace_.answers > trace_.heads) return fault("more answers than requests");
      if (s.invalid) {
        trace_.down.push_back(
            {"invalid: " + t_.responseError(), trace_.downCovered, Event::Kind::failure});
      }
    }
    if (!upStopped_ && piece_ == up_.size()) {
      if (auto st = t_.requestEnd(); !st)
        trace_.up.push_back({"end: " + st.error().text(), trace_.upCovered, Event::Kind::failure});
    }
    // Every byte is taken exactly once: a side that did not stop took them all.
    if (!upStopped_ && piece_ == up_.size() && trace_.upCovered != upAll_.size()) {
      fault("client bytes covered and given differ");
    }
    std::size_t downAll = 0;
    for (const auto& p : down_) downAll += p.size();
    if (!downStopped_ && trace_.downCovered != downAll)
      fault("server bytes covered and given differ");
    return trace_;
  }

  ExchangeTracker& tracker() { return t_; }

 private:
  using K = ExchangeTracker::RequestStep::Kind;

  Trace fault(std::string what) {
    trace_.faults.push_back(std::move(what));
    downStopped_ = upStopped_ = true;
    return trace_;
  }

  // Adds an event; "body" and "raw" carry a byte count, and one right
  // after another of its kind is merged into it.
  void note(std::string what, Event::Kind kind, std::size_t n = 0) {
    auto& up = trace_.up;
    const bool merge = kind == Event::Kind::bytes;
    if (merge && !up.empty() && merged_ == what) {
      mergedSize_ += n;
      up.back() = {what + " " + std::to_string(mergedSize_), trace_.upCovered, kind};
      return;
    }
    merged_ = merge ? what : std::string();
    mergedSize_ = n;
    up.push_back({merge ? what + " " + std::to_string(n) : what, trace_.upCovered, kind});
  }

  void pumpRequests() {
    while (!upStopped_ && piece_ < up_.size()) {
      std::string_view rest = std::string_view(up_[piece_]).substr(offset_);
      while (!rest.empty()) {
        auto s = t_.request(rest);
        if (s.size > rest.size()) {
          fault("request step larger than its input");
          return;
        }
        if (s.size == 0 &&
            (s.kind == K::held || s.kind == K::head || s.kind == K::body || s.kind == K::raw)) {
          fault("request step that covers nothing");
          return;
        }
        if ((s.kind == K::held || s.kind == K::head) && !inHead_) {
          inHead_ = true;
          headStart_ = trace_.upCovered;
        }
        trace_.upCovered += s.size;
        offset_ += s.size;
        rest.remove_prefix(s.size);
        switch (s.kind) {
          case K::held:
            break;
          case K::head: {
            inHead_ = false;
            ++trace_.heads;
            const std::string_view want =
                std::string_view(upAll_).substr(headStart_, trace_.upCovered - headStart_);
            if (t_.headBytes() != want) fault("head bytes are not the bytes given");
            const RequestHead& h = t_.head();
            note(h.method + " " + h.target + " " + t_.host(), Event::Kind::head);
            break;
          }
          case K::body:
            note("body", Event::Kind::bytes, s.size);
            break;
          case K::raw:
            note("raw", Event::Kind::bytes, s.size);
            break;
          case K::wait:
            if (trace_.up.empty() || trace_.up.back() != Event{"wait", trace_.upCovered}) {
              note("wait", Event::Kind::other);
            }
            return;
          case K::tooLarge:
            note("tooLarge: " + t_.requestError(), Event::Kind::failure);
            upStopped_ = true;
            return;
          case K::invalidHead:
            note("invalidHead: " + t_.requestError(), Event::Kind::failure);
            upStopped_ = true;
            return;
          case K::invalidBody:
            note("invalidBody: " + t_.requestError(), Event::Kind::failure);
            upStopped_ = true;
            return;
        }
      }
      ++piece_;
      offset_ = 0;
    }
  }

  const std::vector<std::string>& up_;
  const std::vector<std::string>& down_;
  std::string upAll_;
  ExchangeTracker t_;
  Trace trace_;
  std::size_t piece_ = 0;   // the client piece being fed
  std::size_t offset_ = 0;  // bytes of it taken
  bool inHead_ = false;
  std::size_t headStart_ = 0;
  bool upStopped_ = false;
  bool downStopped_ = false;
  std::string merged_;  // the kind of the last event when it is a merged one
  std::size_t mergedSize_ = 0;
};

}  // namespace quorvane::httpwire::test
