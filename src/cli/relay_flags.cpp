#include "cli/relay_flags.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/http_syntax.hpp"
#include "base/text.hpp"
#include "cli/flag_scan.hpp"

namespace quorvane::cli {
namespace {

using relay::Config;
using std::chrono::milliseconds;

enum class Kind { text, list, duration, count, boolean, networks };

struct Flag {
  std::string_view name;
  Kind kind;
  std::string_view usage;
  std::string Config::*text = nullptr;
  std::vector<std::string> Config::*list = nullptr;
  milliseconds Config::*duration = nullptr;
  std::size_t Config::*count = nullptr;
  bool Config::*boolean = nullptr;
  net::NetworkList Config::*networks = nullptr;
};

// In ascending order of name, the order of the usage text.
const std::array<Flag, 23> flags{{
    {"conn-rate", Kind::count, "new connections per second from one client address (429 beyond; TLS: closed unanswered)",
     nullptr, nullptr, nullptr, &Config::connRate},
    {"domain", Kind::text, "tunnels are named NAME.DOMAIN; point DOMAIN and *.DOMAIN at this server",
     &Config::domain},
    {"drain", Kind::duration, "on SIGINT or SIGTERM, how long open streams may take to finish", nullptr,
     nullptr, &Config::drain},
    {"forwarded-headers", Kind::boolean,
     "add X-Forwarded-For, X-Forwarded-Proto and X-Forwarded-Host to the first request head of public "
     "connections",
     nullptr, nullptr, nullptr, nullptr, &Config::forwardedHeaders},
    {"head-timeout", Kind::duration, "time a connection has to send its first request head", nullptr,
     nullptr, &Config::headTimeout},
    {"idle-timeout", Kind::duration, "close a public connection after this long with no bytes either way",
     nullptr, nullptr, &Config::idleTimeout},
    {"listen", Kind::text, "address (host:port) for tunnel clients and public traffic", &Config::listen},
    {"max-buffered", Kind::count,
     "bytes held in buffers over all connections (an eighth of it for request heads); beyond, the "
     "tunnels and client addresses holding the most wait until some have gone out",
     nullptr, nullptr, nullptr, &Config::maxBuffered},
    {"max-conns-per-ip", Kind::count, "connections open at once from one client address (429 beyond; TLS: closed unanswered)",
     nullptr, nullptr, nullptr, &Config::maxConnsPerAddress},
    {"max-head", Kind::count, "largest first request head in bytes (431 beyond)", nullptr, nullptr,
     nullptr, &Config::maxHead},
    {"max-streams", Kind::count, "open public connections per tunnel (503 beyond)", nullptr, nullptr,
     nullptr, &Config::maxStreams},
    {"max-tunnels", Kind::count, "tunnels held at once", nullptr, nullptr, nullptr, &Config::maxTunnels},
    {"max-tunnels-per-ip", Kind::count, "tunnels held at once by one client address", nullptr, nullptr,
     nullptr, &Config::maxTunnelsPerAddress},
    {"metrics", Kind::text, "address (host:port) to serve Prometheus metrics on at /metrics; empty: off",
     &Config::metrics},
    {"metrics-per-tunnel", Kind::boolean,
     "also series per tunnel name (one label value per tunnel: as many series as names)", nullptr,
     nullptr, nullptr, nullptr, &Config::metricsPerTunnel},
    {"proxy-protocol-from", Kind::networks,
     "comma-separated networks (CIDR) of load balancers that send a PROXY protocol header first; empty: off",
     nullptr, nullptr, nullptr, nullptr, nullptr, &Config::proxyProtocolFrom},
    {"redirect-http", Kind::boolean,
     "answer plain-HTTP requests for a tunnel with 308 to the same URL on https (needs the TLS listener)", nullptr,
     nullptr, nullptr, nullptr, &Config::redirectHttp},
    {"reserved", Kind::list, "comma-separated names no tunnel may take", nullptr, &Config::reserved},
    {"takeover-wait", Kind::duration,
     "time the holder of a name has to answer a Ping before a newcomer takes the name over", nullptr,
     nullptr, &Config::takeoverWait},
    {"tls-cert", Kind::text, "certificate chain (PEM) for the TLS listener: *.DOMAIN and DOMAIN", &Config::tlsCert},
    {"tls-key", Kind::text, "private key (PEM) of -tls-cert", &Config::tlsKey},
    {"tls-listen", Kind::text, "address (host:port) of the TLS listener, run when -tls-cert and -tls-key are given",
     &Config::tlsListen},
    {"tokens", Kind::text,
     "file of client tokens and the names each may hold (read again on SIGHUP); without it anyone may open "
     "tunnels",
     &Config::tokensFile},
}};

// Compares whole names, case included. The result points into the static table, so it stays valid
// for the whole run; null means an unknown name.
const Flag* findFlag(std::string_view name) {
  for (const auto& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::vector<std::string> splitList(std::string_view value) {
  std::vector<std::string> out;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) {
      out.push_back(base::lowerAscii(item));
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::string> setFlag(Config& cfg, const Flag& f, std::string_view value) {
  auto invalid = [&](std::string_view why) {
    return fmt::format("invalid value {} for flag -{}: {}", base::quote(value), f.name, why);
  };
  switch (f.kind) {
    case Kind::text:
      cfg.*(f.text) = std::string(value);
      return std::nullopt;
    case Kind::list:
      cfg.*(f.list) = splitList(value);
      return std::nullopt;
    case Kind::duration: {
      auto d = base::parseDuration(value);
      if (!d) return invalid("parse error");
      cfg.*(f.duration) = std::chrono::duration_cast<milliseconds>(*d);
      return std::nullopt;
    }
    case Kind::boolean: {
      // The spellings of a classic flag package's booleans.
      static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "true", "TRUE", "True"};
      static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "false", "FALSE", "False"};
      if (std::find(yes.begin(), yes.end(), value) != yes.end()) {
        cfg.*(f.boolean) = true;
      } else if (std::find(no.begin(), no.end(), value) != no.end()) {
        cfg.*(f.boolean) = false;
      } else {
        return invalid("parse error");
      }
      return std::nullopt;
    }
    case Kind::networks: {
      if (value.empty()) {
        cfg.*(f.networks) = net::NetworkList();
        return std::nullopt;
      }
      auto parsed = net::NetworkList::parse(value);
      if (!parsed) return invalid(parsed.error().text());
      cfg.*(f.networks) = std::move(*parsed);
      return std::nullopt;
    }
    case Kind::count: {
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc{} || end != value.data() + value.size()) return invalid("parse error");
      if (n == 0) return invalid("must be at least 1");
      cfg.*(f.count) = n;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string defaultText(const Config& cfg, const Flag& f) {
  switch (f.kind) {
    case Kind::text: return base::quote(cfg.*(f.text));
    case Kind::list: {
      std::string joined;
      for (const auto& item : cfg.*(f.list)) joined += (joined.empty() ? "" : ",") + item;
      return base::quote(joined);
    }
    case Kind::duration: return base::formatDuration(cfg.*(f.duration));
    case Kind::count: return std::to_string(cfg.*(f.count));
    case Kind::boolean: return cfg.*(f.boolean) ? "true" : "false";
    case Kind::networks: return base::quote((cfg.*(f.networks)).text());
  }
  return {};
}

std::string_view typeName(Kind kind) {
  switch (kind) {
    case Kind::text: return "string";
    case Kind::list: return "string";
    case Kind::duration: return "duration";
    case Kind::count: return "int";
    case Kind::boolean: return "";  // a boolean takes no value
    case Kind::networks: return "string";
  }
  return {};
}

}  // namespace

// Starts from a default Config, so options that are not given keep their defaults. The callbacks
// hold a reference to the local result, which is fine as long as the table is used within this
// call only.
RelayFlags parseRelayFlags(std::span<const std::string> args) {
  RelayFlags out;
  FlagTable table{
      .known = [](std::string_view name) { return findFlag(name) != nullptr; },
      .isBool = [](std::string_view name) {
        const Flag* f = findFlag(name);
        return f != nullptr && f->kind == Kind::boolean;
      },
      .set = [&out](std::string_view name, std::string_view value) {
        // The lookup is dereferenced unchecked, so set may be called only with a name that known
        // has accepted.
        return setFlag(out.config, *findFlag(name), value);
      },
  };
  FlagScan scan = scanFlags(args, table);
  out.outcome = scan.outcome;
  out.message = std::move(scan.message);
  return out;
}

std::string relayUsageText(std::string_view program) {
  const Config defaults;
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : flags) {
    // A boolean takes no value and names no type. Neither a boolean that is
    // off nor an empty text shows a default.
    std::string_view type = typeName(f.kind);
    std::string head = fmt::format("  -{}{}{}\n    \t{}", f.name, type.empty() ? "" : " ", type, f.usage);
    if ((f.kind == Kind::boolean && !(defaults.*(f.boolean))) ||
        (f.kind == Kind::text && (defaults.*(f.text)).empty()) ||
        (f.kind == Kind::networks && (defaults.*(f.networks)).empty())) {
      out += head + "\n";
      continue;
    }
    out += fmt::format("{} (default {})\n", head,
                       defaultText(defaults, f));
  }
  return out;
}

}  // namespace quorvane::cli
