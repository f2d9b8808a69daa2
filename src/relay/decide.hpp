// Where the first request head of a connection goes: a pure function of the
// head, the TLS server name and the relay's settings, decided once the head
// is read and before any byte is passed on.
//
// With shards, the shard that read the head decides; a `tunnel` decision is
// then handed to the shard that holds the name (registry.hpp), together with
// the head's bytes, before any byte is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "httpwire/head_reader.hpp"

namespace quorvane::relay {

// The longest request target a redirect carries: the request-line length
// RFC 9112 section 3 asks every recipient to take (8000 bytes). A Location
// field past it may not be followed, and would put the whole target into
// the reply twice (the field and the body): such a request gets 414.
inline constexpr std::size_t maxRedirectTarget = 8000;

struct DecideConfig {
  std::string_view domain;    // D: tunnels are NAME.D
  bool redirectHttp = false;  // plain-HTTP requests for a tunnel get 308 to https
  std::uint16_t tlsPort = 0;  // the TLS listener's port; 0 without one
};

struct Decision {
  enum class Kind {
    relay,          // the relay's own: /connect, /healthz, else 404
    notFound,       // a name too deep to be a tunnel: 404
    misdirected,    // a TLS connection opened for another name: 421
    redirect,       // plain HTTP for a tunnel, with -redirect-http: 308
    targetTooLong,  // the same, with a target past maxRedirectTarget: 414
    tunnel,         // public traffic for the tunnel `name`
  };
  Kind kind = Kind::relay;
  std::string name;  // tunnel
  // The relay's own reply for notFound, misdirected, redirect and
  // targetTooLong: its
  // status, its line and any extra field lines (each ending in CRLF).
  int status = 0;
  std::string message;
  std::string extraFields;
};

// `serverName`: nullopt for a connection on the plain listener; on the TLS
// listener the name the client sent in its ClientHello (SNI), empty when it
// sent none.
Decision decide(const httpwire::RequestHead& head, std::optional<std::string_view> serverName,
                const DecideConfig& cfg);

}  // namespace quorvane::relay
