// The relay server's WebSocket endpoint, derived from the server URL and the
// requested subdomain at every connection attempt.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/url.hpp"

namespace quorvane::tunnel {

struct Endpoint {
  base::Url serverU;  // the server URL as parsed (its host names the tunnel)
  std::string wsURL;  // the URL to dial
};

// Parses serverURL, sets the path to "/connect", sets the query key
// "subdomain" when subdomain is not empty (re-encoding the whole query) and
// turns the first "http" of the resulting text into "ws" (http -> ws,
// https -> wss). A server URL that does not parse gives the parser's error
// unchanged.
base::Result<Endpoint> deriveEndpoint(std::string_view serverURL, std::string_view subdomain);

}  // namespace quorvane::tunnel
