// Writes a parsed request anew as HTTP/1.1 (RFC 9112): a rebuilt head with
// its fields in a fixed order, then the body, framed anew, as it arrives.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "base/conn.hpp"
#include "base/error.hpp"
#include "httpwire/buf_reader.hpp"
#include "httpwire/request.hpp"

namespace quorvane::httpwire {

// The request target written on the request line: authority form for
// CONNECT, else the path (escaped anew unless it is a valid encoding as
// received) and the query as received.
std::string requestTarget(const Request& req, const std::string& host);

// The value of the Host line: a non-ASCII name in its IDNA ASCII form, a host
// with characters outside the Host field's set emptied, an IPv6 zone removed.
base::Result<std::string> forwardedHost(std::string_view host);

// The whole rebuilt head, empty line included. Fails, with nothing to write,
// on a control byte in the target or a host that IDNA refuses.
base::Result<std::string> formatRequestHead(const Request& req);

// Writes req to out: the head (before any body byte is read), then the body
// read from in, passed on as it arrives in pieces of up to 32 KiB; a chunked
// body is written as one chunk per read, then its trailer fields. Afterwards
// in stands at the first byte after the request. On failure the rest of the
// body is read and dropped first (not for a body of stated length when the
// connection is to close), then the error is returned.
asio::awaitable<base::Status> writeRequest(Request& req, BufReader& in, base::Conn& out);

}  // namespace quorvane::httpwire
