// Host names in their ASCII form (IDNA through libidn2). Each function is one
// set of conversion flags; the name says which.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvane::base {

// UTS #46 non-transitional processing (the WebSocket request's Host, the
// names compared with NO_PROXY). An all-ASCII name is returned unchanged;
// errors read "idna: " and libidn2's message.
Result<std::string> idnaToAsciiNonTransitional(std::string_view host);

// Lookup of a name given in any Unicode normal form: NFC first, then
// non-transitional processing under the STD3 ASCII rules (the Host of a
// forwarded request). Errors read "idna: " and libidn2's message.
Result<std::string> idnaLookupNfcStd3NonTransitional(std::string_view name);

}  // namespace quorvane::base
