/*
 * Picks what happens to a connection's first request without doing any I/O: the host chooses the
 * route, a TLS connection is then checked against the name it was opened for, and a plain one may
 * be sent to https. The first check that applies fills in its reply and returns, so their order is
 * the precedence.
 */
#include "relay/decide.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "relay/names.hpp"
#include "relay/tls_routing.hpp"

namespace quorvane::relay {

Decision decide(const httpwire::RequestHead& head, std::optional<std::string_view> serverName,
                const DecideConfig& cfg) {
  Decision d;
  const std::string host = httpwire::normalizeHost(head.host);
  Route route = routeHost(host, cfg.domain);
  switch (route.kind) {
    case Route::Kind::relay:
      d.kind = Decision::Kind::relay;
      return d;
    case Route::Kind::tooDeep:
      d.kind = Decision::Kind::notFound;
      d.status = 404;
      d.message = fmt::format("no tunnel named {} here", base::quoteCut(host));
      return d;
    case Route::Kind::tunnel:
      break;
  }
  // A TLS connection without a server name also takes this branch, with an empty name, so it is
  // not redirected.
  if (serverName) {
    // A browser may send requests for another name on a connection it
    // opened for this one; the client must open one for that name.
    if (misdirected(route.name, *serverName, cfg.domain)) {
      d.kind = Decision::Kind::misdirected;
      d.status = 421;
      d.message = fmt::format("this connection was opened for {}, not for {}",
                              base::quoteCut(*serverName), base::quoteCut(host));
      return d;
    }
  } else if (cfg.redirectHttp && cfg.tlsPort != 0) {
    // The limit is inclusive: a target of 8000 bytes is redirected, one of 8001 gets 414.
    if (head.target.size() > maxRedirectTarget) {
      d.kind = Decision::Kind::targetTooLong;
      d.status = 414;
      d.message = fmt::format("request target too long to redirect ({} bytes; at most {})",
                              head.target.size(), maxRedirectTarget);
      return d;
    }
    std::string location = httpsLocation(host, cfg.tlsPort, head.target);
    d.kind = Decision::Kind::redirect;
    d.status = 308;
    d.message = "this address is served over https: " + location;
    d.extraFields = "Location: " + location + "\r\n";
    return d;
  }
  d.kind = Decision::Kind::tunnel;
  d.name = std::move(route.name);
  return d;
}

}  // namespace quorvane::relay
