// The lexical rules of HTTP/1.1 that every HTTP reader and writer of the
// program shares (RFC 9110 section 5.6, RFC 9112 section 2.3), and the
// product identifier it sends as User-Agent.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quorvane::base {

// The product identifier sent as User-Agent (the WebSocket upgrade, the
// CONNECT request to a proxy, forwarded requests that carry none).
inline constexpr char userAgent[] = "quorvane/" QUORVANE_VERSION;

namespace detail {
inline constexpr std::array<bool, 256> tokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
}  // namespace detail

// tchar of RFC 9110 section 5.6.2. Inline: field names are checked a byte at
// a time.
inline bool isTokenChar(char c) { return detail::tokenChars[static_cast<unsigned char>(c)]; }

// c with A-Z lowered; every other byte unchanged.
char lowerAscii(char c);
// s with A-Z lowered; every other byte unchanged.
std::string lowerAscii(std::string_view s);

// s without the spaces and tabs at both ends (OWS, RFC 9110 section 5.6.3).
std::string_view trimSpaceTab(std::string_view s);

// Whether a and b are equal ignoring the case of ASCII letters.
bool equalFoldAscii(std::string_view a, std::string_view b);

// "HTTP/" DIGIT "." DIGIT, the version of RFC 9112 section 2.3, as a request
// line or a WebSocket server's status line carries it.
bool parseHttpVersion(std::string_view v, int& major, int& minor);

// "HTTP/" then one to three digits, ".", one to three digits: the looser form
// accepted on a proxy's reply to CONNECT (the numbers are not looked at).
bool isHttpVersionUpTo3Digits(std::string_view v);

}  // namespace quorvane::base
