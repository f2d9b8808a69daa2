// A connected TCP socket as a byte stream (base::Conn): the client's
// connection to the local application, the relay's public connections.
// Endpoint names are formatted only when an error is reported.
#pragma once

#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "net/socket_conn.hpp"
#include "net/read_guess.hpp"

namespace quorvane::net {

class TcpConn : public SocketConn {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket);

  asio::awaitable<base::Result<std::size_t>> read(std::span<char> buf) override;
  std::optional<base::Result<std::size_t>> readNow(std::span<char> buf) override;
  asio::awaitable<base::Result<std::size_t>> write(std::span<const char> data) override;
  // Closes the socket.
  asio::awaitable<base::Status> close() override;
  asio::awaitable<void> waitReadable() override;

  // Ends a pending read or wait, and every later read fails.
  void stopReading() override;
  // Sends FIN: the peer reads the end of the stream; reading goes on.
  void shutdownSend() override;
  // Closes the socket with a reset (RST) instead of an orderly FIN.
  void reset() override;

  asio::ip::tcp::socket& socket() { return socket_; }

  // Shared by the thread's connections: whether a read is worth trying
  // follows the traffic, and a connection may live for one request only.
  static ReadGuess& readGuess();

 private:
  // "tcp LOCAL->REMOTE", for error texts only.
  std::string name() const;
  base::Error failure(std::string_view op, const std::error_code& ec) const;

  asio::ip::tcp::socket socket_;
  bool stopped_ = false;
  // A readiness event or a read that filled its buffer says bytes are
  // (likely) there; any other read that does not wait is left to readGuess().
  bool announced_ = false;
};

}  // namespace quorvane::net
