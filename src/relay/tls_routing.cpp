#include "relay/tls_routing.hpp"

#include <fmt/format.h>

#include "httpwire/head_reader.hpp"
#include "relay/names.hpp"

namespace quorvane::relay {

bool misdirected(std::string_view name, std::string_view serverName, std::string_view domain) {
  if (serverName.empty()) return false;
  Route r = routeHost(httpwire::normalizeHost(serverName), domain);
  return r.kind != Route::Kind::tunnel || r.name != name;
}

std::string httpsLocation(std::string_view host, std::uint16_t port, std::string_view target) {
  std::string_view rest = httpwire::targetPathAndQuery(target);
  if (rest.empty()) rest = "/";
  std::string url =
      port == 443 ? fmt::format("https://{}", host) : fmt::format("https://{}:{}", host, port);
  if (rest.starts_with('?')) url += '/';
  url += rest;
  return url;
}

}  // namespace quorvane::relay
