// The answers of an HTTP/1.1 server as this client reads them (RFC 9112):
// the status line and header section, then the body framed by
// Transfer-Encoding: chunked, by Content-Length, or by the end of the
// connection. Pure: the caller feeds the bytes it has read and receives the
// body's bytes as they are decoded, so a streamed body (a watch) is read
// while it lasts. Bytes behind the end of a body are left unconsumed (the
// next answer on a kept-alive connection).
//
// Refused, each with a short text: a head over maxHead bytes ("response head
// larger than N bytes"), a malformed status line, a field line the header
// parser refuses, a Content-Length that is not a number or differs from
// another, a chunked body the chunked decoder refuses, and (end()) a body
// cut short ("unexpected EOF"). Interim (1xx) answers are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "httpwire/chunked.hpp"
#include "httpwire/header.hpp"

namespace quorvane::etcd {

struct ResponseHead {
  int status = 0;
  bool chunked = false;
  std::optional<std::uint64_t> length;  // Content-Length, when not chunked
  bool close = false;  // Connection: close, HTTP/1.0, or a body to the end of the connection
};

class ResponseParser {
 public:
  static constexpr std::size_t maxHead = 64 * 1024;

  struct Step {
    std::size_t consumed = 0;  // input bytes used
    bool headDone = false;     // head() is known (from this call on)
    bool done = false;         // the body is complete
  };

  // Takes bytes of the stream; appends decoded body bytes to `body`. Once
  // done (or failed) it takes no more.
  base::Result<Step> feed(std::string_view in, std::string& body);
  // The stream ended: fine for a body that runs to the end of the
  // connection, "unexpected EOF" for any other unfinished answer.
  base::Status end();

  bool headDone() const { return state_ != State::head; }
  bool done() const { return state_ == State::done; }
  const ResponseHead& head() const { return head_; }

 private:
  enum class State { head, length, chunked, untilClose, done };

  base::Status parseHead(std::string_view text);

  State state_ = State::head;
  std::string headBytes_;
  ResponseHead head_;
  std::uint64_t left_ = 0;  // bytes left of a Content-Length body
  httpwire::ChunkedDecoder chunks_;
};

}  // namespace quorvane::etcd
