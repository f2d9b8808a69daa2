#include "httpwire/chunked.hpp"

#include <algorithm>
#include <cstring>

namespace quorvane::httpwire {
namespace {

// Shifts in four bits per digit: "1aF" goes 1, 26, 431.
base::Result<std::uint64_t> parseHexSize(std::string_view v) {
  if (v.empty()) return base::fail("empty hex number for chunk length");
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return base::fail("invalid byte in chunk length");
    }
    // Sixteen digits fill 64 bits, so a seventeenth is refused before it can push bits out, even
    // if the leading digits are zeros.
    if (i == 16) return base::fail("http chunk length too large");
    n = (n << 4) | d;
  }
  return n;
}

}  // namespace

// Trailer fields are kept only if the header given here already has entries at construction;
// otherwise they are parsed and dropped.
ChunkedDecoder::ChunkedDecoder(Header* trailer)
    : trailer_(trailer), keepTrailer_(trailer != nullptr && !trailer->empty()) {}

base::Result<ChunkedDecoder::Step> ChunkedDecoder::decode(std::string_view in, std::span<char> out) {
  return run(in, out, false);
}

base::Result<ChunkedDecoder::Step> ChunkedDecoder::run(std::string_view in, std::span<char> out, bool skip) {
  Step step;
  while (state_ != State::done) {
    switch (state_) {
      case State::sizeLine: {
        if (in.empty()) return step;
        std::size_t lf = in.find('\n');
        std::size_t take = lf == std::string_view::npos ? in.size() : lf + 1;
        // The line with its LF must stay below the reader's 4096 bytes.
        if (line_.size() + take + (lf == std::string_view::npos ? 1 : 0) >= maxLineBytes) {
          return base::fail("header line too long");
        }
        line_.append(in.substr(0, take));
        step.consumed += take;
        in.remove_prefix(take);
        if (lf == std::string_view::npos) return step;
        auto st = chunkSizeLine(line_);
        line_.clear();
        if (!st) return std::unexpected(st.error());
        break;
      }
      case State::data: {
        if (in.empty() || (!skip && out.size() == step.produced)) return step;
        std::size_t n = std::min(in.size(), static_cast<std::size_t>(std::min<std::uint64_t>(left_, SIZE_MAX)));
        if (!skip) {
          n = std::min(n, out.size() - step.produced);
          std::memcpy(out.data() + step.produced, in.data(), n);
          step.produced += n;
        }
        step.consumed += n;
        in.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) state_ = State::dataEnd;
        break;
      }
      case State::dataEnd: {
        // Every chunk's data is followed by exactly CR LF.
        while (!in.empty() && line_.size() < 2) {
          line_ += in.front();
          in.remove_prefix(1);
          ++step.consumed;
        }
        if (line_.size() < 2) return step;
        if (line_ != "\r\n") return base::fail("malformed chunked encoding");
        line_.clear();
        state_ = State::sizeLine;
        break;
      }
      case State::trailer: {
        // Collect whole lines until the empty line that ends the section.
        if (in.empty()) return step;
        std::size_t lf = in.find('\n');
        std::size_t take = lf == std::string_view::npos ? in.size() : lf + 1;
        if (line_.size() + take > maxTrailerBytes) {
          return base::fail("http: suspiciously long trailer after chunked body");
        }
        line_.append(in.substr(0, take));
        step.consumed += take;
        in.remove_prefix(take);
        if (lf == std::string_view::npos) return step;
        std::string_view last = std::string_view(line_).substr(scan_);
        if (last == "\n" || last == "\r\n") {
          if (auto st = trailerSection(); !st) return std::unexpected(st.error());
          state_ = State::done;
        } else {
          scan_ = line_.size();
        }
        break;
      }
      case State::done:
        break;
    }
  }
  step.done = true;
  return step;
}

base::Status ChunkedDecoder::chunkSizeLine(std::string_view line) {
  // Overhead accounting: a sender may spend 16 bytes per chunk plus twice its
  // data on line ends, sizes and extensions; beyond that it is not sending a
  // body but noise, and is stopped once the excess passes 16 KiB.
  std::string_view body = line;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
  // The 2 stands for the line end, counted in full even if only LF was sent.
  excess_ += static_cast<std::int64_t>(body.size()) + 2;

  while (!body.empty() && (body.back() == ' ' || body.back() == '\t' || body.back() == '\r')) {
    body.remove_suffix(1);
  }
  body = body.substr(0, body.find(';'));  // chunk extensions are dropped
  auto size = parseHexSize(body);
  if (!size) return std::unexpected(size.error());
  left_ = *size;

  constexpr std::uint64_t large = std::uint64_t{1} << 60;
  // A 100-byte line announcing 5 data bytes adds 102 and is credited 16 + 10 = 26, so 76 remain.
  // Sizes from 2^60 on get the maximum credit, because doubling the largest ones would overflow.
  std::int64_t credit = left_ >= large ? INT64_MAX : 16 + 2 * static_cast<std::int64_t>(left_);
  // Stops at 0, so thrifty chunks build up no credit for later ones.
  excess_ = excess_ > credit ? excess_ - credit : 0;
  if (excess_ > maxExcess) return base::fail("chunked encoding contains too much non-data");
  state_ = left_ == 0 ? State::trailer : State::data;
  return {};
}

// Parses the collected section in one go, so no field reaches the request unless all lines are
// valid.
base::Status ChunkedDecoder::trailerSection() {
  FieldParser parser;
  std::string_view rest = line_;
  while (!rest.empty()) {
    // An LF is always found, as line_ holds only whole lines by now.
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto ended = parser.line(line);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) break;
  }
  if (keepTrailer_) {
    // Replaces the entries that were there at the start, including those for which no field came.
    trailer_->assign(std::move(parser.fields()));
  }
  line_.clear();
  return {};
}

}  // namespace quorvane::httpwire

namespace quorvane::httpwire {

base::Result<ChunkedScanner::Step> ChunkedScanner::scan(std::string_view in) {
  auto step = decoder_.run(in, {}, true);
  if (!step) return std::unexpected(step.error());
  return Step{step->consumed, step->done};
}

}  // namespace quorvane::httpwire
