// The token file parser: the input is the file's text. A file either parses
// into tokens that each name at least one valid pattern, can be found by the
// text of their line's first word, and give a name their patterns allow; or
// it is refused with "line N: ..." for a line that exists, without the
// token's text.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "relay/names.hpp"
#include "relay/tokens.hpp"

using namespace quorvane;

namespace {

// The words of a line as the file format reads them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    std::size_t end = line.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    std::size_t lf = rest.find('\n');
    std::string_view l = rest.substr(0, lf);
    if (l.ends_with('\r')) l.remove_suffix(1);
    lines.push_back(l);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }

  auto set = relay::TokenSet::parse(text);
  if (!set) {
    const std::string& e = set.error().text();
    std::size_t n = 0;
    if (!e.starts_with("line ") || std::sscanf(e.c_str(), "line %zu: ", &n) != 1 || n == 0 ||
        n > lines.size()) {
      std::abort();
    }
    // The token of the refused line is not in the message (checked where
    // it could not be a piece of the message's own words or of a quoted
    // pattern: a letter next to a digit, and nowhere else on its line).
    auto w = words(lines[n - 1]);
    if (!w.empty() && w[0].size() >= 6) {
      std::string_view token = w[0];
      bool mixed = false;
      for (std::size_t i = 0; i + 1 < token.size(); ++i) {
        if ((isLetter(token[i]) && isDigit(token[i + 1])) || (isDigit(token[i]) && isLetter(token[i + 1]))) {
          mixed = true;
        }
      }
      std::string_view after = lines[n - 1].substr(token.data() + token.size() - lines[n - 1].data());
      // (Patterns are quoted with escapes: "\xfa" + "bc1" reads "\xfabc1".)
      if (mixed && base::quote(after).find(token) == std::string::npos &&
          e.find(token) != std::string::npos) {
        std::abort();
      }
    }
    return 0;
  }

  std::size_t lastLine = 0;
  const std::vector<std::string> reserved;
  for (const relay::Token& t : set->tokens()) {
    if (t.line <= lastLine || t.line > lines.size() || t.patterns.empty()) std::abort();
    lastLine = t.line;
    auto w = words(lines[t.line - 1]);
    if (w.size() != t.patterns.size() + 1) std::abort();
    if (set->find(w[0]) != &t) std::abort();
    if (t.fingerprint != relay::tokenFingerprint(relay::tokenDigest(w[0]))) std::abort();
    for (const std::string& p : t.patterns) {
      std::string_view stem = std::string_view(p).substr(0, p.ends_with('*') ? p.size() - 1 : p.size());
      if (stem.find('*') != std::string_view::npos) std::abort();
      if (!p.ends_with('*') && !relay::checkName(p, reserved)) std::abort();
      if (!p.ends_with('*') && !relay::patternMatches(p, p)) std::abort();
    }
    std::string name = relay::nameForToken(t);
    if (!relay::checkName(name, reserved) || !relay::nameAllowed(t, name)) std::abort();
  }
  // Lines that are not tokens hold no word.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bool isToken = std::any_of(set->tokens().begin(), set->tokens().end(),
                               [&](const relay::Token& t) { return t.line == i + 1; });
    if (!isToken && !words(lines[i]).empty()) std::abort();
  }
  return 0;
}
