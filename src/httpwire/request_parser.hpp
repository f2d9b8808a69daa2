// Incremental parser of one HTTP/1.x request head (RFC 9112 sections 2-6).
// Knows nothing of sockets: the caller feeds bytes as they arrive and learns
// how many were consumed, whether the head is complete, or why it failed.
// Bytes after the head's empty line are never consumed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "httpwire/header.hpp"
#include "httpwire/request.hpp"

namespace quorvane::httpwire {

// Upper bound on the whole head, request line and fields with their line
// ends. Without it one endless header line would grow memory until the
// process dies.
inline constexpr std::size_t maxHeadBytes = std::size_t{1} << 20;

class RequestParser {
 public:
  // Parses into a request of its own, given out by take(), or into `into`.
  RequestParser() = default;
  explicit RequestParser(Request& into) : request_(&into) {}
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  struct Step {
    std::size_t consumed = 0;  // bytes of the input that belong to the head
    bool done = false;         // the head is complete; take() it
  };

  // Feeds the next bytes. After an error, or once done, feed must not be
  // called again.
  base::Result<Step> feed(std::string_view data);

  // The input ended before the head was complete: Error::eof() when no byte
  // had come at all, else the error that ends the head ("unexpected EOF", or
  // the error of the last, unterminated line).
  base::Error finish();

  // The parsed request, once feed reported done.
  Request take() { return std::move(*request_); }

 private:
  base::Status requestLine(std::string_view line);
  // Returns true when the line ended the head (and the request is complete).
  base::Result<bool> headLine(std::string_view line);
  base::Status complete();

  bool inFields_ = false;
  bool sawByte_ = false;
  std::size_t headBytes_ = 0;  // bytes of complete lines so far
  std::string partial_;        // the line being received, without its LF
  FieldParser fields_;
  Request own_;
  Request* request_ = &own_;
};

// Checks and derives the request's framing from a complete head: Host,
// Pragma, the close flag, Transfer-Encoding, Content-Length and Trailer.
// Exposed for the parser only; fields hold the parsed header section.
base::Status finishRequest(Request& req, Header fields);

}  // namespace quorvane::httpwire
