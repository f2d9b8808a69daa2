/*
 * Builds the text of a CONNECT request and parses the reply, with no socket and no state kept
 * between calls. The caller sends the request, passes the growing reply to
 * connectResponseHeadLength until that gives a length, then hands the head cut to that length to
 * checkConnectResponse.
 */
#include "net/proxy_http.hpp"

#include "base/base64.hpp"
#include "base/http_syntax.hpp"
#include "base/text.hpp"

namespace quorvane::net {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One line of the head without its LF and an optional CR before it.
std::string_view takeLine(std::string_view& rest) {
  // Without an LF the whole remainder is the line and rest becomes empty, which ends the caller's
  // loop.
  auto lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

base::Result<std::string> connectRequest(std::string_view target, const base::Url& proxy) {
  // The explicit length 4 keeps the NUL in the set; without it the literal would end there, and
  // neither NUL nor the space would be looked for.
  if (target.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string_view::npos) {
    return base::fail("proxy: invalid CONNECT target " + base::quote(target));
  }
  std::string req;
  req.reserve(128 + target.size() * 2);
  req += "CONNECT ";
  req += target;
  req += " HTTP/1.1\r\nHost: ";
  req += target;
  req += "\r\nUser-Agent: ";
  req += base::userAgent;
  req += "\r\n";
  if (proxy.user && proxy.user->hasPassword) {
    req += "Proxy-Authorization: Basic ";
    req += base::base64(proxy.user->username + ":" + proxy.user->password);
    req += "\r\n";
  }
  req += "\r\n";
  return req;
}

std::optional<std::size_t> connectResponseHeadLength(std::string_view data) {
  // The status line first; then header lines until an empty one.
  auto lf = data.find('\n');
  while (lf != std::string_view::npos) {
    // For "HTTP/1.1 200 OK" CRLF CRLF the first LF is at 16, so start is 17 and the result 19. If
    // the data stops after the second CR, neither test matches and the caller has to read more.
    std::size_t start = lf + 1;
    if (start < data.size() && data[start] == '\n') return start + 1;
    if (start + 1 < data.size() && data[start] == '\r' && data[start + 1] == '\n') return start + 2;
    lf = data.find('\n', start);
  }
  return std::nullopt;
}

base::Status checkConnectResponse(std::string_view head) {
  std::string_view rest = head;
  std::string_view statusLine = takeLine(rest);

  auto sp = statusLine.find(' ');
  if (sp == std::string_view::npos)
    return base::fail("malformed HTTP response " + base::quote(statusLine));
  std::string_view proto = statusLine.substr(0, sp);
  std::string_view status = statusLine.substr(sp + 1);
  while (status.starts_with(' ')) status.remove_prefix(1);
  std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3 || !isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2])) {
    return base::fail("malformed HTTP status code " + base::quote(code));
  }
  if (!base::isHttpVersionUpTo3Digits(proto)) return base::fail("malformed HTTP version " + base::quote(proto));

  bool first = true;
  while (!rest.empty()) {
    std::string_view line = takeLine(rest);
    if (line.empty()) break;
    // A folded continuation of the previous field.
    if (!first && (line.front() == ' ' || line.front() == '\t')) continue;
    first = false;
    // Without a colon the key is the whole line, and keyOk is false from the start. Field values
    // are not examined.
    auto colon = line.find(':');
    std::string_view key = line.substr(0, colon);
    bool keyOk = colon != std::string_view::npos && !key.empty();
    for (char c : key) keyOk = keyOk && base::isTokenChar(c);
    if (!keyOk) return base::fail("malformed MIME header line: " + base::quote(line));
  }

  // Comes after the header loop, so a malformed field fails even a 200 reply.
  if (code == "200") return {};
  std::string_view reason;
  // "407 Denied" gives "Denied". For "407 " the substr starts right at the end, which is allowed
  // and gives an empty reason.
  if (status.size() > code.size()) reason = status.substr(code.size() + 1);
  if (reason.empty()) return base::fail("proxy: CONNECT failed with status " + std::string(code));
  return base::fail(std::string(reason));
}

}  // namespace quorvane::net
