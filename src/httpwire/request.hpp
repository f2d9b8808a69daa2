// A parsed HTTP/1.x request head: what the request reader produces and the
// request writer rebuilds. The body is not held here; it is read from the
// buffered reader that the head came from (see body_reader.hpp).
#pragma once

#include <cstdint>
#include <string>

#include "base/url.hpp"
#include "httpwire/header.hpp"

namespace quorvane::httpwire {

struct Request {
  std::string method;
  base::Url target;            // parsed request target (authority in `host` for CONNECT)
  std::string requestUri;      // the target as received
  int major = 1;
  int minor = 1;
  Header header;               // without Host and Transfer-Encoding; without Content-Length
                               // and Trailer for a chunked body
  std::string host;            // the value for the forwarded Host line
  std::int64_t contentLength = 0;  // 0: no body, N > 0: N bytes, -1: chunked
  bool close = false;          // the connection is meant to close after this exchange
  Header trailer;              // chunked bodies: declared names; values filled in from the
                               // trailer section once the body has been read to its end

  bool chunked() const { return contentLength < 0; }
  bool protoAtLeast(int maj, int min) const { return major > maj || (major == maj && minor >= min); }
};

}  // namespace quorvane::httpwire
