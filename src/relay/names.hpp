// Tunnel names and the routing of a request's Host to them: pure functions.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvane::relay {

// The grammar of a tunnel name, the one label it takes before the relay's
// domain: 1 to 63 of a-z 0-9 -, not starting or ending with '-'.
inline constexpr std::size_t maxNameLength = 63;
bool isNameChar(char c);
// What keeps `name` (lower-cased) from being a tunnel name: every fault
// found, for each caller to word as its refusal does; none for a valid name.
struct NameFaults {
  bool length = false;          // empty, or longer than maxNameLength
  bool characters = false;      // a byte other than a-z 0-9 -
  bool leadingHyphen = false;   // starts with '-'
  bool trailingHyphen = false;  // ends with '-'
  bool any() const { return length || characters || leadingHyphen || trailingHyphen; }
};
NameFaults nameFaults(std::string_view name);

// The name a client asked for, lower-cased, when it is a valid tunnel name:
// 1 to 63 of a-z 0-9 -, not starting or ending with -, and not reserved.
// Otherwise the refusal reason, `invalid subdomain "<asked>": <why>`.
base::Result<std::string> checkName(std::string_view asked, std::span<const std::string> reserved);

// A name of 8 characters from a-z0-9 drawn from OpenSSL's CSPRNG.
std::string randomName();

// What a host, normalised as httpwire::normalizeHost does, names, against the relay's domain D.
struct Route {
  enum class Kind {
    relay,    // D itself, an IP literal, or a host not under D: the relay's own
    tunnel,   // <name>.D with exactly one label before D
    tooDeep,  // a.b.D and deeper: no such tunnel
  };
  Kind kind = Kind::relay;
  std::string name;  // for tunnel
};
Route routeHost(std::string_view host, std::string_view domain);

}  // namespace quorvane::relay
