// Writing one of the relay's own replies (replies.hpp) and closing: the
// reply, the end of sending (over TLS close_notify, then FIN), what the
// client still sends read and dropped for a short while so that closing with
// unread bytes does not reset the connection before the client has read the
// reply, then the close. One way for plain and TLS connections alike.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "net/socket_conn.hpp"
#include "relay/link.hpp"

namespace quorvane::relay {

inline constexpr auto lingerAfterReply = std::chrono::seconds(1);
inline constexpr std::size_t lingerBytes = 256 * 1024;

asio::awaitable<void> writeOwnReply(net::SocketConn& conn, std::string reply);
asio::awaitable<void> writeOwnReply(Link& link, std::string reply);

}  // namespace quorvane::relay
