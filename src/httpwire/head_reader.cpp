/*
 * Finds and checks one request head in a connection's growing byte buffer, and prepares host names
 * and targets for routing. Each feed() cuts complete lines out of the buffer; the first non-empty
 * one is the request line, and those after it are fields. Fields take one of two paths:
 * quickField() reads them in place, or FieldParser stores them and finish() evaluates them. Both
 * paths meet in finishHead(), which settles host, framing and upgrade and sets the final status.
 * That status stands until reset().
 */
#include "httpwire/head_reader.hpp"

#include <algorithm>
#include <utility>

#include "base/http_syntax.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace quorvane::httpwire {
namespace {

// The characters of uri-host [ ":" port ] (RFC 3986 section 3.2.2):
// unreserved, sub-delims, "%" of an escape, ":" and the IP-literal brackets.
bool isAuthorityChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%:[]").find(c) != std::string_view::npos;
}

// True for an empty string too, so an empty Host value passes this test.
bool isAuthority(std::string_view s) { return std::all_of(s.begin(), s.end(), isAuthorityChar); }

// The fields a reader that keeps none still needs from the field parser.
constexpr std::string_view slimFields[] = {"Host", "Content-Length", "Transfer-Encoding", "Connection",
                                           "Upgrade"};

// Visible ASCII and obs-text: a request target has no controls and no spaces.
bool isTargetByte(char c) {
  // Where char is signed, obs-text bytes from 0x80 up would compare as negative and be refused
  // without this cast.
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}

}  // namespace

HeadReader::HeadReader(std::size_t limit, Fields keep)
    : limit_(limit), keepFields_(keep == Fields::all), quick_(!keepFields_) {
  startFields();
}

void HeadReader::startFields() {
  fields_.strictNames();
  fields_.quoteLinesInErrors();
  // quick_ still mirrors the keep mode here, since only feed() lowers it later; the constructor
  // and reset() both set it before they call this.
  if (quick_) fields_.keepOnly(slimFields);
}

void HeadReader::reset() {
  status_ = Status::needMore;
  lineStart_ = scanned_ = headSize_ = fieldsStart_ = hosts_ = 0;
  inFields_ = false;
  quick_ = !keepFields_;
  host_.clear();
  framing_.clear();
  // A fresh parser has lost its settings, so startFields() must follow, with quick_ already
  // restored.
  fields_ = FieldParser();
  startFields();
  head_.method.clear();
  head_.target.clear();
  head_.host.clear();
  head_.pathAt = 0;
  head_.fields.clear();
  head_.minor = 1;
  head_.framing = {};
  head_.upgrade = false;
  error_.clear();
}

HeadReader::Status HeadReader::feed(std::string_view bytes) {
  if (status_ != Status::needMore) return status_;
  // A head that ends exactly at the limit still fits; bytes beyond the limit are never searched.
  std::string_view window = bytes.substr(0, std::min(bytes.size(), limit_));
  for (;;) {
    std::size_t lf = window.find('\n', scanned_);
    if (lf == std::string_view::npos) {
      // lineStart_ stays at the start of the unfinished line, so the next call searches only new
      // bytes for the LF yet still cuts the line whole.
      scanned_ = window.size();
      break;
    }
    std::string_view text = window.substr(lineStart_, lf - lineStart_);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    lineStart_ = scanned_ = lf + 1;
    if (quick_ && inFields_) {
      Quick q = quickField(text);
      if (q == Quick::more) continue;
      if (q == Quick::ended) {
        headSize_ = lineStart_;
        finishHead(hosts_, host_);
        return status_;
      }
      // (The field parser reads every field line again, the framing ones
      // included.)
      quick_ = false;
      // finish() adds the framing fields again from the parsed section, so a "chunked" left over
      // from the quick scan would count twice. hosts_ and host_ can stay, because finish() takes
      // the Host from the parsed fields.
      framing_.clear();
      lineStart_ = scanned_ = fieldsStart_;
      continue;
    }
    if (!line(text)) return status_;
  }
  // Reached only when the window holds no complete head: a finished or refused one has already
  // returned from the loop.
  if (window.size() == limit_) {
    status_ = Status::tooLarge;
    error_ = "request head larger than " + std::to_string(limit_) + " bytes";
  }
  return status_;
}

// Always returns false, so that line() and requestLine() can pass the refusal straight up and stop
// the loop in feed().
bool HeadReader::fail(std::string why) {
  status_ = Status::malformed;
  error_ = std::move(why);
  return false;
}

bool HeadReader::line(std::string_view text) {
  if (!inFields_) {
    // RFC 9112 section 2.2: empty lines before the request line are ignored.
    if (text.empty()) return true;
    inFields_ = true;
    // feed() has already moved lineStart_ past the request line, so this is the offset of the
    // first field line, where a rescan begins.
    fieldsStart_ = lineStart_;
    return requestLine(text);
  }
  auto ended = fields_.line(text);
  if (!ended) return fail(ended.error().text());
  if (!*ended) return true;
  headSize_ = lineStart_;
  finish();
  return false;
}

bool HeadReader::requestLine(std::string_view text) {
  std::size_t sp1 = text.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : text.find(' ', sp1 + 1);
  // The version takes everything after the second space, so "GET /a b HTTP/1.1" yields the version
  // "b HTTP/1.1" and is refused below.
  if (sp2 == std::string_view::npos) return fail("malformed request line " + base::quoteCut(text));
  std::string_view method = text.substr(0, sp1);
  std::string_view target = text.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = text.substr(sp2 + 1);
  if (!isToken(method)) return fail("invalid method " + base::quoteCut(method));
  // finishHead() calls front() on the target and relies on it not being empty.
  if (target.empty() || !std::all_of(target.begin(), target.end(), isTargetByte)) {
    return fail("invalid request target " + base::quoteCut(target));
  }
  if (version == "HTTP/1.1") {
    head_.minor = 1;
  } else if (version == "HTTP/1.0") {
    head_.minor = 0;
  } else {
    return fail("unsupported HTTP version " + base::quoteCut(version));
  }
  head_.major = 1;
  head_.method.assign(method);
  head_.target.assign(target);
  return true;
}

HeadReader::Quick HeadReader::quickField(std::string_view text) {
  if (text.empty()) return Quick::ended;
  std::size_t colon = text.find(':');
  // (A continuation line starts with a space or a tab: not a token.)
  if (colon == std::string_view::npos || !isToken(text.substr(0, colon))) return Quick::unusual;
  std::string_view value = base::trimSpaceTab(text.substr(colon + 1));
  if (!isFieldValue(value)) return Quick::unusual;
  // The count rises for each Host line, but only the first value is stored; finishHead() refuses a
  // count above one.
  if (colon == 4 && base::equalFoldAscii(text.substr(0, 4), "Host") && hosts_++ == 0) host_.assign(value);
  framing_.add(text.substr(0, colon), value);
  return Quick::more;
}

void HeadReader::finish() {
  head_.fields = std::move(fields_.fields());
  // Values of one name are added in arrival order, which FramingFields needs to know which coding
  // came last.
  for (const base::Field& f : head_.fields) {
    for (const std::string& v : f.values) framing_.add(f.name, v);
  }
  auto hosts = head_.fields.find("Host");
  std::size_t count = hosts == head_.fields.end() ? 0 : hosts->values.size();
  std::string field = count == 0 ? std::string() : hosts->values.front();
  // The count and the first value are copied out beforehand, because hosts points into the fields
  // being cleared.
  if (!keepFields_) head_.fields.clear();
  finishHead(count, field);
}

// Takes the number of Host fields and the first one's value, empty if there was none; field may be
// left with other contents, as its string can be swapped into head_.
void HeadReader::finishHead(std::size_t hosts, std::string& field) {
  if (hosts > 1) {
    fail("too many Host headers");
    return;
  }
  // RFC 9112 section 3.2: every HTTP/1.1 request carries exactly one Host.
  if (hosts == 0 && head_.minor == 1) {
    fail("missing Host header");
    return;
  }
  if (!isAuthority(field)) {
    fail("invalid Host header " + base::quoteCut(field));
    return;
  }

  // An absolute-form target names the host itself, and a CONNECT target is
  // an authority; either one outranks the Host field (RFC 9112 section 3.2.2).
  std::string authority;
  const std::string& target = head_.target;
  // Origin form and "*" name no host, so authority stays empty and the Host field is used further
  // down.
  if (target.front() != '/' && target != "*") {
    if (head_.method == "CONNECT") {
      if (!isAuthority(target)) {
        fail("invalid request target " + base::quoteCut(target));
        return;
      }
      authority = target;
    } else {
      auto url = base::parseRequestUri(target);
      if (!url || url->scheme.empty() || !url->opaque.empty() || !isAuthority(url->host)) {
        fail("invalid request target " + base::quoteCut(target));
        return;
      }
      authority = url->host;
    }
  }
  auto framing = framing_.request(head_.minor, head_.method == "CONNECT");
  if (!framing) {
    fail(framing.error().text());
    return;
  }
  head_.framing = *framing;
  head_.upgrade = framing_.upgrade(head_.minor);
  // (A swap: both strings keep their storage for the next head.)
  if (authority.empty()) {
    head_.host.swap(field);
  } else {
    head_.host = std::move(authority);
  }
  head_.pathAt = target.size() - targetPathAndQuery(target).size();
  status_ = Status::done;
}

std::string_view targetPathAndQuery(std::string_view target) {
  if (target.starts_with('/')) return target;
  auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return {};
  auto at = target.find_first_of("/?", scheme + 3);
  return at == std::string_view::npos ? std::string_view() : target.substr(at);
}

std::string normalizeHost(std::string_view host) {
  std::string h;
  normalizeHost(host, h);
  return h;
}

void normalizeHost(std::string_view host, std::string& h) {
  h.assign(host);
  for (char& c : h) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (h.starts_with('[')) {
    std::size_t close = h.find(']');
    if (close != std::string::npos) {
      // Cutting at the bracket drops any port with it: "[::1]:8080" becomes "[::1", then "::1".
      // Without a closing bracket the text keeps its form, only lower-cased.
      h.resize(close);
      h.erase(0, 1);
    }
    return;
  }
  // One colon separates the port; a host with several is a bare IPv6
  // address and keeps them all.
  std::size_t colon = h.find(':');
  if (colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) h.resize(colon);
  // Must follow the port's removal: in "demo.example.:443" the dot is last only once ":443" is
  // gone.
  if (!h.empty() && h.back() == '.') h.pop_back();
}

}  // namespace quorvane::httpwire
