#include "relay/tokens.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "relay/names.hpp"

namespace quorvane::relay {
namespace {

// A missing token yields a marker instead of a null dereference, so a failed lookup shows up as a
// readable mismatch.
std::vector<std::string> patternsOf(const TokenSet& set, std::string_view token) {
  const Token* t = set.find(token);
  return t ? t->patterns : std::vector<std::string>{"<not found>"};
}

TEST(TokenSet, ParsesLinesCommentsAndBlanks) {
  auto set = TokenSet::parse(
      "# tokens of the team\n"
      "\n"
      "alpha-secret  alice  Alice-*\r\n"
      "   \t \n"
      "\tbeta!#$%&  *   # a comment after the patterns\n"
      "gamma ci-* deploy #ci\n"
      "  # indented comment\n"
      "delta x");
  ASSERT_TRUE(set) << set.error().text();
  ASSERT_EQ(set->tokens().size(), 4U);
  EXPECT_EQ(patternsOf(*set, "alpha-secret"), (std::vector<std::string>{"alice", "alice-*"}));
  EXPECT_EQ(patternsOf(*set, "beta!#$%&"), (std::vector<std::string>{"*"}));
  EXPECT_EQ(patternsOf(*set, "gamma"), (std::vector<std::string>{"ci-*", "deploy"}));
  EXPECT_EQ(patternsOf(*set, "delta"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(set->find("alpha-secret")->line, 3U);
  EXPECT_EQ(set->find("delta")->line, 8U);
  // Tokens match exactly: case, prefixes and extensions are other tokens.
  for (const char* other : {"Alpha-secret", "alpha-secre", "alpha-secret ", "", "alice", "#"}) {
    EXPECT_EQ(set->find(other), nullptr) << other;
  }
  // A file without tokens is a valid, empty set and not an error.
  EXPECT_TRUE(TokenSet::parse("")->tokens().empty());
  EXPECT_TRUE(TokenSet::parse("# only a comment\n\n")->tokens().empty());
}

TEST(TokenSet, BadLinesSayWhichLineAndWhy) {
  struct Case {
    std::string text, error;
  };
  for (const auto& c : std::vector<Case>{
           {"ok a\nlonely\n", "line 2: the token names no subdomain pattern"},
           {"tok\x01x a\n", "line 1: the token holds a character other than printable ASCII"},
           {"t\xc3\xa9 a\n", "line 1: the token holds a character other than printable ASCII"},
           {"t a\n\n\n# c\nt b\n", "line 5: the same token as on line 1"},
           {"t a_b\n",
            "line 1: invalid name pattern (word 2): only letters a-z, digits, '-' and a final '*' "
            "are allowed"},
           {"t a*b\n", "line 1: invalid name pattern (word 2): '*' may only end a pattern"},
           {"t ok **\n", "line 1: invalid name pattern (word 3): '*' may only end a pattern"},
           {"t -a\n", "line 1: invalid name pattern (word 2): a name must not start with '-'"},
           {"t -*\n", "line 1: invalid name pattern (word 2): a name must not start with '-'"},
           {"t a-\n", "line 1: invalid name pattern (word 2): a name must not end with '-'"},
           {"t " + std::string(64, 'a') + "\n",
            "line 1: invalid name pattern (word 2): a name must be 1 to 63 characters long"},
           {"t " + std::string(63, 'a') + "*\n",
            "line 1: invalid name pattern (word 2): the prefix leaves no room in 63 characters"},
           {"t deploy#ci\n",
            "line 1: invalid name pattern (word 2): only letters a-z, digits, '-' and a final "
            "'*' are allowed"},
           {"t a.b\n",
            "line 1: invalid name pattern (word 2): only letters a-z, digits, '-' and a final '*' "
            "are allowed"},
       }) {
    auto set = TokenSet::parse(c.text);
    ASSERT_FALSE(set) << c.text;
    EXPECT_EQ(set.error().text(), c.error) << c.text;
  }
  // The longest name and the longest prefix are fine.
  EXPECT_TRUE(TokenSet::parse("t " + std::string(63, 'a') + " " + std::string(62, 'b') + "*"));
}

// No word of a token's line is quoted: any of them may be the token (its
// columns swapped, a token split in two by a space).
TEST(TokenSet, ErrorsNeverHoldTheToken) {
  for (std::string text :
       {"sekrit-value\n", "sekrit-value a_b\n", "x a\nsekrit-value a\nsekrit-value b\n",
        "alice sekrit+value/x=\n", "alice ok sekrit_value.x\n", "alice sekrit-value-*-x\n"}) {
    auto set = TokenSet::parse(text);
    ASSERT_FALSE(set) << text;
    EXPECT_EQ(set.error().text().find("sekrit"), std::string::npos) << set.error().text();
  }
}

// A line whose first word is a name pattern and whose second looks like a
// token (a long hex run, or base64 of 16 bytes or more) is refused: its
// columns are swapped, and taken as written the name would be the token.
TEST(TokenSet, SwappedColumnsAreRefused) {
  const std::string swapped =
      "the columns look swapped: word 1 is a name pattern and word 2 looks like a token; a line "
      "is the token first, then its name patterns";
  const std::string secrets[] = {
      "3f9c1e0d8b7a65f4e3d2c1b0a9f8e7d6",    // openssl rand -hex 16
      "3F9C1E0D8B7A65F4E3D2C1B0A9F8E7D6",    // the same in capitals
      "t3-8b7a65f4e3d2c1b0a9f8e7d6",         // a prefix and 12 bytes of hex
      "q2xEa7VpnB0c5hWJ3kz9Ug==",            // openssl rand -base64 16
      "q2xEa7VpnB0c5hWJ3kz9UgXa",            // 18 bytes, no padding
      "Zk-3_qPw8Ld2xYt7VbN1mQ",              // base64url of 16 bytes
      "ghp_R4nd0mT0k3nV4lu3Xy7Qp2Lm9Nb8Vc",  // a product token's shape
  };
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    for (std::string first : {"alice-laptop", "ci-*", "*", "Alice"}) {
      auto set = TokenSet::parse("ok a\n" + first + " " + secret + " other\n");
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().text(), "line 2: " + swapped);
    }
    // The right way round the line is a token like any other.
    auto set = TokenSet::parse(secret + " alice-laptop\n");
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_NE(set->find(secret), nullptr);
  }
  // Lines of real files stay as they are: a first word that looks like a
  // token, whatever follows; and second words that read as names.
  for (std::string line : {
           "3f9c1e0d8b7a65f4e3d2c1b0a9f8e7d6 0c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f",
           "q2xEa7VpnB0c5hWJ3kz9Ug== 3f9c1e0d8b7a65f4e3d2c1b0a9f8e7d6",
           "alpha-secret alice alice-*",
           "alpha-secret MyCompany-Laptop-Number1",    // few capitals
           "alpha-secret build-2024-0123456789",       // a long run of digits only
           "alpha-secret deadbeef-cafe",               // hex, but short
           "alpha-secret abcdefghijklmnopqrstuvwxyz",  // no digit
           "alpha-secret Ab1",                         // short
       }) {
    auto set = TokenSet::parse(line);
    EXPECT_TRUE(set) << line << ": " << set.error().text();
  }
}

TEST(TokenSet, LoadNamesTheFile) {
  std::string path = ::testing::TempDir() + "quorvane_tokens_test.txt";
  {
    std::ofstream f(path, std::ios::binary);
    f << "good a\nbad a_b\n";
  }
  auto set = TokenSet::load(path);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(),
            "tokens file " + base::quote(path) +
                ": line 2: invalid name pattern (word 2): only letters a-z, digits, '-' "
                "and a final '*' are allowed");
  {
    std::ofstream f(path, std::ios::binary);
    f << "good a\n";
  }
  set = TokenSet::load(path);
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_NE(set->find("good"), nullptr);
  std::remove(path.c_str());
  set = TokenSet::load(path);
  ASSERT_FALSE(set);
  // The path is quoted with escapes (a Windows path's backslashes doubled).
  EXPECT_EQ(set.error().text(), "tokens file " + base::quote(path) + ": No such file or directory");
}

// Four bytes print as eight lower-case hex digits. The expected value is a published digest, so it
// does not depend on the code under test.
TEST(TokenDigest, FingerprintIsTheDigestsFirstFourBytes) {
  // SHA-256("abc") = ba7816bf 8f01cfea ...
  EXPECT_EQ(tokenFingerprint(tokenDigest("abc")), "ba7816bf");
  EXPECT_TRUE(sameDigest(tokenDigest("abc"), tokenDigest("abc")));
  EXPECT_FALSE(sameDigest(tokenDigest("abc"), tokenDigest("abd")));
}

TEST(Patterns, Match) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  // A final '*' also matches an empty rest, so "app*" takes "app". The hyphen in "alice-*" belongs
  // to the prefix, so plain "alice" does not match. Without a '*' the whole name must be equal.
  for (const auto& c : std::vector<Case>{
           {"alice", "alice", true},
           {"alice", "alice2", false},
           {"alice", "alic", false},
           {"alice-*", "alice-1", true},
           {"alice-*", "alice-", true},  // (not a valid name: refused before patterns)
           {"alice-*", "alice", false},
           {"alice-*", "bob-alice-1", false},
           {"app*", "app", true},
           {"app*", "apple", true},
           {"*", "anything", true},
       }) {
    EXPECT_EQ(patternMatches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
  Token t;
  t.patterns = {"alice", "ci-*"};
  // One matching pattern is enough: "ci-42" gets in through the second.
  EXPECT_TRUE(nameAllowed(t, "alice"));
  EXPECT_TRUE(nameAllowed(t, "ci-42"));
  EXPECT_FALSE(nameAllowed(t, "bob"));
}

TEST(Patterns, NameForTokenFollowsTheFirstPattern) {
  const std::vector<std::string> reserved{"www"};
  Token exact;
  exact.patterns = {"alice", "x-*"};
  // An exact first pattern is itself the name; the "x-*" after it plays no part.
  EXPECT_EQ(nameForToken(exact), "alice");

  Token prefix;
  prefix.patterns = {"ci-*", "alice"};
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string n = nameForToken(prefix);
    // The prefix "ci-" has 3 characters and 8 random ones follow, which makes 11.
    EXPECT_EQ(n.size(), 11U) << n;
    EXPECT_TRUE(nameAllowed(prefix, n)) << n;
    EXPECT_TRUE(checkName(n, reserved)) << n;
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 50U);

  Token any;
  // The prefix before this '*' is empty, so the name is just the 8 random characters.
  any.patterns = {"*"};
  std::string n = nameForToken(any);
  EXPECT_EQ(n.size(), 8U);
  EXPECT_TRUE(checkName(n, reserved)) << n;

  // A long prefix leaves room for fewer random characters, never past 63.
  Token longPrefix;
  // 60 characters of prefix leave room for 3 random ones, not 8, within the limit of 63.
  longPrefix.patterns = {std::string(60, 'p') + "*"};
  n = nameForToken(longPrefix);
  EXPECT_EQ(n.size(), 63U);
  EXPECT_TRUE(checkName(n, reserved)) << n;
  // The prefix is now 62 characters with its hyphen, which leaves a single random one. That one is
  // needed, as checkName refuses a name ending in '-'.
  longPrefix.patterns = {std::string(61, 'p') + "-*"};
  n = nameForToken(longPrefix);
  EXPECT_EQ(n.size(), 63U);
  EXPECT_TRUE(checkName(n, reserved)) << n;
}

}  // namespace
}  // namespace quorvane::relay
