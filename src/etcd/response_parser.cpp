#include "etcd/response_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/text.hpp"

namespace quorvane::etcd {
namespace {

// The end of the head in `bytes` (just past its empty line), or npos.
std::size_t headEnd(std::string_view bytes, std::size_t from) {
  for (std::size_t i = from; (i = bytes.find('\n', i)) != std::string_view::npos; ++i) {
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

}  // namespace

base::Status ResponseParser::parseHead(std::string_view text) {
  std::size_t lineEnd = text.find('\n');
  std::string_view line = text.substr(0, lineEnd);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // "HTTP/1.x SSS[ reason]"
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ' || (line.size() > 12 && line[12] != ' ')) {
    return base::fail(
        fmt::format("malformed HTTP response status line {}", base::quote(line.substr(0, 64))));
  }
  int status = 0;
  auto [p, ec] = std::from_chars(line.data() + 9, line.data() + 12, status);
  if (ec != std::errc() || p != line.data() + 12 || status < 100) {
    return base::fail(
        fmt::format("malformed HTTP response status line {}", base::quote(line.substr(0, 64))));
  }
  const bool http10 = line[7] == '0';
  httpwire::FieldParser fields;
  std::string_view rest = text.substr(lineEnd + 1);
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view l = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    auto ended = fields.line(l);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) break;
  }
  head_ = ResponseHead{};
  head_.status = status;
  const auto& f = fields.fields();
  auto values = [&](std::string_view name) -> const base::FieldValues* {
    auto it = f.find(name);
    return it == f.end() ? nullptr : &it->values;
  };
  if (const auto* conn = values("Connection")) {
    for (const auto& v : *conn) head_.close |= httpwire::valueContainsToken(v, "close");
  }
  head_.close |= http10;
  if (status == 204 || status == 304) {
    head_.length = 0;
  } else if (const auto* te = values("Transfer-Encoding")) {
    // Chunked when it is the last coding; else the body runs to the close.
    std::string_view last = httpwire::trimWhitespace(te->begin()[te->size() - 1]);
    std::size_t comma = last.rfind(',');
    if (comma != std::string_view::npos) last = httpwire::trimWhitespace(last.substr(comma + 1));
    head_.chunked = last.size() == 7 && httpwire::valueContainsToken(last, "chunked");
  } else if (const auto* cl = values("Content-Length")) {
    for (const auto& v : *cl) {
      std::string_view s = httpwire::trimWhitespace(v);
      std::uint64_t n = 0;
      auto [q, e] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (s.empty() || e != std::errc() || q != s.data() + s.size())
        return base::fail("invalid Content-Length in an HTTP response");
      if (head_.length && *head_.length != n)
        return base::fail("differing Content-Length values in an HTTP response");
      head_.length = n;
    }
  }
  if (!head_.chunked && !head_.length) head_.close = true;
  return {};
}

base::Result<ResponseParser::Step> ResponseParser::feed(std::string_view in, std::string& body) {
  Step step;
  while (!in.empty() && state_ != State::done) {
    switch (state_) {
      case State::head: {
        const std::size_t had = headBytes_.size();
        // Look for the empty line from a little before the new bytes (its
        // line end may have begun in the last call).
        const std::size_t take = std::min(in.size(), maxHead + 1 - had);
        headBytes_.append(in.substr(0, take));
        std::size_t end = headEnd(headBytes_, had >= 2 ? had - 2 : 0);
        if (end == std::string_view::npos) {
          if (headBytes_.size() > maxHead)
            return base::fail(fmt::format("response head larger than {} bytes", maxHead));
          step.consumed += take;
          return step;
        }
        const std::size_t used = end - had;
        step.consumed += used;
        in.remove_prefix(used);
        std::string text = std::move(headBytes_);
        headBytes_.clear();
        text.resize(end);
        if (auto st = parseHead(text); !st) return std::unexpected(st.error());
        if (head_.status < 200) break;  // an interim answer: the real one follows
        step.headDone = true;
        if (head_.chunked) {
          state_ = State::chunked;
        } else if (head_.length) {
          left_ = *head_.length;
          state_ = left_ == 0 ? State::done : State::length;
        } else {
          state_ = State::untilClose;
        }
        break;
      }
      case State::length: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), left_));
        body.append(in.substr(0, n));
        in.remove_prefix(n);
        step.consumed += n;
        left_ -= n;
        if (left_ == 0) state_ = State::done;
        break;
      }
      case State::chunked: {
        char out[4096];
        auto r = chunks_.decode(in, out);
        if (!r) return std::unexpected(r.error());
        body.append(out, r->produced);
        in.remove_prefix(r->consumed);
        step.consumed += r->consumed;
        if (r->done) {
          state_ = State::done;
        } else if (r->consumed == 0) {
          return step;  // (not reached: the decoder takes what it is given)
        }
        break;
      }
      case State::untilClose:
        body.append(in);
        step.consumed += in.size();
        in = {};
        break;
      case State::done:
        break;
    }
  }
  step.done = state_ == State::done;
  return step;
}

base::Status ResponseParser::end() {
  if (state_ == State::untilClose) {
    state_ = State::done;
    return {};
  }
  if (state_ == State::done) return {};
  return base::fail(httpwire::ChunkedDecoder::truncated());
}

}  // namespace quorvane::etcd
