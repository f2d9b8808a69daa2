// The PROXY protocol header (proxy_header.hpp) read off a connection's
// socket: the header a trusted load balancer sends first, and the check
// whether a connection that may not send one starts with one. Both run
// under the connection's head deadline: its HeadWatch sets `timedOut` and
// cancels the socket's operations.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "relay/proxy_header.hpp"

namespace quorvane::relay {

struct ProxyRead {
  enum class Status {
    done,      // header
    invalid,   // not a valid header: reason
    closed,    // the connection ended or failed first
    timedOut,  // the deadline passed first
  };
  Status status = Status::closed;
  ProxyHeader header;
  std::string_view reason;  // for invalid: a constant text
};

// Reads the header at the start of a connection from a trusted balancer
// (`sock`: non-blocking).
// - With `behind` (a plain connection): reads as any read does, into
//   *behind; once the header is done, *behind holds the bytes that came
//   after it (the start of the request head), which belong to the
//   connection.
// - Without (a TLS connection): peeks, then reads exactly the header's
//   bytes, so that the TLS stream starts at the ClientHello. A header split
//   over several segments is peeked again as more arrives.
asio::awaitable<ProxyRead> readProxyHeader(asio::ip::tcp::socket& sock, const bool& timedOut,
                                           std::string* behind);

// How a connection starts, from its first byte, peeked (left in the socket).
enum class ProxyPeek {
  other,   // not a PROXY header (a ClientHello, say)
  header,  // what can only be a PROXY header, or the start of one
  closed,  // the connection ended, failed or timed out first
};
asio::awaitable<ProxyPeek> peekForProxyHeader(asio::ip::tcp::socket& sock, const bool& timedOut);

}  // namespace quorvane::relay
