// Getting a byte stream to a peer: name resolution and TCP, directly or
// through the proxy the environment names, then TLS when asked for, all under
// one deadline that the caller stretches over its own first exchange on the
// stream (the WebSocket upgrade).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/url.hpp"
#include "net/net_stream.hpp"

namespace quorvane::net {

// What the one deadline of a dial acts on. Shared with the deadline's
// handler, which may run after the dial has returned.
struct DialDeadline {
  explicit DialDeadline(const asio::any_io_executor& ex) : sock(ex), resolver(ex), timer(ex) {}
  asio::ip::tcp::socket sock;  // until it moves into a NetStream
  asio::ip::tcp::resolver resolver;
  asio::steady_timer timer;
  NetStream* net = nullptr;  // once the socket has moved into it
  bool timedOut = false;
  bool done = false;

  // The time limit passed: cancels the resolution and closes the socket, so
  // whichever step is waiting fails.
  void expire();
  // Ends the time limit; nothing is closed from then on.
  void finish();
};

// Starts a deadline of `timeout` on `ex`.
std::shared_ptr<DialDeadline> startDeadline(const asio::any_io_executor& ex,
                                            std::chrono::steady_clock::duration timeout);

// Where a dial goes.
struct StreamTarget {
  base::Url requestUrl;  // "http" or "https" URL of the request, for proxy selection
  std::string host;      // ASCII host name or IP literal
  std::string port;
  bool tls = false;  // TLS over the TCP stream, the certificate checked against host
  // The TLS settings (trust anchors, a client certificate); null: the
  // system's trust anchors and no client certificate.
  std::shared_ptr<asio::ssl::context> tlsContext;
  // Straight to the host, whatever proxy the environment names (services
  // of one's own network, such as etcd's members).
  bool direct = false;
};

// Resolution, TCP (directly or through a proxy) and TLS under the deadline.
// Errors read as Go's net and crypto/tls packages word them ("dial tcp
// A: connect: connection refused", "tls handshake: i/o timeout").
asio::awaitable<base::Result<std::unique_ptr<NetStream>>> dialStream(DialDeadline& deadline,
                                                                     const StreamTarget& target);

}  // namespace quorvane::net
