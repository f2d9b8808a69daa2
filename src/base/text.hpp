// Text forms used in messages: %v of a duration and %q of a string.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quorvane::base {

// Compact duration form: "0s", "1.5s", "2s", "100ms", "1m30s", "2h0m0s", "1.5µs".
std::string formatDuration(std::chrono::nanoseconds d);

// A double-quoted, escaped form of s: quotes and backslashes escaped, \a \b \f
// \n \r \t \v for those controls, \xNN for other control bytes and invalid
// UTF-8, \uNNNN or \UNNNNNNNN for non-printable code points; printable UTF-8
// passes unchanged.
std::string quote(std::string_view s);

}  // namespace quorvane::base
