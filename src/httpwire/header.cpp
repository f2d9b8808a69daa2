#include "httpwire/header.hpp"

#include <cstdint>
#include <cstring>

#include "base/http_syntax.hpp"
#include "base/text.hpp"

namespace quorvane::httpwire {
namespace {

// field-value octets: visible characters, space, tab and obs-text.
bool isValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

}  // namespace

// Eight bytes are looked at together while none of them is below 0x20 or is
// 0x7f (the tests for a byte below n and for a byte equal to n of "Bit
// Twiddling Hacks"); from a group that has one (a tab, say) on, byte by byte.
std::size_t fieldValuePrefix(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t below20 = (x - ones * 0x20) & ~x & highs;
    const std::uint64_t y = x ^ (ones * 0x7f);
    const std::uint64_t del = (y - ones) & ~y & highs;
    if ((below20 | del) != 0) break;
  }
  for (; n > 0; ++p, --n) {
    if (!isValueByte(static_cast<unsigned char>(*p))) break;
  }
  return s.size() - n;
}

bool isFieldValue(std::string_view s) { return fieldValuePrefix(s) == s.size(); }

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!base::isTokenChar(c)) return false;
  }
  return true;
}

namespace {

// A token's canonical form, made in place.
void canonicalize(std::string& name) {
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
}

}  // namespace

std::string canonicalName(std::string_view name) {
  std::string out(name);
  if (isToken(name)) canonicalize(out);
  return out;
}

std::string_view trimWhitespace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool valueContainsToken(std::string_view value, std::string_view token) {
  for (;;) {
    std::size_t comma = value.find(',');
    if (base::equalFoldAscii(base::trimSpaceTab(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

std::string FieldParser::shown(std::string_view line) const {
  return quoteLines_ ? base::quoteCut(line) : std::string(line);
}

std::string FieldParser::quoted(std::string_view text) const {
  return quoteLines_ ? base::quoteCut(text) : base::quote(text);
}

base::Result<bool> FieldParser::line(std::string_view text) {
  bool continuation = !text.empty() && (text.front() == ' ' || text.front() == '\t');
  if (first_) {
    first_ = false;
    if (continuation) return base::fail("malformed MIME header initial line: " + shown(text));
  }
  if (continuation && hasPending_) {
    pending_ += ' ';
    pending_ += base::trimSpaceTab(text);
    return false;
  }
  if (auto st = storePending(); !st) return std::unexpected(st.error());
  if (text.empty()) {
    std::string().swap(pending_);  // the section is over: no line buffer kept
    finish();
    return true;
  }
  if (text.find(':') == std::string_view::npos) {
    return base::fail("malformed MIME header: missing colon: " +
                      (quoteLines_ ? base::quoteCut(text) : base::quote(text)));
  }
  pending_.assign(base::trimSpaceTab(text));
  hasPending_ = true;
  return false;
}

base::Status FieldParser::flush() {
  auto st = storePending();
  finish();
  return st;
}

base::Status FieldParser::storePending() {
  if (!hasPending_) return {};
  hasPending_ = false;
  return store(pending_);
}

void FieldParser::finish() {
  if (lines_.empty()) return;
  // Fields taken out before come first (fromLines keeps each name's order).
  lines_.insert(lines_.begin(), std::make_move_iterator(fields_.begin()), std::make_move_iterator(fields_.end()));
  fields_ = Header::fromLines(std::move(lines_));
}

base::Status FieldParser::store(std::string_view kv) {
  std::size_t colon = kv.find(':');
  std::string_view name = kv.substr(0, colon);
  std::string_view value = kv.substr(colon + 1);
  bool keepAsWritten = name.empty();
  if (keepAsWritten && strictNames_) return base::fail("empty field name in " + quoted(kv));
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (base::isTokenChar(c)) continue;
    // A space before the colon is tolerated unless names are strict; such
    // a name is kept as written and never forwarded.
    if (c == ' ' && !strictNames_) {
      keepAsWritten = true;
      continue;
    }
    if (c == ' ' && name.find_first_not_of(' ', i) == std::string_view::npos) {
      return base::fail("whitespace before the colon of field " + quoted(name));
    }
    return base::fail("malformed MIME header line: " + shown(kv));
  }
  if (!isFieldValue(value)) return base::fail("malformed MIME header line: " + shown(kv));
  if (!keepOnly_.empty()) {
    bool kept = false;
    for (std::string_view k : keepOnly_) kept = kept || base::equalFoldAscii(name, k);
    if (keepAsWritten || !kept) return {};
  }
  // Room for a usual head at once, in a block of under 1 KiB (a size the
  // programs' allocator keeps at hand).
  if (lines_.empty()) lines_.reserve(10);
  base::Field& f = lines_.emplace_back();
  f.name.assign(name);
  if (!keepAsWritten) canonicalize(f.name);  // its bytes were checked above
  f.values.emplace_back(base::trimSpaceTab(value));
  return {};
}

}  // namespace quorvane::httpwire
