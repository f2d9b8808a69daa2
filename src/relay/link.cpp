/*
 * Moves the link's socket or TLS connection out as a shared SocketConn, which empties the link.
 */
#include "relay/link.hpp"

#include "net/tcp_conn.hpp"

namespace quorvane::relay {

std::shared_ptr<net::SocketConn> Link::intoConn() {
  if (auto* sock = plain()) return std::make_shared<net::TcpConn>(std::move(*sock));
  return std::get<std::shared_ptr<net::TlsConn>>(std::move(v_));
}

}  // namespace quorvane::relay
