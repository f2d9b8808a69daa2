#include "relay/tokens.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "base/http_syntax.hpp"
#include "base/text.hpp"
#include "relay/names.hpp"

namespace quorvane::relay {
namespace {

// A bound on the file itself: a token file is a few lines per client.
constexpr std::size_t maxFileSize = 16 * 1024 * 1024;

bool isTokenChar(char c) { return c > ' ' && c < 0x7f; }

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

// Whether a word reads as a secret rather than as a name: what token
// generators write, and tunnel names (DNS labels written for people) are not.
//  - A run of 24 or more hex digits (12 bytes; openssl rand -hex 16 gives
//    32) holding both digits and letters: a name with one would be a hash.
//  - Base64 or base64url of 16 bytes or more: 22 or more of A-Z a-z 0-9
//    + / - _ (and up to two '=' at the end) with capitals, small letters and
//    digits, and capitals for a quarter to three quarters of the letters, as
//    random text has them (a name written in mixed case has a few capitals
//    at word starts).
bool looksLikeSecret(std::string_view w) {
  for (std::size_t i = 0; i < w.size();) {
    std::size_t end = i;
    bool digit = false, letter = false;
    while (end < w.size() && isHexDigit(w[end])) {
      (isDigit(w[end]) ? digit : letter) = true;
      ++end;
    }
    if (end - i >= 24 && digit && letter) return true;
    i = end + 1;
  }
  std::string_view body = w;
  for (int pad = 0; pad < 2 && body.ends_with('='); ++pad) body.remove_suffix(1);
  if (body.size() < 22) return false;
  std::size_t upper = 0, lower = 0, digits = 0;
  for (char c : body) {
    if (isUpper(c)) {
      ++upper;
    } else if (isLower(c)) {
      ++lower;
    } else if (isDigit(c)) {
      ++digits;
    } else if (c != '+' && c != '/' && c != '-' && c != '_') {
      return false;
    }
  }
  const std::size_t letters = upper + lower;
  return upper > 0 && lower > 0 && digits > 0 && 4 * upper >= letters && 4 * upper <= 3 * letters;
}

// The pattern lower-cased, or why it is not one: a tunnel name (names.hpp),
// or the start of one followed by '*'. `position`: the word's place on its
// line, which the error names instead of the word (a word of a token's line
// may be the token).
base::Result<std::string> checkPattern(std::string_view word, std::size_t position) {
  std::string p = base::lowerAscii(word);
  auto bad = [&](std::string_view why) {
    return base::fail(fmt::format("invalid name pattern (word {}): {}", position, why));
  };
  bool prefix = p.ends_with('*');
  std::string_view stem = std::string_view(p).substr(0, prefix ? p.size() - 1 : p.size());
  if (stem.find('*') != std::string_view::npos) return bad("'*' may only end a pattern");
  const NameFaults faults = nameFaults(stem);
  if (faults.characters) return bad("only letters a-z, digits, '-' and a final '*' are allowed");
  if (faults.leadingHyphen) return bad("a name must not start with '-'");
  if (prefix) {
    if (stem.size() >= maxNameLength) return bad("the prefix leaves no room in 63 characters");
  } else {
    if (faults.length) return bad("a name must be 1 to 63 characters long");
    if (faults.trailingHyphen) return bad("a name must not end with '-'");
  }
  return p;
}

}  // namespace

TokenDigest tokenDigest(std::string_view token) {
  TokenDigest d{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return d;
}

std::string tokenFingerprint(const TokenDigest& digest) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

bool sameDigest(const TokenDigest& a, const TokenDigest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool patternMatches(std::string_view pattern, std::string_view name) {
  if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return name == pattern;
}

bool nameAllowed(const Token& token, std::string_view name) {
  return std::any_of(token.patterns.begin(), token.patterns.end(),
                     [&](const std::string& p) { return patternMatches(p, name); });
}

std::string nameForToken(const Token& token) {
  // Needs at least one pattern, which parse ensures by refusing a line with only a token.
  std::string_view first = token.patterns.front();
  if (!first.ends_with('*')) return std::string(first);
  std::string_view prefix = first.substr(0, first.size() - 1);
  // "ci-*" has a prefix of 3 and gets 8 random characters; a prefix of 60 gets min(8, 3) = 3.
  std::size_t room = std::min<std::size_t>(8, maxNameLength - prefix.size());
  return std::string(prefix) + randomName().substr(0, room);
}

base::Result<TokenSet> TokenSet::parse(std::string_view text) {
  TokenSet set;
  std::map<TokenDigest, std::size_t> lines;  // for duplicates
  std::size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    std::vector<std::string_view> words;
    while (!line.empty()) {
      std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      if (line.front() == '#') break;
      std::size_t end = line.find_first_of(" \t");
      words.push_back(line.substr(0, end));
      line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    if (words.empty()) continue;

    auto bad = [&](std::string_view why) {
      return base::fail(fmt::format("line {}: {}", lineNo, why));
    };
    std::string_view secret = words.front();
    if (!std::all_of(secret.begin(), secret.end(), isTokenChar)) {
      return bad("the token holds a character other than printable ASCII");
    }
    if (words.size() == 1) return bad("the token names no subdomain pattern");
    // Taken as written, the name would be the token, and the token a name.
    if (checkPattern(secret, 1) && !looksLikeSecret(secret) && looksLikeSecret(words[1])) {
      return bad(
          "the columns look swapped: word 1 is a name pattern and word 2 looks like a token; a "
          "line is the token first, then its name patterns");
    }
    Token t;
    t.digest = tokenDigest(secret);
    t.fingerprint = tokenFingerprint(t.digest);
    t.line = lineNo;
    if (auto [dup, fresh] = lines.emplace(t.digest, lineNo); !fresh) {
      return bad(fmt::format("the same token as on line {}", dup->second));
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
      auto p = checkPattern(words[i], i + 1);
      if (!p) return bad(p.error().text());
      t.patterns.push_back(std::move(*p));
    }
    set.tokens_.push_back(std::move(t));
  }
  return set;
}

base::Result<TokenSet> TokenSet::load(const std::string& path) {
  auto fail = [&](std::string_view why) {
    return base::fail(fmt::format("tokens file {}: {}", base::quote(path), why));
  };
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail(std::generic_category().message(errno));
  std::string text;
  std::array<char, 65536> chunk{};
  // The last, shorter chunk makes read fail but leaves gcount above 0, so its bytes are still
  // appended; the next read gets none and ends the loop.
  while (f.read(chunk.data(), chunk.size()) || f.gcount() > 0) {
    text.append(chunk.data(), static_cast<std::size_t>(f.gcount()));
    if (text.size() > maxFileSize) return fail("larger than 16 MiB");
  }
  // Reaching the end of the file sets eofbit and failbit but not badbit, so only a real read error
  // stops here.
  if (f.bad()) return fail("read error");
  auto parsed = parse(text);
  if (!parsed) return fail(parsed.error().text());
  return parsed;
}

const Token* TokenSet::find(std::string_view offered) const { return find(tokenDigest(offered)); }

const Token* TokenSet::find(const TokenDigest& digest) const {
  // No early exit: the time taken does not tell which token matched.
  const Token* found = nullptr;
  for (const Token& t : tokens_) {
    // Parse refuses duplicate digests, so at most one token matches. The pointer refers into
    // tokens_ and must not outlive this set.
    if (sameDigest(t.digest, digest)) found = &t;
  }
  return found;
}

}  // namespace quorvane::relay
