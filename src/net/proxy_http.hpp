// HTTP CONNECT tunnels through an HTTP proxy: the request as it goes on the
// wire and the check of the proxy's response head. Pure byte functions; the
// socket work is in proxy.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/url.hpp"

namespace quorvane::net {

// The response head is read through a buffer of this size; bytes the proxy
// sends after the head in the same read are dropped with it.
inline constexpr std::size_t connectReadBufferSize = 4096;
// A proxy may not send an endless head: past this size the dial fails.
inline constexpr std::size_t maxConnectResponseHead = 64 * 1024;

// The CONNECT request for `target` ("host:port"). Proxy-Authorization (Basic)
// goes along only when the proxy URL carries a password, an empty one too.
// Fails when the target holds bytes that would break the request line.
base::Result<std::string> connectRequest(std::string_view target, const base::Url& proxy);

// The length of the response head (status line, header fields and the empty
// line) when `data` holds all of it, else nothing. Lines end in LF or CRLF.
std::optional<std::size_t> connectResponseHeadLength(std::string_view data);

// Checks a complete response head. Status 200 opens the tunnel; any other
// status fails with the reason phrase as the error text; a head that does not
// parse fails with the parser's error.
base::Status checkConnectResponse(std::string_view head);

}  // namespace quorvane::net
