// A connection in the intake, from its accept until it is routed: the
// socket, or on the TLS listener the TLS connection over it once its
// handshake is done.
//
// With shards, a plain connection moves to the shard that holds its tunnel
// as its descriptor (released from this shard's reactor) and the head's
// bytes; a TLS one moves before its handshake, as the untouched descriptor
// and the server name peeked from its ClientHello, since a TLS stream cannot
// change io_context.
#pragma once

#include <asio/ip/tcp.hpp>
#include <memory>
#include <variant>

#include "net/socket_conn.hpp"
#include "net/tls_conn.hpp"

namespace quorvane::relay {

class Link {
 public:
  explicit Link(asio::ip::tcp::socket sock) : v_(std::move(sock)) {}
  explicit Link(std::shared_ptr<net::TlsConn> tls) : v_(std::move(tls)) {}

  // Null for a plain connection.
  net::TlsConn* tls() {
    auto* t = std::get_if<std::shared_ptr<net::TlsConn>>(&v_);
    return t != nullptr ? t->get() : nullptr;
  }
  // Null for a TLS connection.
  asio::ip::tcp::socket* plain() { return std::get_if<asio::ip::tcp::socket>(&v_); }
  asio::ip::tcp::socket& socket() { return plain() != nullptr ? *plain() : tls()->socket(); }

  // The connection as a byte stream from now on (a plain one becomes a
  // TcpConn); the link is not used afterwards.
  std::shared_ptr<net::SocketConn> intoConn();

  // Whether the request read is a HEAD: the relay's own replies on this
  // connection then carry their head only.
  bool headRequest = false;

 private:
  std::variant<asio::ip::tcp::socket, std::shared_ptr<net::TlsConn>> v_;
};

}  // namespace quorvane::relay
