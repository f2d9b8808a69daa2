// The relay's figures for a Prometheus scrape: counters the server updates
// as things happen, gauges read at scrape time, and the rendering into the
// text exposition format (version 0.0.4), a pure function.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/events.hpp"

namespace quorvane::relay {

// Counters since start. Label values are free text set by the caller.
struct Metrics {
  // Connections accepted on the listener, by how they ended: "served"
  // (joined to a tunnel's stream), "tunnel" (became a tunnel), the status of
  // the relay's own reply ("404", "429", "502", ...), "closed" (ended before
  // a whole request head), "tls_failed" (its TLS handshake failed),
  // "dropped" (closed without a word, over a limit), "proxy_invalid" (from
  // a trusted balancer without a valid PROXY header) or "proxy_untrusted"
  // (a PROXY header from elsewhere).
  std::map<std::string, std::uint64_t> connections;
  // Tunnel clients refused, by reason (Refusal::label).
  std::map<std::string, std::uint64_t> refusals;
  // Limits hit, by limit (limitLabel: "connections", "rate", "tunnels",
  // "handshakes", "addresses").
  std::map<std::string, std::uint64_t> limitHits;
  // Names taken over: from a holder that did not answer a Ping in time, or
  // by a client of the holder's token.
  std::uint64_t takeovers = 0;
  std::uint64_t tlsHandshakes = 0;         // finished
  std::uint64_t tlsHandshakeFailures = 0;  // failed or not done in time
  // Bytes of tunnels that have ended; live tunnels are added at scrape time.
  std::uint64_t bytesIn = 0;   // public clients -> tunnels
  std::uint64_t bytesOut = 0;  // tunnels -> public clients
  // Events the tunnels' Yamux sessions reported (SessionEvents), by event;
  // shared with the reporters of the sessions, which may outlive a scrape.
  std::shared_ptr<mux::EventCounts> yamuxEvents = std::make_shared<mux::EventCounts>();
};

// One tunnel's series (only with -metrics-per-tunnel).
struct TunnelFigures {
  std::string name;
  std::uint64_t streamsOpen = 0;
  std::uint64_t streams = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
};

// What is read at scrape time.
struct Gauges {
  std::uint64_t tunnelsOpen = 0;
  std::uint64_t streamsOpen = 0;
  std::uint64_t publicOpen = 0;
  std::uint64_t bytesIn = 0;   // of live tunnels
  std::uint64_t bytesOut = 0;  // of live tunnels
  std::uint64_t bufferedBytes = 0;
  std::uint64_t bufferCap = 0;
  std::uint64_t addressesTracked = 0;
  std::optional<std::uint64_t> residentBytes;
  std::optional<std::uint64_t> openDescriptors;
  std::vector<TunnelFigures> tunnels;  // empty unless per-tunnel series are on
};

// The exposition text: "# HELP", "# TYPE" and one line per series, every
// name prefixed quorvane_relay_, counters ending in _total.
std::string renderMetrics(const Metrics& m, const Gauges& g);

// A label value escaped as the format wants it (\\, \", \n).
std::string escapeLabelValue(std::string_view v);

}  // namespace quorvane::relay
