#include "httpwire/request_parser.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "base/http_syntax.hpp"
#include "base/text.hpp"

namespace quorvane::httpwire {
namespace {

// "reason "value"" with the value quoted like %q.
base::Error badString(std::string_view reason, std::string_view value) {
  return base::Error(fmt::format("{} {}", reason, base::quote(value)));
}

// A list of values as %q prints it: ["a" "b"].
std::string quoteList(const base::FieldValues& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += base::quote(values[i]);
  }
  out += ']';
  return out;
}

std::string_view firstValue(const Header& h, const std::string& name) {
  auto it = h.find(name);
  if (it == h.end() || it->values.empty()) return {};
  return it->values.front();
}

bool anyValueContainsToken(const Header& h, const std::string& name, std::string_view token) {
  auto it = h.find(name);
  if (it == h.end()) return false;
  for (const auto& v : it->values) {
    if (valueContainsToken(v, token)) return true;
  }
  return false;
}

bool shouldClose(int major, int minor, const Header& h) {
  if (major < 1) return true;
  bool hasClose = anyValueContainsToken(h, "Connection", "close");
  if (major == 1 && minor == 0) return hasClose || !anyValueContainsToken(h, "Connection", "keep-alive");
  return hasClose;
}

// A decimal number below 2^63, digits only.
std::optional<std::int64_t> parseLength(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (v >= (std::uint64_t{1} << 63)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

}  // namespace

base::Result<RequestParser::Step> RequestParser::feed(std::string_view data) {
  Step step;
  if (!data.empty()) sawByte_ = true;
  while (!data.empty()) {
    std::size_t lf = data.find('\n');
    std::size_t take = lf == std::string_view::npos ? data.size() : lf + 1;
    // The line's bytes including its LF (still to come when lf is npos).
    std::size_t lineBytes = partial_.size() + take + (lf == std::string_view::npos ? 1 : 0);
    if (headBytes_ + lineBytes > maxHeadBytes) return base::fail("request header too large");
    if (lf == std::string_view::npos) {
      partial_.append(data);
      step.consumed += data.size();
      return step;
    }
    // A line that lies whole in the input is parsed where it lies; one that
    // came in pieces is parsed where it was gathered (its parts are copied
    // out either way, and the gathering buffer is kept for the next line).
    std::string_view line = data.substr(0, lf);
    if (!partial_.empty()) {
      partial_.append(line);
      line = partial_;
    }
    step.consumed += take;
    data.remove_prefix(take);
    headBytes_ += line.size() + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto ended = headLine(line);
    partial_.clear();
    if (!ended) return std::unexpected(ended.error());
    if (*ended) {
      std::string().swap(partial_);  // a held request keeps no line buffer
      step.done = true;
      return step;
    }
  }
  return step;
}

base::Error RequestParser::finish() {
  if (!sawByte_) return base::Error::eof();
  // The last line lacks its LF: it is taken as it stands, so a malformed
  // line reports its own error before the end of the head is noticed.
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    if (auto ended = headLine(line); !ended) return ended.error();
  }
  if (inFields_) {
    if (auto st = fields_.flush(); !st) return st.error();
  }
  return base::Error("unexpected EOF");
}

base::Result<bool> RequestParser::headLine(std::string_view line) {
  if (!inFields_) {
    if (auto st = requestLine(line); !st) return std::unexpected(st.error());
    inFields_ = true;
    return false;
  }
  auto ended = fields_.line(line);
  if (!ended) return ended;
  if (!*ended) return false;
  if (auto st = finishRequest(*request_, std::move(fields_.fields())); !st) return std::unexpected(st.error());
  return true;
}

base::Status RequestParser::requestLine(std::string_view line) {
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::unexpected(badString("malformed HTTP request", line));
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return std::unexpected(badString("invalid method", method));
  Request& req = *request_;
  if (!base::parseHttpVersion(version, req.major, req.minor)) {
    return std::unexpected(badString("malformed HTTP version", version));
  }
  req.method.assign(method);
  req.requestUri.assign(target);

  // CONNECT names an authority (RFC 9112 section 3.2.3) unless the target is
  // a path; it is parsed as the authority of a URL and the scheme dropped.
  bool justAuthority = method == "CONNECT" && !target.starts_with('/');
  auto url = justAuthority ? base::parseRequestUri("http://" + std::string(target))
                           : base::parseRequestUri(target);
  if (!url) return std::unexpected(url.error());
  req.target = std::move(*url);
  if (justAuthority) req.target.scheme.clear();
  return {};
}

base::Status finishRequest(Request& req, Header h) {
  auto host = h.find("Host");
  std::string_view firstHost;
  if (host != h.end()) {
    if (host->values.size() > 1) return base::fail("too many Host headers");
    if (!host->values.empty()) firstHost = host->values.front();
  }
  req.host = req.target.host.empty() ? std::string(firstHost) : req.target.host;
  if (host != h.end()) h.erase(host);

  // RFC 9111 section 5.4: "Pragma: no-cache" stands for "Cache-Control: no-cache".
  if (firstValue(h, "Pragma") == "no-cache" && !h.contains("Cache-Control")) {
    h["Cache-Control"] = {"no-cache"};
  }
  req.close = shouldClose(req.major, req.minor, h);

  // Only a single "chunked" is accepted, the one coding every HTTP/1.1
  // recipient must know; anything else risks request smuggling. HTTP/1.0
  // has no transfer codings (an unset version counts as 1.1).
  bool chunked = false;
  if (auto it = h.find("Transfer-Encoding"); it != h.end()) {
    base::FieldValues codings = std::move(it->values);
    h.erase(it);
    bool atLeast11 = (req.major == 0 && req.minor == 0) || req.protoAtLeast(1, 1);
    if (atLeast11) {
      if (codings.size() != 1) return base::fail("too many transfer encodings: " + quoteList(codings));
      if (!base::equalFoldAscii(codings.front(), "chunked")) {
        return base::fail("unsupported transfer encoding: " + base::quote(codings.front()));
      }
      // Transfer-Encoding overrides Content-Length (RFC 9112 section 6.3).
      h.erase("Content-Length");
      chunked = true;
    }
  }

  if (chunked) {
    req.contentLength = -1;
  } else {
    req.contentLength = 0;
    if (auto it = h.find("Content-Length"); it != h.end()) {
      auto& values = it->values;
      if (values.size() > 1) {
        std::string_view first = trimWhitespace(values.front());
        for (std::size_t i = 1; i < values.size(); ++i) {
          if (trimWhitespace(values[i]) != first) {
            return base::fail("http: message cannot contain multiple Content-Length headers; got " +
                              quoteList(values));
          }
        }
        values = {std::string(first)};
      }
      std::string_view cl = trimWhitespace(values.front());
      if (cl.empty()) return std::unexpected(badString("invalid empty Content-Length", cl));
      auto n = parseLength(cl);
      if (!n) return std::unexpected(badString("bad Content-Length", cl));
      req.contentLength = *n;
    }
  }

  req.trailer.clear();
  if (auto it = h.find("Trailer"); it != h.end() && chunked) {
    std::vector<base::Field> declared;
    for (const auto& v : it->values) {
      std::string_view rest = v;
      for (;;) {
        std::size_t comma = rest.find(',');
        std::string_view name = trimWhitespace(rest.substr(0, comma));
        if (!name.empty()) {
          std::string key = canonicalName(name);
          if (key == "Transfer-Encoding" || key == "Trailer" || key == "Content-Length") {
            return std::unexpected(badString("bad trailer key", key));
          }
          declared.push_back({std::move(key), {}});
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    h.erase(it);
    req.trailer = Header::fromLines(std::move(declared));
  }
  req.header = std::move(h);
  return {};
}

}  // namespace quorvane::httpwire
