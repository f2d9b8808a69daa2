// Text forms used in messages (%v of a duration, %q of a string) and UTF-8
// decoding.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::base {

// Compact duration form: "0s", "1.5s", "2s", "100ms", "1m30s", "2h0m0s", "1.5µs".
std::string formatDuration(std::chrono::nanoseconds d);

// The inverse for command lines: one or more decimal numbers, each with a
// unit (ms, s, m, h), as "500ms", "3s", "1m30s" or "1.5h"; "0" alone is zero.
// Nothing for any other text, a negative value or an overflow.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// A double-quoted, escaped form of s: quotes and backslashes escaped, \a \b \f
// \n \r \t \v for those controls, \xNN for other control bytes and invalid
// UTF-8, \uNNNN or \UNNNNNNNN for non-printable code points; printable UTF-8
// passes unchanged.
std::string quote(std::string_view s);

// How much of a text from the network quoteCut quotes, in bytes.
inline constexpr std::size_t quotedNetworkBytes = 80;

// quote() of at most `limit` bytes of s, for text from the network in a
// message or a reply: a longer s is cut (never inside a UTF-8 character)
// and the quote followed by "..." and its whole length:
// "GET /aaaa"... (60000 bytes).
std::string quoteCut(std::string_view s, std::size_t limit = quotedNetworkBytes);

// Decodes the UTF-8 sequence at s[i] into r; returns its length, or 0 when it
// is not valid UTF-8 (overlong forms, surrogates and values above U+10FFFF
// included).
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& r);

// Whether all of s is valid UTF-8.
bool isValidUtf8(std::string_view s);

}  // namespace quorvane::base
