/*
 * Renders counters and gauges into one string for a scrape and changes neither. Small helpers add
 * the name prefix and write the header, plain and labelled lines; renderMetrics calls them family
 * by family, since a header must come before its samples and a family's lines must stay together.
 * Optional figures drop out along with their headers when they have no value.
 */
#include "relay/metrics.hpp"

#include <fmt/format.h>

namespace quorvane::relay {
namespace {

// The help text goes out unescaped, so it must hold no line break or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP quorvane_relay_{} {}\n# TYPE quorvane_relay_{} {}\n", name, help, name,
                     type);
}

void sample(std::string& out, std::string_view name, std::uint64_t v) {
  out += fmt::format("quorvane_relay_{} {}\n", name, v);
}

void labelled(std::string& out, std::string_view name, std::string_view labels, std::uint64_t v) {
  // Doubled braces print as literal ones: bytes_total with the label direction="in" and the value
  // 5 gives quorvane_relay_bytes_total{direction="in"} 5. The labels must come escaped, as label()
  // leaves them.
  out += fmt::format("quorvane_relay_{}{{{}}} {}\n", name, labels, v);
}

std::string label(std::string_view key, std::string_view value) {
  return fmt::format("{}=\"{}\"", key, escapeLabelValue(value));
}

// An empty map leaves just the two header lines. The map is sorted, so series keep their order
// from scrape to scrape.
void byLabel(std::string& out, std::string_view name, std::string_view help, std::string_view key,
             const std::map<std::string, std::uint64_t>& values) {
  family(out, name, "counter", help);
  for (const auto& [v, n] : values) labelled(out, name, label(key, v), n);
}

}  // namespace

// Works byte by byte, which leaves UTF-8 intact, as no byte of a multi-byte character equals one
// of these three. The value a"b becomes a\"b, one byte more than was reserved, so the string may
// still grow.
std::string escapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string renderMetrics(const Metrics& m, const Gauges& g) {
  std::string out;
  family(out, "tunnels_open", "gauge", "Tunnels held now.");
  sample(out, "tunnels_open", g.tunnelsOpen);
  family(out, "streams_open", "gauge", "Yamux streams open now, over all tunnels.");
  sample(out, "streams_open", g.streamsOpen);
  family(out, "public_connections_open", "gauge", "Public connections joined to a tunnel now.");
  sample(out, "public_connections_open", g.publicOpen);
  byLabel(out, "public_connections_total",
          "Connections accepted on the listener, by how they ended.", "outcome", m.connections);
  family(out, "bytes_total", "counter", "Bytes relayed between public clients and tunnels.");
  // m holds ended tunnels and g live ones: 700 and 300 give 1000. A tunnel's bytes must pass from
  // g to m when it ends, or the total would fall and Prometheus would take that for a counter
  // reset.
  labelled(out, "bytes_total", "direction=\"in\"", m.bytesIn + g.bytesIn);
  labelled(out, "bytes_total", "direction=\"out\"", m.bytesOut + g.bytesOut);
  byLabel(out, "tunnel_refusals_total", "Tunnel clients refused, by reason.", "reason", m.refusals);
  family(out, "takeovers_total", "counter",
         "Names taken over from a holder that did not answer a Ping in time, or by a client of its "
         "token.");
  sample(out, "takeovers_total", m.takeovers);
  family(out, "tls_handshakes_total", "counter", "TLS handshakes that finished.");
  sample(out, "tls_handshakes_total", m.tlsHandshakes);
  family(out, "tls_handshake_failures_total", "counter", "TLS handshakes that failed.");
  sample(out, "tls_handshake_failures_total", m.tlsHandshakeFailures);
  byLabel(out, "limit_hits_total", "Connections or tunnels refused by a limit, by limit.", "limit",
          m.limitHits);
  if (m.yamuxEvents) {
    // Every cause, those not seen yet at 0, so that a rate works from the start.
    family(out, "yamux_events_total", "counter",
           "Frames of tunnel clients that could not be used, streams refused, protocol errors and "
           "failures of tunnel connections, by cause.");
    // The cast needs the events numbered from 0 without gaps, in the same order as the slots of
    // the counts.
    for (std::size_t i = 0; i < mux::eventKinds; ++i) {
      labelled(out, "yamux_events_total",
               label("cause", mux::eventName(static_cast<mux::Event>(i))), (*m.yamuxEvents)[i]);
    }
  }
  family(out, "buffered_bytes", "gauge", "Bytes held in the relay's buffers now.");
  sample(out, "buffered_bytes", g.bufferedBytes);
  family(out, "buffered_bytes_limit", "gauge", "Cap on bytes held in the relay's buffers.");
  sample(out, "buffered_bytes_limit", g.bufferCap);
  family(out, "addresses_tracked", "gauge", "Client addresses with an entry in the limits table.");
  sample(out, "addresses_tracked", g.addressesTracked);
  // An unset figure is left out, since a 0 would read as a real measurement.
  if (g.residentBytes) {
    family(out, "resident_memory_bytes", "gauge", "Resident memory of the process.");
    sample(out, "resident_memory_bytes", *g.residentBytes);
  }
  if (g.openDescriptors) {
    family(out, "open_fds", "gauge", "Open file descriptors of the process.");
    sample(out, "open_fds", *g.openDescriptors);
  }
  if (!g.tunnels.empty()) {
    family(out, "tunnel_streams_open", "gauge", "Public connections open now, per tunnel.");
    // One loop per family rather than one per tunnel, so that lines of different families do not
    // interleave.
    for (const auto& t : g.tunnels)
      labelled(out, "tunnel_streams_open", label("tunnel", t.name), t.streamsOpen);
    family(out, "tunnel_streams_total", "counter", "Public connections served, per tunnel.");
    for (const auto& t : g.tunnels)
      labelled(out, "tunnel_streams_total", label("tunnel", t.name), t.streams);
    family(out, "tunnel_bytes_total", "counter", "Bytes relayed, per tunnel.");
    for (const auto& t : g.tunnels) {
      labelled(out, "tunnel_bytes_total", label("tunnel", t.name) + ",direction=\"in\"", t.bytesIn);
      labelled(out, "tunnel_bytes_total", label("tunnel", t.name) + ",direction=\"out\"",
               t.bytesOut);
    }
  }
  return out;
}

}  // namespace quorvane::relay
