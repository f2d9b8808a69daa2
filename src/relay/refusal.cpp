#include "relay/refusal.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvane::relay {

Refusal Refusal::of(RefusalReason reason, std::string_view detail) {
  switch (reason) {
    case RefusalReason::invalidName:
      return {reason, std::string(detail)};
    case RefusalReason::inUse:
      return {reason, fmt::format("subdomain {} is in use", base::quote(detail))};
    case RefusalReason::notAllowed:
      return {reason,
              fmt::format("subdomain {} is not allowed for this token", base::quote(detail))};
    case RefusalReason::tooMany:
      return {reason, "too many tunnels"};
    case RefusalReason::tooManyFromAddress:
      return {reason, "too many tunnels from your address"};
    case RefusalReason::noFreeName:
      return {reason, "no free name found"};
    case RefusalReason::authRequired:
      return {reason, "authentication required"};
    case RefusalReason::unknownToken:
      return {reason, "unknown token"};
    case RefusalReason::stopping:
      return {reason, "the relay is shutting down"};
    case RefusalReason::clusterUnavailable:
      return {reason, "the relay cannot reach its cluster"};
  }
  return {reason, {}};
}

std::string_view Refusal::labelOf(RefusalReason reason) {
  switch (reason) {
    case RefusalReason::invalidName:
      return "invalid";
    case RefusalReason::inUse:
      return "in_use";
    case RefusalReason::notAllowed:
      return "not_allowed";
    case RefusalReason::tooMany:
      return "too_many";
    case RefusalReason::tooManyFromAddress:
      return "too_many_from_address";
    case RefusalReason::noFreeName:
      return "no_free_name";
    case RefusalReason::authRequired:
      return "auth_required";
    case RefusalReason::unknownToken:
      return "unknown_token";
    case RefusalReason::stopping:
      return "stopping";
    case RefusalReason::clusterUnavailable:
      return "cluster_unavailable";
  }
  return "other";
}

}  // namespace quorvane::relay
