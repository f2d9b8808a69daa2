// TLS over a TCP socket with OpenSSL, driven by the event loop: the TLS
// half of NetStream.
//
// OpenSSL reads the socket itself (read-ahead on: one read takes all the
// records the socket holds, up to the read buffer's size), and writes its
// records into a buffer of this engine's, which leaves in one send() per
// write: a write of many records is one system call, where a socket BIO
// makes one per record and Asio's ssl::stream one per record and a round of
// the event loop each. The records themselves are the same: one SSL_write
// per write, cut by OpenSSL at 16 KiB.
//
// Waits for the socket come only after OpenSSL's read (or this engine's
// send) found it empty (or full), so they need no re-arming of the socket
// in the reactor (asyncWaitArmed). One reader and one writer may run at
// once; output that a read makes (a TLS 1.3 key update answer) leaves with
// the next write. Errors are those of Asio's ssl::stream: a TCP end without
// close_notify is asio::ssl::error::stream_truncated, a close_notify
// asio::error::eof, a TLS failure the OpenSSL error in Asio's SSL category.
#pragma once

#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <system_error>
#include <vector>

namespace quorvane::net {

class TlsEngine {
 public:
  // A TLS object of ctx over sock (which must outlive the engine).
  TlsEngine(asio::ip::tcp::socket& sock, SSL_CTX* ctx);
  ~TlsEngine();
  TlsEngine(const TlsEngine&) = delete;
  TlsEngine& operator=(const TlsEngine&) = delete;

  SSL* handle() const { return ssl_; }

  // For a connection that carries bulk data: OpenSSL's read buffer holds
  // `size` bytes of ciphertext (instead of one record), so one read takes
  // several records.
  void useLargeReads(std::size_t size);

  // The handshake in the server or client role, each flight sent as one
  // write.
  asio::awaitable<std::error_code> handshake(bool server);

  // Plaintext into room without waiting: as much as the records already
  // read hold, and what one read of the socket brings. n > 0; or ec (eof,
  // stream_truncated, a failure); or neither: nothing there (then wait()).
  std::size_t readNow(std::span<std::uint8_t> room, std::error_code& ec);
  // Completes when the socket may have more for readNow(). Call right after
  // a readNow() that gave nothing.
  asio::awaitable<std::error_code> wait();
  // Decrypted bytes, or buffered ciphertext, at hand: readNow() gives bytes
  // or an end without a system call.
  bool pending() const;

  // Encrypts all of data (as one SSL_write) and sends what the socket takes
  // now; true when everything left, false when some of it waits in the
  // engine for flush(). ec on a failure.
  bool writeNow(std::span<const std::uint8_t> data, std::error_code& ec);
  // Sends what waits in the engine, waiting for the socket as needed.
  asio::awaitable<std::error_code> flush();
  bool outputPending() const { return outStart_ < out_.size(); }

  // Sends close_notify (once), then calls done with the result of its write
  // (from the event loop's handler or at once). Reading may go on.
  void closeNotify(std::function<void(std::error_code)> done);

 private:
  // A failed OpenSSL call as Asio's ssl::stream reports it.
  std::error_code failure(int sslError, unsigned long queued, int sysError) const;
  // Sends what the socket takes; sets full when it stopped for want of room.
  std::error_code sendNow(bool& full);
  void releaseIdleOutput();
  // Makes room in out_ for the records of n more bytes of plaintext.
  void reserveOutput(std::size_t n);
  void closeNotifyStep(std::function<void(std::error_code)> done, bool armed);

  asio::ip::tcp::socket& sock_;
  SSL* ssl_ = nullptr;
  BIO* out_bio_ = nullptr;         // owned by ssl_
  std::vector<std::uint8_t> out_;  // records not yet sent
  std::size_t outStart_ = 0;       // the first unsent byte of out_
  bool sawNothing_ = false;        // the last readNow() ended at an empty socket
  bool closeNotifySent_ = false;

  static int bioWrite(BIO* b, const char* data, int len);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);
  static int bioCreate(BIO* b);
  static BIO_METHOD* outputMethod();
};

}  // namespace quorvane::net
