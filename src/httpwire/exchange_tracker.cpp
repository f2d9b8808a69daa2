#include "httpwire/exchange_tracker.hpp"

#include <algorithm>
#include <utility>

namespace quorvane::httpwire {
namespace {

// A head that arrives in pieces is gathered this much at a time, so that
// little of what follows it is copied along.
constexpr std::size_t gatherStep = 4096;

// How many of `available` bytes belong to a body with `left` bytes to go,
// taken off `left`.
std::size_t takeBody(std::uint64_t& left, std::size_t available) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, available));
  left -= n;
  return n;
}

}  // namespace

ExchangeTracker::ExchangeTracker(ExchangeLimits limits)
    : limits_(limits),
      reader_(limits.requestHead, HeadReader::Fields::none),
      scanner_(limits.responseHead) {
  if (limits_.waiting == 0) limits_.waiting = 1;
}

void ExchangeTracker::push(RequestKind k) {
  if (count_ == queue_.size()) {
    // Grows (rarely: only as deep as the client pipelines), oldest first.
    std::vector<RequestKind> bigger(
        std::min(std::max<std::size_t>(4, 2 * queue_.size()), limits_.waiting));
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = queue_[(front_ + i) % queue_.size()];
    queue_ = std::move(bigger);
    front_ = 0;
  }
  queue_[(front_ + count_) % queue_.size()] = k;
  ++count_;
}

// ---- The request side.

ExchangeTracker::RequestStep ExchangeTracker::requestFails(RequestStep::Kind kind,
                                                           std::string why) {
  upFailed_ = kind;
  requestError_ = std::move(why);
  return {kind, 0};
}

ExchangeTracker::RequestStep ExchangeTracker::request(std::string_view in) {
  using K = RequestStep::Kind;
  if (upFailed_ != K::held) return {upFailed_, 0};
  if (tunnel_) return {K::raw, in.size()};
  if (in.empty()) return {K::held, 0};
  switch (up_) {
    case Up::idle:
      // What follows a CONNECT or an upgrade request is known to be HTTP
      // only once its answer has come.
      if (count_ >= limits_.waiting || (count_ > 0 && (back().connect || back().upgrade))) {
        return {K::wait, 0};
      }
      reader_.reset();
      // A large gathered head does not keep its storage.
      if (held_.capacity() > gatherStep) {
        std::string().swap(held_);
      } else {
        held_.clear();
      }
      headBytes_ = {};
      up_ = Up::head;
      [[fallthrough]];
    case Up::head:
      return requestHead(in);
    case Up::body: {
      const std::size_t n = takeBody(upLeft_, in.size());
      if (upLeft_ == 0) up_ = Up::idle;
      return {K::body, n};
    }
    case Up::chunked: {
      auto step = upChunks_.scan(in);
      if (!step) return requestFails(K::invalidBody, step.error().text());
      if (step->done) up_ = Up::idle;
      return {K::body, step->consumed};
    }
  }
  return {K::held, 0};
}

ExchangeTracker::RequestStep ExchangeTracker::requestHead(std::string_view in) {
  using K = RequestStep::Kind;
  using S = HeadReader::Status;
  S status = S::needMore;
  std::size_t used = 0;
  if (held_.empty()) {
    // The usual case: the head lies whole in the bytes, and is read there.
    status = reader_.feed(in);
    if (status == S::needMore) {
      held_.assign(in);  // (shorter than the limit, or the reader would have said so)
      return {K::held, in.size()};
    }
    if (status == S::done) {
      used = reader_.headSize();
      headBytes_ = in.substr(0, used);
    }
  } else {
    const std::size_t before = held_.size();
    std::size_t taken = 0;
    while (status == S::needMore && taken < in.size()) {
      // (needMore: what is held is shorter than the limit)
      const std::size_t n =
          std::min({gatherStep, in.size() - taken, limits_.requestHead - held_.size()});
      held_.append(in.substr(taken, n));
      taken += n;
      status = reader_.feed(held_);
    }
    if (status == S::needMore) return {K::held, taken};
    if (status == S::done) {
      used = reader_.headSize() - before;
      headBytes_ = std::string_view(held_).substr(0, reader_.headSize());
    }
  }
  if (status == S::tooLarge) return requestFails(K::tooLarge, reader_.error());
  if (status == S::malformed) return requestFails(K::invalidHead, reader_.error());

  const RequestHead& h = reader_.head();
  normalizeHost(h.host, host_);
  push(h.kind());
  startBody(h.framing);
  return {K::head, used};
}

void ExchangeTracker::startBody(const Framing& f) {
  up_ = Up::idle;
  if (f.body == BodyKind::length && f.length > 0) {
    upLeft_ = f.length;
    up_ = Up::body;
  } else if (f.body == BodyKind::chunked) {
    upChunks_ = ChunkedScanner();
    up_ = Up::chunked;
  }
}

void ExchangeTracker::refuseHead(std::string why) {
  if (count_ > 0) --count_;  // the newest
  up_ = Up::idle;
  requestFails(RequestStep::Kind::invalidHead, std::move(why));
}

base::Status ExchangeTracker::requestEnd() const {
  if (tunnel_ || upFailed_ != RequestStep::Kind::held) return {};
  switch (up_) {
    case Up::idle:
      return {};
    case Up::head:
      // (Empty lines before a request line are no request: some clients
      // send one after a body.)
      if (held_.find_first_not_of("\r\n") == std::string::npos) return {};
      return base::fail("request head cut short");
    case Up::body:
    case Up::chunked:
      return base::fail("request body cut short");
  }
  return {};
}

// ---- The response side.

ExchangeTracker::ResponseStep ExchangeTracker::responseFails(ResponseStep step, std::string why) {
  responseError_ = std::move(why);
  step.invalid = true;
  step.status = 0;
  return step;
}

void ExchangeTracker::answer(ResponseStep& step) {
  front_ = (front_ + 1) % queue_.size();
  --count_;
  step.answered = true;
  down_ = Down::idle;
}

ExchangeTracker::ResponseStep ExchangeTracker::response(std::string_view in) {
  ResponseStep step;
  if (tunnel_) {
    step.size = in.size();
    return step;
  }
  if (!responseError_.empty()) {
    step.invalid = true;
    return step;
  }
  if (in.empty()) return step;
  switch (down_) {
    case Down::idle:
      if (count_ == 0) return responseFails(step, "response without a request");
      scanner_.reset();
      down_ = Down::head;
      [[fallthrough]];
    case Down::head:
      return responseHead(in);
    case Down::body: {
      step.size = takeBody(downLeft_, in.size());
      if (downLeft_ == 0) answer(step);
      return step;
    }
    case Down::chunked: {
      auto scanned = downChunks_.scan(in);
      if (!scanned) return responseFails(step, scanned.error().text());
      step.size = scanned->consumed;
      if (scanned->done) answer(step);
      return step;
    }
    case Down::untilClose:
      step.size = in.size();
      return step;
  }
  return step;
}

ExchangeTracker::ResponseStep ExchangeTracker::responseHead(std::string_view in) {
  using S = ResponseHeadScanner::Status;
  ResponseStep step;
  const auto scanned = scanner_.feed(in);
  step.size = scanned.consumed;
  if (scanned.status == S::needMore) return step;
  if (scanned.status == S::invalid) return responseFails(step, scanner_.error());
  const int status = scanner_.status();
  auto framing = scanner_.fields().response(scanner_.minor(), status, front());
  if (!framing) return responseFails(step, framing.error().text());
  step.status = status;
  switch (framing->body) {
    case BodyKind::none:
      if (status < 200) {
        down_ = Down::idle;  // interim: the same request's final answer follows
      } else {
        answer(step);
      }
      break;
    case BodyKind::length:
      downLeft_ = framing->length;
      down_ = Down::body;
      if (downLeft_ == 0) answer(step);
      break;
    case BodyKind::chunked:
      downChunks_ = ChunkedScanner();
      down_ = Down::chunked;
      break;
    case BodyKind::untilClose:
      down_ = Down::untilClose;
      break;
    case BodyKind::tunnel:
      tunnel_ = true;
      answer(step);
      break;
  }
  return step;
}

ExchangeTracker::ResponseStep ExchangeTracker::responseEnd() {
  ResponseStep step;
  if (tunnel_ || !responseError_.empty()) return step;
  switch (down_) {
    case Down::idle:
      break;
    case Down::untilClose:
      answer(step);
      break;
    case Down::head:
    case Down::body:
    case Down::chunked:
      return responseFails(step, "response cut short");
  }
  return step;
}

}  // namespace quorvane::httpwire
