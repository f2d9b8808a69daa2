// The byte stream under a WebSocket connection: a TCP socket, or TLS over
// it (TlsEngine), with the connection's 4096-byte buffered reader. The
// handshake response and the frames behind it are read through the same
// buffer, so no byte the server sent right after its 101 is lost.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "base/error.hpp"
#include "net/read_guess.hpp"
#include "net/tls_engine.hpp"

namespace quorvane::net {

class NetStream {
 public:
  static constexpr std::size_t readBufferSize = 4096;

  // A plain TCP stream.
  explicit NetStream(asio::ip::tcp::socket sock);
  // A TLS stream over sock; handshake() must run before any other use.
  NetStream(asio::ip::tcp::socket sock, std::shared_ptr<asio::ssl::context> ctx);
  // The same for an accepted connection whose client address is known: the
  // addresses for error texts are looked up only when one is made.
  NetStream(asio::ip::tcp::socket sock, std::shared_ptr<asio::ssl::context> ctx,
            const asio::ip::tcp::endpoint& remote);

  asio::ip::tcp::socket& socket() { return sock_; }
  bool isTls() const { return tls_ != nullptr; }
  // The TLS object (isTls() only), for its settings and what the handshake
  // brought.
  SSL* tlsHandle() const { return tls_->handle(); }
  // The TLS handshake in the server or the client role (isTls() only).
  asio::awaitable<std::error_code> handshake(bool server);
  // Sends the TLS close_notify alert (isTls() only, once) and calls done
  // when it has been written, or failed; reading may go on.
  void closeNotify(std::function<void(std::error_code)> done);

  static constexpr std::size_t tlsRecordSize = 16384;  // the most plaintext one record holds

  // For a connection that carries bulk data: reads go through a buffer of
  // `size` bytes (instead of readBufferSize), so one read takes many frames,
  // and the buffer is let go whenever it is empty and the socket has nothing
  // more, so an idle connection holds none. Over TLS, one read of the socket
  // takes up to `size` bytes of records too (at most 64 KiB). Only while the
  // buffer is empty (before the first read or preload).
  void useLargeBuffer(std::size_t size);

  // Puts bytes already read from the socket (a server's: those that came
  // behind the request head) in the buffer, to be read before anything the
  // network gives. Only before the first read; false, with nothing taken,
  // when they exceed readBufferSize.
  bool preload(std::span<const std::uint8_t> bytes);

  // Bytes buffered and not yet consumed.
  std::span<const std::uint8_t> buffered() const {
    return std::span<const std::uint8_t>(buf_.get() + start_, end_ - start_);
  }
  void consume(std::size_t n) { start_ += n; }
  // Gives back the last n consumed bytes; only valid before the next fill().
  void unconsume(std::size_t n) { start_ -= n; }

  // Reads at least one more byte into the buffer, moving the unread bytes to
  // its front when there is no room behind them.
  asio::awaitable<std::error_code> fill();

  // Completes once a read would not wait: bytes are buffered (it reads them
  // in as fill() does, so an idle stream with a large buffer holds none while
  // it waits), or the read failed, in which case the failure is what the next
  // fill() or readSome() returns.
  asio::awaitable<void> waitReadable();

  // Up to out.size() bytes: buffered bytes first; with an empty buffer a
  // request of directReadSize or more (or of the whole buffer's size) is
  // read straight from the network into out, without a copy.
  static constexpr std::size_t directReadSize = 16384;
  asio::awaitable<std::error_code> readSome(std::span<std::uint8_t> out, std::size_t& n);

  // Writes all of data in one operation (over TLS, after what waits from
  // writeNow(): writeAll({}) sends just that).
  asio::awaitable<std::error_code> writeAll(std::span<const std::uint8_t> data);
  // Writes what the socket takes without waiting: returns how much; ec is
  // set only by a failure (not by a full socket). Over TLS all of data is
  // taken (encrypted as one write) and what the socket did not take waits
  // for writeAll(): see outputPending().
  std::size_t writeNow(std::span<const std::uint8_t> data, std::error_code& ec);
  bool outputPending() const { return tls_ && tls_->outputPending(); }

  // Cancels pending operations; closes the socket.
  void cancel();
  void closeSocket();

  // Error text for a failed network operation ("read tcp A->B: ...").
  base::Error error(std::string_view op, const std::error_code& ec) const;
  // A passed deadline: "OP tcp A->B: i/o timeout".
  base::Error timeoutError(std::string_view op, bool temporary) const;

 private:
  // A read of the plain socket: at once when bytes are there, else through
  // the event loop. The room is `first`, then `second` (empty, or the rest
  // of a scattered read).
  asio::awaitable<std::tuple<std::error_code, std::size_t>> readPlain(asio::mutable_buffer first,
                                                                      asio::mutable_buffer second);
  // The read at once, without a task: its result, or nullopt when it was
  // not tried or found nothing (then readPlainWait() is the read).
  std::optional<std::tuple<std::error_code, std::size_t>> readPlainNow(asio::mutable_buffer first,
                                                                      asio::mutable_buffer second);
  asio::awaitable<std::tuple<std::error_code, std::size_t>> readPlainWait(asio::mutable_buffer first,
                                                                          asio::mutable_buffer second);
  // fill() over TLS.
  asio::awaitable<std::error_code> fillTls();
  // A read of plaintext into out, waiting as long as it takes.
  asio::awaitable<std::error_code> readTls(std::span<std::uint8_t> out, std::size_t& n);
  // The last readPlainNow() found the socket empty (EAGAIN).
  bool sawEmpty_ = false;

  std::error_code waitError_;  // a failed read of waitReadable(), for the next read
  static constexpr int maxEagerReads = 16;
  int eagerReads_ = 0;  // reads in a row that did not wait
  // A readiness event or a read that filled its room says bytes are
  // (likely) there; other reads that do not wait are left to guess_.
  bool announced_ = false;
  ReadGuess guess_;
  asio::ip::tcp::socket sock_;
  std::shared_ptr<asio::ssl::context> ctx_;
  std::unique_ptr<TlsEngine> tls_;
  // Makes sure the buffer exists (it is let go only when empty).
  void holdBuffer();
  void releaseBuffer();

  // Left uninitialised: only bytes read into it are ever looked at.
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = readBufferSize;
  bool releaseIdle_ = false;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  // "a.b.c.d:port" of both ends, for error texts; with namesPending_ the
  // local one is looked up when an error text needs it.
  void takeNames() const;
  mutable std::string local_;
  std::string remote_;
  mutable bool namesPending_ = false;
};

// Whether ec means the peer ended the stream (TCP FIN, or TLS without
// close-notify, which this protocol delimits by itself).
bool isEndOfStream(const std::error_code& ec);

// The platform's message for ec in lower case ("connection refused").
std::string errorMessage(const std::error_code& ec);

// An address as text, as asio's to_string() gives it; IPv4 without
// inet_ntop, whose sprintf costs more than the rest of the relay's parsing of
// a request.
std::string addressText(const asio::ip::address_v4& a);
std::string addressText(const asio::ip::address& a);

// "a.b.c.d:port" or "[v6]:port", as error texts name an endpoint.
std::string endpointText(const asio::ip::tcp::endpoint& ep);

}  // namespace quorvane::net
