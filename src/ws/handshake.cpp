/*
 * Builds the client's upgrade request and judges the server's answer, working on bytes in memory
 * without any I/O. The key sent through upgradeRequest must be the one later given to
 * checkUpgradeResponse, because the expected accept value is computed from it. parseResponseHead
 * keeps nothing between calls, so each call needs the bytes from the start of the response; once
 * it answers ok, its head feeds the handshake, compression and body framing checks. The list
 * parsers share small helpers that eat a string_view from the front.
 */
#include "ws/handshake.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/http_syntax.hpp"
#include "base/idna.hpp"

namespace quorvane::ws {

// Sixteen bytes encode to 24 characters ending in "==", the shape isKeyOf16Bytes demands on the
// server's side.
std::string handshakeKey(std::span<const std::uint8_t, 16> random) { return base::base64(random); }

// The hash runs over the key's base64 text as sent, not over the 16 bytes it decodes to. The
// 20-byte digest gives 28 characters.
std::string acceptValue(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += guid;
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base::base64(digest);
}

// The arguments are inserted unescaped, so they must already be in the form they take on the wire.
std::string upgradeRequest(std::string_view requestTarget, std::string_view host,
                           std::string_view key) {
  // Connection, Sec-WebSocket-Key, Sec-WebSocket-Version and Upgrade go out
  // in the byte order of their names.
  return fmt::format(
      "GET {} HTTP/1.1\r\n"
      "Host: {}\r\n"
      "User-Agent: {}\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "Upgrade: websocket\r\n"
      "\r\n",
      requestTarget, host, base::userAgent, key);
}

namespace {

std::string_view skipSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Splits the leading token off s.
std::string_view takeToken(std::string_view& s) {
  // If s does not start with a token character, the result is empty and s is unchanged; callers
  // take that as the end of the list or a fault.
  std::size_t i = 0;
  while (i < s.size() && base::isTokenChar(s[i])) ++i;
  std::string_view t = s.substr(0, i);
  s.remove_prefix(i);
  return t;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The views point into fields, so they are valid only while the head lives and its fields stay
// unmodified. Repeated lines stay separate entries, and an absent field gives an empty vector.
std::vector<std::string_view> ResponseHead::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields) {
    if (base::equalFoldAscii(n, name)) out.push_back(v);
  }
  return out;
}

HeadParse parseResponseHead(std::string_view bytes) {
  HeadParse r;
  // Split into lines; the head is complete at the first empty line.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos) {
      // No empty line has been found, so all of bytes is still head. Without this limit, an
      // endless head would be answered with needMore forever.
      if (bytes.size() > maxResponseHead) {
        r.status = HeadParse::error;
        r.message = fmt::format("http: response head larger than {} bytes", maxResponseHead);
      }
      return r;
    }
    std::string_view line = bytes.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (line.empty()) {
      // An empty first line is an error, which also guarantees that lines[0] exists below.
      if (lines.empty()) {
        r.status = HeadParse::error;
        r.message = "malformed HTTP response \"\"";
        return r;
      }
      break;
    }
    lines.push_back(line);
    // Here pos counts only complete lines of the head, so body bytes already in the buffer do not
    // count towards the limit.
    if (pos > maxResponseHead) {
      r.status = HeadParse::error;
      r.message = fmt::format("http: response head larger than {} bytes", maxResponseHead);
      return r;
    }
  }
  r.consumed = pos;
  // From here on every early return is a failure and needs to set only the message; ok is set once
  // all lines have passed.
  r.status = HeadParse::error;

  std::string_view statusLine = lines[0];
  std::size_t sp = statusLine.find(' ');
  if (sp == std::string_view::npos) {
    r.message = "malformed HTTP response " + quoted(statusLine);
    return r;
  }
  std::string_view proto = statusLine.substr(0, sp);
  std::string_view rest = statusLine.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Without a reason phrase find gives npos and substr takes the whole rest, so "HTTP/1.1 101"
  // parses too.
  std::string_view code = rest.substr(0, rest.find(' '));
  int status = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  // from_chars stops at the first character it cannot use, so the end check is what rejects "10x",
  // while the length check rejects "1010".
  if (code.size() != 3 || ec != std::errc() || end != code.data() + code.size()) {
    r.message = "malformed HTTP status code " + quoted(code);
    return r;
  }
  if (!base::parseHttpVersion(proto, r.head.protoMajor, r.head.protoMinor)) {
    r.message = "malformed HTTP version " + quoted(proto);
    return r;
  }
  r.head.status = status;

  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete line folding continues the previous field's value.
      if (r.head.fields.empty()) {
        r.message = "malformed MIME header initial line: " + std::string(line);
        return r;
      }
      // The fold becomes one space: "X: a" followed by a line "\t b" gives the value "a b".
      std::string& value = r.head.fields.back().second;
      value += ' ';
      value += base::trimSpaceTab(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      r.message = "malformed MIME header: missing colon: " + quoted(line);
      return r;
    }
    std::string_view name = line.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), base::isTokenChar)) {
      r.message = "malformed MIME header line: " + std::string(line);
      return r;
    }
    r.head.fields.emplace_back(std::string(name), std::string(base::trimSpaceTab(line.substr(colon + 1))));
  }
  r.status = HeadParse::ok;
  return r;
}

// For "keep-alive, Upgrade" and "upgrade", the first pass drops "keep-alive" and its comma and the
// second one matches. An empty element ends the scan with false.
bool listHasToken(std::string_view s, std::string_view wanted) {
  for (;;) {
    s = skipSpace(s);
    std::string_view t = takeToken(s);
    if (t.empty()) return false;
    s = skipSpace(s);
    // Checked before the comparison, so "websocket/13" does not count as "websocket".
    if (!s.empty() && s.front() != ',') return false;
    if (base::equalFoldAscii(t, wanted)) return true;
    if (s.empty()) return false;
    s.remove_prefix(1);
  }
}

bool headerHasToken(const ResponseHead& head, std::string_view name, std::string_view wanted) {
  for (std::string_view s : head.values(name)) {
    if (listHasToken(s, wanted)) return true;
  }
  return false;
}

base::Status checkUpgradeResponse(const ResponseHead& head, std::string_view key) {
  auto accept = head.values("Sec-Websocket-Accept");
  // Field names and tokens match in any letter case, but the accept value must match exactly,
  // since case carries data in base64.
  if (head.status != 101 || !headerHasToken(head, "Upgrade", "websocket") ||
      !headerHasToken(head, "Connection", "upgrade") || accept.empty() ||
      accept.front() != acceptValue(key)) {
    return base::fail("websocket: bad handshake");
  }
  return {};
}

namespace {

// A token or a quoted-string (RFC 9110 section 5.6.4), unquoted.
bool takeValue(std::string_view& s, std::string& out) {
  if (s.empty() || s.front() != '"') {
    out = takeToken(s);
    return !out.empty();
  }
  out.clear();
  // s is advanced only when the closing quote is found; on failure out may hold a partial value,
  // which parseExtensions discards.
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (++i == s.size()) return false;
      c = s[i];
    }
    out += c;
  }
  return false;
}

}  // namespace

std::vector<Extension> parseExtensions(const ResponseHead& head) {
  // extension-list = 1#extension
  // extension = extension-token *( ";" extension-param )
  // extension-param = token [ "=" (token | quoted-string) ]
  // A line that breaks this grammar is given up from the fault on.
  std::vector<Extension> result;
  for (std::string_view s : head.values("Sec-Websocket-Extensions")) {
    for (;;) {
      s = skipSpace(s);
      std::string_view name = takeToken(s);
      if (name.empty()) break;
      // The key "" cannot clash with a parameter, because an empty parameter name is rejected
      // below.
      Extension ext{{"", std::string(name)}};
      bool bad = false;
      for (;;) {
        s = skipSpace(s);
        if (s.empty() || s.front() != ';') break;
        s = skipSpace(s.substr(1));
        std::string_view param = takeToken(s);
        if (param.empty()) {
          bad = true;
          break;
        }
        s = skipSpace(s);
        std::string value;
        if (!s.empty() && s.front() == '=') {
          s = skipSpace(s.substr(1));
          if (!takeValue(s, value)) {
            bad = true;
            break;
          }
          s = skipSpace(s);
        }
        if (!s.empty() && s.front() != ',' && s.front() != ';') {
          bad = true;
          break;
        }
        // emplace leaves an existing entry alone, so the first of two parameters with the same
        // name wins.
        ext.emplace(std::string(param), std::move(value));
      }
      // A fault drops the current extension and the rest of its line; extensions completed earlier
      // and later field lines still count.
      if (bad || (!s.empty() && s.front() != ',')) break;
      result.push_back(std::move(ext));
      if (s.empty()) break;
      s.remove_prefix(1);
    }
  }
  return result;
}

// The first permessage-deflate entry decides. It must carry both no_context_takeover parameters,
// whatever their values; other extensions are passed over.
base::Result<bool> negotiateCompression(const ResponseHead& head) {
  for (const Extension& ext : parseExtensions(head)) {
    if (ext.at("") != "permessage-deflate") continue;
    if (!ext.contains("server_no_context_takeover") || !ext.contains("client_no_context_takeover")) {
      return base::fail("websocket: invalid compression negotiation");
    }
    return true;
  }
  return false;
}

BodyFraming bodyFraming(const ResponseHead& head) {
  BodyFraming f;
  // The order matters: these statuses have no body whatever the fields say, and chunked is tested
  // before Content-Length so that it overrides a length.
  if (head.status / 100 == 1 || head.status == 204 || head.status == 304) {
    f.kind = BodyFraming::none;
    return f;
  }
  for (std::string_view te : head.values("Transfer-Encoding")) {
    if (base::equalFoldAscii(base::trimSpaceTab(te), "chunked")) {
      f.kind = BodyFraming::chunked;
      return f;
    }
  }
  auto lengths = head.values("Content-Length");
  if (!lengths.empty()) {
    std::string_view v = base::trimSpaceTab(lengths.front());
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // A length with stray characters, or one too large for 64 bits, leaves the kind at untilClose.
    if (ec == std::errc() && end == v.data() + v.size() && !v.empty()) {
      f.kind = BodyFraming::fixed;
      f.length = n;
    }
  }
  return f;
}

}  // namespace quorvane::ws
