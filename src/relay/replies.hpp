// The replies the relay writes itself: small, complete HTTP/1.1 responses
// that say in one line what happened, after which the connection is closed.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::relay {

// "HTTP/1.1 <status> <reason>" with Content-Type text/plain (UTF-8), a
// Content-Length, Connection: close, any extra field lines (each ending in
// CRLF), and `message` plus a line break as the body. The reply to a HEAD
// request (forHead) is the same head without the body (RFC 9110 section
// 9.3.2: its Content-Length is that of the body a GET gets).
std::string ownReply(int status, std::string_view message, std::string_view extraFields = {},
                     bool forHead = false);

}  // namespace quorvane::relay
