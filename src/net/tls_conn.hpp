// An accepted TLS connection, after its handshake, as a byte stream
// (base::Conn): the relay's connections on its TLS listener. It offers the
// same half-close and reset as TcpConn: the end of sending is a TLS
// close_notify alert followed by a TCP shutdown of the sending side, after
// which reading goes on until the peer ends; a reset closes the socket with
// RST and sends no alert.
//
// The TLS stream lives in a NetStream, so that a connection whose first
// request head turns out to be a WebSocket upgrade can be handed on whole
// (release()) to a WebSocket connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "net/socket_conn.hpp"
#include "net/net_stream.hpp"

namespace quorvane::net {

class TlsConn : public SocketConn, public std::enable_shared_from_this<TlsConn> {
 public:
  // How long close() waits for the close_notify alert to be written.
  static constexpr std::chrono::seconds closeNotifyLimit{2};

  // net: a TLS stream (net->isTls()) whose handshake has completed.
  explicit TlsConn(std::unique_ptr<NetStream> net);

  asio::awaitable<base::Result<std::size_t>> read(std::span<char> buf) override;
  // Gives what waitReadable() buffered, without waiting.
  std::optional<base::Result<std::size_t>> readNow(std::span<char> buf) override;
  asio::awaitable<base::Result<std::size_t>> write(std::span<const char> data) override;
  // Sends close_notify unless shutdownSend() did (waiting at most
  // closeNotifyLimit for it to be written), then closes the socket.
  asio::awaitable<base::Status> close() override;
  // Completes once decrypted bytes are at hand, or the stream ended or
  // failed. It reads at most one small buffer's worth (the NetStream's), so
  // an idle connection holds no relay buffer. (Readiness of the socket is no
  // sign: records may already wait in the TLS engine; they are read first.)
  asio::awaitable<void> waitReadable() override;

  // Ends a pending read or wait, and every later read fails. Like
  // TcpConn::stopReading it cancels every pending operation on the socket.
  void stopReading() override;
  // Sends close_notify and then FIN once the alert is written; reading goes
  // on. Call only while no write is pending.
  void shutdownSend() override;
  // Closes the socket with a reset (RST), without close_notify.
  void reset() override;

  asio::ip::tcp::socket& socket() { return net_->socket(); }
  // The server name the client sent in its ClientHello (SNI), as sent; empty
  // when it sent none.
  std::string serverName();
  // Hands the TLS stream on (to a WebSocket connection); the TlsConn is not
  // used afterwards.
  std::unique_ptr<NetStream> release() { return std::move(net_); }

 private:
  base::Error failure(std::string_view op, const std::error_code& ec) const;

  std::unique_ptr<NetStream> net_;
  bool stopped_ = false;
  std::error_code waitError_;  // a failed fill() of waitReadable(), for the next read
  bool shutdownStarted_ = false;
  bool shutdownDone_ = false;
  asio::steady_timer shutdownWake_;  // wakes close() when the alert is out
};

}  // namespace quorvane::net
