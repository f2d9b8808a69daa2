// Why a tunnel client is refused: one reason per case, each with the text
// the client gets after "ERROR:" (one short line of English) and its label
// in the metrics (tunnel_refusals_total{reason=...}).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::relay {

enum class RefusalReason : std::uint8_t {
  invalidName,         // invalid subdomain "<asked>": <why>
  inUse,               // subdomain "<name>" is in use
  notAllowed,          // subdomain "<name>" is not allowed for this token
  tooMany,             // too many tunnels
  tooManyFromAddress,  // too many tunnels from your address
  noFreeName,          // no free name found
  authRequired,        // authentication required
  unknownToken,        // unknown token
  stopping,            // the relay is shutting down
  clusterUnavailable,  // the relay cannot reach its cluster
};

struct Refusal {
  RefusalReason reason = RefusalReason::invalidName;
  std::string text;

  // The refusal of a reason. `detail`: for inUse and notAllowed the name
  // (quoted in the text), for invalidName the whole text (checkName's error,
  // which quotes what was asked and says why).
  static Refusal of(RefusalReason reason, std::string_view detail = {});
  std::string_view label() const { return labelOf(reason); }
  // "invalid", "in_use", "not_allowed", "too_many", "too_many_from_address",
  // "no_free_name", "auth_required", "unknown_token", "stopping",
  // "cluster_unavailable".
  static std::string_view labelOf(RefusalReason reason);
};

}  // namespace quorvane::relay
