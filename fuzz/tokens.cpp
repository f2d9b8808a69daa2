// The token file parser: the input is the file's text. A file either parses
// into tokens that each name at least one valid pattern, can be found by the
// text of their line's first word, and give a name their patterns allow; or
// it is refused with "line N: ..." for a line that exists, holding no word of
// that line.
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
    // No word of the refused line is in the message (the relay names words
    // by their position and quotes none, as any word may be the token):
    // nothing is quoted; no word of 11 characters or more appears (the
    // message's own words are shorter, "characters" the longest, and so are
    // its numbers in a file of at most 16 MiB); and each of its words is a
    // number or made of letters and - * with punctuation around it, never
    // letters mixed with digits or other signs, as tokens are.
    if (e.find('"') != std::string::npos) std::abort();
    for (std::string_view w : words(lines[n - 1])) {
      if (w.size() >= 11 && e.find(w) != std::string::npos) std::abort();
    }
    for (std::string_view run : words(e)) {
      while (!run.empty() && std::string_view("(':").find(run.front()) != std::string_view::npos) {
        run.remove_prefix(1);
      }
      while (!run.empty() && std::string_view("),;:'").find(run.back()) != std::string_view::npos) {
        run.remove_suffix(1);
      }
      const bool number = !run.empty() && std::all_of(run.begin(), run.end(), isDigit);
      const bool plain = std::all_of(run.begin(), run.end(),
                                     [](char c) { return isLetter(c) || c == '-' || c == '*'; });
      if (!number && !plain) std::abort();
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
