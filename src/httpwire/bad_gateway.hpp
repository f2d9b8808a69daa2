// The reply a stream gets when the local application cannot be reached: an
// HTTP/1.1 502 with no stated length, so it says "Connection: close" and its
// body ends with the close of the stream that follows at once.
#pragma once

#include <string_view>

namespace quorvane::httpwire {

inline constexpr std::string_view badGatewayReply =
    "HTTP/1.1 502 Bad Gateway\r\n"
    "Connection: close\r\n"
    "\r\n"
    "502 Bad Gateway: Aplica\xc3\xa7\xc3\xa3o local inacess\xc3\xadvel";

static_assert(badGatewayReply.size() == 94);

}  // namespace quorvane::httpwire
