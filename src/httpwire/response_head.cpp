/*
 * Checks a response head as its bytes pass by and keeps only what frames the body. feed cuts the
 * input at each LF, hands the text before it to part, and calls endLine once the LF itself has
 * come; both switch on phase_, so a line may arrive in any number of pieces. The start of the
 * status line gathers in line_ until statusLine judges it, while framing values gather in value_
 * and go to fields_ at their line's end. The first fault moves phase_ to invalid through fail, and
 * only reset leaves that phase or done.
 */
#include "httpwire/response_head.hpp"

#include <algorithm>
#include <cstring>

#include "base/http_syntax.hpp"
#include "base/text.hpp"
#include "httpwire/header.hpp"

namespace quorvane::httpwire {

// limit_ stays as constructed. line_ and name_ need no clearing, since lineSize_ and nameSize_ say
// how much of them counts.
void ResponseHeadScanner::reset() {
  phase_ = Phase::start;
  cr_ = framingLine_ = false;
  size_ = lineSize_ = nameSize_ = 0;
  value_.clear();
  status_ = 0;
  minor_ = 1;
  fields_.clear();
  error_.clear();
}

// The result is false every time, so that a caller can record the fault and return it in one
// statement.
bool ResponseHeadScanner::fail(std::string why) {
  phase_ = Phase::invalid;
  error_ = std::move(why);
  return false;
}

// Every fault is found at the first byte that shows it, and the bytes are
// looked at in order, so that how the head was cut never changes which
// fault is reported.
ResponseHeadScanner::Step ResponseHeadScanner::feed(std::string_view in) {
  if (phase_ == Phase::done) return {Status::done, 0};
  if (phase_ == Phase::invalid) return {Status::invalid, 0};
  std::size_t pos = 0;
  while (pos < in.size()) {
    const void* lf = std::memchr(in.data() + pos, '\n', in.size() - pos);
    std::size_t end =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - in.data()) : in.size();
    bool found = lf != nullptr;
    // Past the limit: the bytes within it are read first (a fault among them
    // comes first).
    const std::size_t room = limit_ - size_;
    // The LF counts too: with 3 bytes of room "ab\n" fits and "abc\n" does not. In the second case
    // "abc" is still checked, but with found cleared its line is not ended. This keeps size_
    // within limit_, so the subtraction above cannot wrap.
    const bool fits = end - pos + (found ? 1 : 0) <= room;
    if (!fits) {
      end = pos + std::min(end - pos, room);
      found = false;
    }
    std::string_view text = in.substr(pos, end - pos);
    // A CR at the end of the last piece stood before this line end, or
    // nowhere allowed.
    if (cr_ && !text.empty()) {
      fail("bare CR in a response head");
      return {Status::invalid, pos};
    }
    bool cr = false;
    if (text.ends_with('\r')) {
      text.remove_suffix(1);
      // A CR right before the LF is dropped as part of the line end. One that ends the input is
      // held in cr_, and the next piece must then begin with the LF.
      cr = !found;
    }
    if (!part(text)) return {Status::invalid, pos};
    cr_ = cr;
    const std::size_t through = end + (found ? 1 : 0);
    size_ += through - pos;
    pos = through;
    if (!fits) {
      fail("response head larger than " + std::to_string(limit_) + " bytes");
      return {Status::invalid, pos};
    }
    if (found && !endLine()) return {Status::invalid, pos};
    // Returning at once leaves the bytes after the empty line unconsumed.
    if (phase_ == Phase::done) return {Status::done, pos};
  }
  return {Status::needMore, pos};
}

// True means a fault was found, the reverse of what part and endLine return.
bool ResponseHeadScanner::badValueByte(std::string_view s, const char* what) {
  const std::size_t ok = fieldValuePrefix(s);
  if (ok == s.size()) return false;
  fail(s[ok] == '\r' ? std::string("bare CR in a response head") : what);
  return true;
}

bool ResponseHeadScanner::part(std::string_view s) {
  switch (phase_) {
    case Phase::start:
      // A lone CR arrives here as empty text, so the phase waits for a byte that really opens a
      // line.
      if (s.empty()) return true;
      phase_ = Phase::statusLine;
      [[fallthrough]];
    case Phase::statusLine: {
      // Every byte is one of a reason phrase's (HTAB, SP, visible, obs-text);
      // the start of the line is held for its shape, checked at its end.
      if (badValueByte(s, "invalid byte in a response status line")) return false;
      const std::size_t n = std::min(s.size(), statusBytes - lineSize_);
      std::memcpy(line_ + lineSize_, s.data(), n);
      lineSize_ += n;
      return true;
    }
    case Phase::lineStart:
      if (s.empty()) return true;
      if (s.front() == ' ' || s.front() == '\t')
        return fail("folded field line in a response head");
      phase_ = Phase::name;
      [[fallthrough]];
    case Phase::name: {
      std::size_t colon = 0;
      for (; colon < s.size() && s[colon] != ':'; ++colon) {
        if (base::isTokenChar(s[colon])) continue;
        return fail(s[colon] == '\r' ? "bare CR in a response head"
                                     : "invalid byte in a response field name");
      }
      const std::string_view name = s.substr(0, colon);
      if (nameSize_ < nameBytes) {
        std::memcpy(name_ + nameSize_, name.data(), std::min(name.size(), nameBytes - nameSize_));
      }
      nameSize_ += name.size();
      if (colon == s.size()) return true;
      // Tests the total rather than this piece: after "Host" in one call, ":" at the start of the
      // next gives colon 0 but nameSize_ 4.
      if (nameSize_ == 0) return fail("empty field name in a response head");
      const std::string_view held(name_, std::min(nameSize_, nameBytes));
      // nameSize_ goes on counting once name_ is full, which tells an 18-byte name beginning with
      // "Transfer-Encoding" from the field itself.
      framingLine_ = nameSize_ <= nameBytes && (base::equalFoldAscii(held, "Content-Length") ||
                                                base::equalFoldAscii(held, "Transfer-Encoding"));
      value_.clear();
      phase_ = Phase::value;
      s.remove_prefix(colon + 1);
      [[fallthrough]];
    }
    case Phase::value: {
      if (!framingLine_) return !badValueByte(s, "invalid byte in a response field value");
      // With 4000 bytes held and 200 arriving, the first 96 are checked before the length is
      // refused, so a bad byte among them is the fault reported. Spaces around the value count, as
      // trimming waits for endLine.
      const std::string_view within = s.substr(0, maxFramingValue - value_.size());
      if (badValueByte(within, "invalid byte in a response field value")) return false;
      if (within.size() < s.size()) {
        return fail("Content-Length or Transfer-Encoding value longer than 4096 bytes");
      }
      value_.append(s);
      return true;
    }
    case Phase::done:
    case Phase::invalid:
      break;
  }
  return false;
}

bool ResponseHeadScanner::endLine() {
  switch (phase_) {
    case Phase::start:
      return true;  // an empty line before the status line
    case Phase::statusLine:
      if (!statusLine()) return false;
      phase_ = Phase::lineStart;
      return true;
    case Phase::lineStart:
      phase_ = Phase::done;
      return true;
    case Phase::name:
      return fail("field line without a colon in a response head");
    case Phase::value:
      // name_ holds the whole name here, because framingLine_ is set only for names of at most 17
      // bytes.
      if (framingLine_) fields_.add(std::string_view(name_, nameSize_), base::trimSpaceTab(value_));
      nameSize_ = 0;
      phase_ = Phase::lineStart;
      return true;
    case Phase::done:
    case Phase::invalid:
      break;
  }
  return false;
}

bool ResponseHeadScanner::statusLine() {
  const std::string_view l(line_, lineSize_);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length test comes first to keep the indexing inside l. A 13th byte must be a space, which
  // refuses "HTTP/1.1 2000".
  const bool shaped = l.size() >= 12 && l.starts_with("HTTP/1.") && (l[7] == '0' || l[7] == '1') &&
                      l[8] == ' ' && digit(l[9]) && digit(l[10]) && digit(l[11]) &&
                      (l.size() == 12 || l[12] == ' ');
  // A misshapen line gets 0 and so fails the same range test as a code like 099. "HTTP/1.0 404 Not
  // Found" gives 400 + 0 + 4 = 404.
  const int code = shaped ? (l[9] - '0') * 100 + (l[10] - '0') * 10 + (l[11] - '0') : 0;
  if (code < 100 || code > 599) return fail("malformed status line " + base::quote(l));
  status_ = code;
  minor_ = l[7] - '0';
  return true;
}

}  // namespace quorvane::httpwire
