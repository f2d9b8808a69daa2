#include "tunnel/endpoint.hpp"

namespace quorvane::tunnel {

base::Result<Endpoint> deriveEndpoint(std::string_view serverURL, std::string_view subdomain) {
  auto parsed = base::parseUrl(serverURL);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Endpoint out{*parsed, {}};

  base::Url u = std::move(*parsed);
  u.path = "/connect";
  u.rawPath.clear();
  if (!subdomain.empty()) {
    // Pieces that do not decode are dropped; the rest is written anew in
    // form encoding with the keys sorted.
    base::QueryValues values = base::parseQuery(u.rawQuery).values;
    values["subdomain"] = {std::string(subdomain)};
    u.rawQuery = base::encodeQuery(values);
  }

  std::string text = u.toString();
  // The first "http" wherever it stands: the scheme for http and https URLs.
  if (auto at = text.find("http"); at != std::string::npos) text.replace(at, 4, "ws");
  out.wsURL = std::move(text);
  return out;
}

}  // namespace quorvane::tunnel
