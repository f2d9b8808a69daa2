// HTTP/1.1 header fields as the request reader parses them (RFC 9112
// section 5): the field set, canonical names, token lists, and the parser of
// a header section given line by line (used for the request head and for the
// trailer section of a chunked body).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/field_map.hpp"

namespace quorvane::httpwire {

// Field name -> values in arrival order, names in byte order.
using Header = base::FieldMap;

// Non-empty and made of token characters only (tchar of RFC 9110 section 5.6.2).
bool isToken(std::string_view s);

// The canonical form of a field name made of token characters: first letter
// and every letter after "-" upper case, all others lower case. Any other name
// is returned unchanged.
std::string canonicalName(std::string_view name);

// Whether one of the comma-separated elements of value equals token, ignoring
// ASCII case and the spaces and tabs around the element.
bool valueContainsToken(std::string_view value, std::string_view token);

// Whether every byte of s may stand in a field value: visible characters,
// space, tab and obs-text (RFC 9110 section 5.5).
bool isFieldValue(std::string_view s);
// How many bytes at the start of s may stand in a field value (s.size()
// when all of them may).
std::size_t fieldValuePrefix(std::string_view s);

// Spaces, tabs, CR and LF removed at both ends.
std::string_view trimWhitespace(std::string_view s);

// Parses a header section one line at a time. A line is given without its LF
// and without the CR before it. Continuation lines (beginning with a space or
// a tab) are joined to the field before them with one space. Names are put in
// canonical form; a name with a space among token characters, and an empty
// name, are kept as written (unless strictNames() was called).
class FieldParser {
 public:
  // Takes the next line. Returns true once the empty line has ended the
  // section, false while more lines are expected.
  base::Result<bool> line(std::string_view text);
  // The input ended without the empty line: stores the field that was still
  // open for continuation lines (which may fail).
  base::Status flush();

  // The fields stored so far (an open field is stored by the line after it,
  // or by flush).
  Header& fields() {
    finish();
    return fields_;
  }

  // Every field is still checked, but only those with one of these names
  // (in any letter case) are kept, for a reader that needs a few fields of
  // the section. The names must outlive the parser.
  void keepOnly(std::span<const std::string_view> names) { keepOnly_ = names; }

  // Field names must be tokens, as a server reads them (RFC 9112 section
  // 5.1): a line with whitespace before its colon ("whitespace before the
  // colon of field ...") or an empty name ("empty field name in ...") is
  // refused instead of kept as written.
  void strictNames() { strictNames_ = true; }

  // Error texts quote the line they name, escaped and cut short
  // (base::quoteCut), instead of writing it as it came: for a server, whose
  // errors reach a reply and the log.
  void quoteLinesInErrors() { quoteLines_ = true; }

 private:
  base::Status storePending();
  base::Status store(std::string_view kv);
  // The line as an error text shows it.
  std::string shown(std::string_view line) const;
  // Network text quoted: cut too under quoteLinesInErrors().
  std::string quoted(std::string_view text) const;
  void finish();

  bool first_ = true;
  bool hasPending_ = false;
  bool quoteLines_ = false;
  std::string pending_;  // the open field: trimmed line plus continuations (its storage is reused)
  std::span<const std::string_view> keepOnly_;
  bool strictNames_ = false;
  std::vector<base::Field> lines_;  // one per field line, in arrival order
  Header fields_;
};

}  // namespace quorvane::httpwire
