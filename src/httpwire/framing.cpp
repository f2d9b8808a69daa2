#include "httpwire/framing.hpp"

#include "base/http_syntax.hpp"
#include "httpwire/header.hpp"

namespace quorvane::httpwire {
namespace {

// Calls f with each comma-separated element of value, without the spaces
// and tabs around it (empty elements included).
template <class F>
void forEachElement(std::string_view value, F f) {
  for (;;) {
    std::size_t comma = value.find(',');
    f(base::trimSpaceTab(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// 1*DIGIT below 2^63 (RFC 9110 section 8.6), or false.
bool parseDecimal(std::string_view s, std::uint64_t& out) {
  constexpr std::uint64_t max = (std::uint64_t{1} << 63) - 1;
  if (s.empty()) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (max - d) / 10) return false;
    n = n * 10 + d;
  }
  out = n;
  return true;
}

}  // namespace

void FramingFields::add(std::string_view name, std::string_view value) {
  switch (name.size()) {
    case 7:
      if (base::equalFoldAscii(name, "Upgrade") && !value.empty()) upgradeField_ = true;
      break;
    case 10:
      if (base::equalFoldAscii(name, "Connection") && valueContainsToken(value, "upgrade")) {
        connectionUpgrade_ = true;
      }
      break;
    case 14:
      if (base::equalFoldAscii(name, "Content-Length")) addLength(value);
      break;
    case 17:
      if (base::equalFoldAscii(name, "Transfer-Encoding")) addCodings(value);
      break;
    default:
      break;
  }
}

void FramingFields::addLength(std::string_view value) {
  forEachElement(value, [this](std::string_view e) {
    std::uint64_t n = 0;
    if (!parseDecimal(e, n)) {
      badLength_ = true;
    } else if (!hasLength_) {
      length_ = n;
    } else if (n != length_) {
      differentLengths_ = true;
    }
    hasLength_ = true;
  });
}

void FramingFields::addCodings(std::string_view value) {
  hasCodingField_ = true;
  forEachElement(value, [this](std::string_view e) {
    // RFC 9110 section 5.6.1: empty list elements do not count.
    if (e.empty()) return;
    std::size_t semi = e.find(';');
    std::string_view coding = base::trimSpaceTab(e.substr(0, semi));
    if (!isToken(coding)) badCoding_ = true;
    lastChunked_ = base::equalFoldAscii(coding, "chunked");
    if (lastChunked_) {
      ++chunked_;
      // chunked takes no parameters (RFC 9112 section 7).
      if (semi != std::string_view::npos) badCoding_ = true;
    }
    ++codings_;
  });
}

base::Result<Framing> FramingFields::body(int minor, bool response) const {
  if (hasCodingField_) {
    if (minor == 0) return base::fail("Transfer-Encoding in an HTTP/1.0 message");
    if (hasLength_) return base::fail("Content-Length together with Transfer-Encoding");
    if (badCoding_ || codings_ == 0) return base::fail("malformed Transfer-Encoding");
    if (chunked_ > 1) return base::fail("chunked applied more than once");
    if (lastChunked_) return Framing{BodyKind::chunked, 0};
    // RFC 9112 section 6.3: a response so coded ends with the connection; a
    // request cannot be framed.
    if (response) return Framing{BodyKind::untilClose, 0};
    return base::fail("Transfer-Encoding does not end in chunked");
  }
  if (hasLength_) {
    if (badLength_) return base::fail("invalid Content-Length");
    if (differentLengths_) return base::fail("differing Content-Length values");
    return Framing{BodyKind::length, length_};
  }
  return Framing{response ? BodyKind::untilClose : BodyKind::none, 0};
}

base::Result<Framing> FramingFields::request(int minor, bool connect) const {
  auto framing = body(minor, false);
  if (framing && connect && framing->body != BodyKind::none &&
      !(framing->body == BodyKind::length && framing->length == 0)) {
    return base::fail("CONNECT request with content");
  }
  return framing;
}

base::Result<Framing> FramingFields::response(int minor, int status, RequestKind req) const {
  if (status == 101) {
    if (!req.upgrade) return base::fail("101 response to a request that asked for no upgrade");
    return Framing{BodyKind::tunnel, 0};
  }
  if (status < 200) return Framing{};
  if (req.connect && status < 300) return Framing{BodyKind::tunnel, 0};
  if (req.head || status == 204 || status == 304) return Framing{};
  return body(minor, true);
}

}  // namespace quorvane::httpwire
