// Client tokens: who may open tunnels on the relay, and under which names.
//
// The token file has one token per line, followed by the names it may hold:
//
//   # comment
//   7f3a9c0e5b21d4468a1e0c9b2f7d3e55  alice  alice-*
//   0c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f  ci-*   # trailing comment
//
// Words are separated by spaces or tabs. A name pattern is a tunnel name, or
// a prefix followed by "*" that matches every name starting with the prefix
// ("*" alone matches every name). Blank lines and comments (from a word that
// starts with "#" to the end of the line) are skipped.
//
// Tokens are kept only as SHA-256 digests, compared in constant time, and
// appear in the log only as a fingerprint: the first 8 hex digits of the
// digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvane::relay {

using TokenDigest = std::array<std::uint8_t, 32>;

TokenDigest tokenDigest(std::string_view token);
// "1a2b3c4d": the first 8 hex digits of the token's SHA-256.
std::string tokenFingerprint(const TokenDigest& digest);
// Constant-time equality of two digests.
bool sameDigest(const TokenDigest& a, const TokenDigest& b);

struct Token {
  TokenDigest digest{};
  std::string fingerprint;
  // Lower case, in the order written; at least one.
  std::vector<std::string> patterns;
  std::size_t line = 0;
};

// Whether `name` (a valid, lower-case tunnel name) matches one pattern: equal
// to a plain name, or starting with the prefix of a "prefix*" pattern.
bool patternMatches(std::string_view pattern, std::string_view name);
bool nameAllowed(const Token& token, std::string_view name);

// The name a client of this token gets when it asks for none; decided by the
// token's first pattern: a plain name is that name, "prefix*" gives the
// prefix followed by random characters from a-z0-9 (8 of them, fewer when the
// name would pass 63 characters), "*" a random name of 8 characters.
std::string nameForToken(const Token& token);

class TokenSet {
 public:
  // The text of a token file. On error: "line N: <why>", which names a
  // word of the line by its position and never quotes one (any of them may
  // be the token). A line whose first word is a name pattern and whose
  // second looks like a token (a long run of hex digits, or base64 of 16
  // bytes or more) is refused: its columns look swapped, and as written its
  // token would be the name.
  static base::Result<TokenSet> parse(std::string_view text);
  // Reads and parses a file; errors begin with "tokens file <path>: ".
  static base::Result<TokenSet> load(const std::string& path);

  // The token equal to `offered`, or nullptr. Every stored token is compared,
  // each in constant time, whichever matches.
  const Token* find(std::string_view offered) const;
  // The token with this digest (for a tunnel's token after a reload).
  const Token* find(const TokenDigest& digest) const;

  std::span<const Token> tokens() const { return tokens_; }

 private:
  std::vector<Token> tokens_;
};

}  // namespace quorvane::relay
