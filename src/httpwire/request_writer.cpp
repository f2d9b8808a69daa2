#include "httpwire/request_writer.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/http_syntax.hpp"
#include "base/idna.hpp"
#include "httpwire/body_reader.hpp"
#include "httpwire/relay_buffer.hpp"

namespace quorvane::httpwire {
namespace {

constexpr std::size_t writeBufferSize = 4096;

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Characters a Host field value may carry (reg-name, IP literals, port).
bool isHostChar(unsigned char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case '-': case '.': case ':': case ';': case '=': case '[': case ']': case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

// RFC 6874: an intermediary removes the zone of an IPv6 literal.
void removeZone(std::string& host) {
  if (host.empty() || host.front() != '[') return;
  std::size_t close = host.rfind(']');
  if (close == std::string::npos) return;
  std::size_t pct = host.rfind('%', close);
  if (pct == std::string::npos) return;
  host.erase(pct, close - pct);
}

// Appends v with whitespace removed at both ends and CR and LF within it
// made spaces (trimming first is the same: both are whitespace).
void appendClean(std::string& out, std::string_view v) {
  v = trimWhitespace(v);
  std::size_t at = out.size();
  out += v;
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
                  [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

bool excludedFromSet(const std::string& name) {
  return name == "Host" || name == "User-Agent" || name == "Content-Length" ||
         name == "Transfer-Encoding" || name == "Trailer";
}

void appendFields(std::string& out, const Header& h, bool excludeFraming) {
  for (const auto& [name, values] : h) {
    if (!isToken(name) || (excludeFraming && excludedFromSet(name))) continue;
    for (const auto& v : values) {
      out += name;
      out += ": ";
      appendClean(out, v);
      out += "\r\n";
    }
  }
}

asio::awaitable<base::Status> writeAll(base::Conn& out, std::string_view data) {
  auto n = co_await out.write(std::span<const char>(data.data(), data.size()));
  if (!n) co_return std::unexpected(n.error());
  co_return base::Status{};
}

// Chunk framing room in front of the data: up to 4 hex digits and CR LF.
constexpr std::size_t chunkPrefix = 8;
constexpr std::size_t chunkData = RelayBuffer::size - chunkPrefix - 2;

asio::awaitable<base::Status> writeBody(Request& req, BodyReader& body, base::Conn& out,
                                        RelayBuffer& buf) {
  if (!req.chunked()) {
    while (!body.finished()) {
      auto n = co_await body.read(buf.span());
      if (!n) co_return std::unexpected(n.error());
      if (auto st = co_await writeAll(out, std::string_view(buf.data(), *n)); !st) co_return st;
    }
    co_return base::Status{};
  }
  for (;;) {
    auto n = co_await body.read(buf.span().subspan(chunkPrefix, chunkData));
    if (!n) {
      if (!n.error().isEof()) co_return std::unexpected(n.error());
      break;
    }
    // One chunk per read: size line, data, CR LF, leaving in one write.
    std::string sizeLine = fmt::format("{:x}\r\n", *n);
    char* start = buf.data() + chunkPrefix - sizeLine.size();
    std::copy(sizeLine.begin(), sizeLine.end(), start);
    buf.data()[chunkPrefix + *n] = '\r';
    buf.data()[chunkPrefix + *n + 1] = '\n';
    std::size_t len = sizeLine.size() + *n + 2;
    if (auto st = co_await writeAll(out, std::string_view(start, len)); !st) co_return st;
  }
  std::string last = "0\r\n";
  appendFields(last, req.trailer, false);
  last += "\r\n";
  co_return co_await writeAll(out, last);
}

}  // namespace

std::string requestTarget(const Request& req, const std::string& host) {
  const base::Url& u = req.target;
  if (req.method == "CONNECT" && u.path.empty()) return u.opaque.empty() ? host : u.opaque;
  return u.requestUri();
}

base::Result<std::string> forwardedHost(std::string_view host) {
  std::string h(host);
  if (!isAscii(h)) {
    std::string name = h, port;
    if (auto hp = base::splitHostPort(h)) {
      name = hp->host;
      port = hp->port;
    }
    auto ascii = base::idnaLookupNfcStd3NonTransitional(name);
    if (!ascii) return ascii;
    h = port.empty() ? *ascii : base::joinHostPort(*ascii, port);
  }
  // A host that could smuggle other fields or lines is sent empty rather
  // than altered (an empty Host is valid, RFC 9112 section 3.2).
  if (!std::all_of(h.begin(), h.end(), [](char c) { return isHostChar(static_cast<unsigned char>(c)); })) {
    h.clear();
  }
  removeZone(h);
  return h;
}

base::Result<std::string> formatRequestHead(const Request& req) {
  auto host = forwardedHost(req.host);
  if (!host) return host;
  std::string target = requestTarget(req, *host);
  if (hasControlByte(target)) return base::fail("net/http: can't write control character in Request.URL");

  std::string out;
  out.reserve(256);
  out += req.method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\n";
  out += "Host: ";
  out += *host;
  out += "\r\n";

  if (auto it = req.header.find("User-Agent"); it == req.header.end()) {
    out += "User-Agent: ";
    out += base::userAgent;
    out += "\r\n";
  } else if (!it->values.empty() && !trimWhitespace(it->values.front()).empty()) {
    out += "User-Agent: ";
    appendClean(out, it->values.front());
    out += "\r\n";
  }

  std::string_view connection;
  if (auto it = req.header.find("Connection"); it != req.header.end() && !it->values.empty()) {
    connection = it->values.front();
  }
  if (req.close && !valueContainsToken(connection, "close")) out += "Connection: close\r\n";

  if (req.chunked()) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (req.contentLength > 0) {
    out += fmt::format("Content-Length: {}\r\n", req.contentLength);
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out += "Content-Length: 0\r\n";
  }

  if (req.chunked() && !req.trailer.empty()) {
    out += "Trailer: ";
    bool first = true;
    for (const auto& entry : req.trailer) {
      if (!first) out += ',';
      out += entry.name;
      first = false;
    }
    out += "\r\n";
  }

  appendFields(out, req.header, true);
  out += "\r\n";
  return out;
}

asio::awaitable<base::Status> writeRequest(Request& req, BufReader& in, base::Conn& out) {
  BodyReader body(req, in);
  base::Status result;
  if (auto head = formatRequestHead(req); !head) {
    result = std::unexpected(head.error());
  } else {
    // The head leaves as the 4096-byte write buffer fills; with a body it
    // leaves before the first body byte is read, so a slow body does not
    // hold it back.
    std::string_view rest = *head;
    while (result && !rest.empty()) {
      std::size_t n = std::min(rest.size(), writeBufferSize);
      result = co_await writeAll(out, rest.substr(0, n));
      rest.remove_prefix(n);
    }
    if (result && !body.finished()) {
      RelayBuffer buf;
      result = co_await writeBody(req, body, out, buf);
    }
  }
  if (result) co_return result;

  // Failed: drain the body so the stream stands after the request, unless the
  // connection is to close anyway and the body has a stated length.
  if (!body.finished() && !(req.contentLength > 0 && req.close)) {
    RelayBuffer buf;
    (void)co_await body.discard(buf.span());
  }
  co_return result;
}

}  // namespace quorvane::httpwire
