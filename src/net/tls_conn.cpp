#include "net/tls_conn.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <cstring>

#include "base/socket.hpp"

namespace quorvane::net {
namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

// The timer takes its executor from `net_`, so `net_` must be non-null and declared before the
// timer in the class.
TlsConn::TlsConn(std::unique_ptr<NetStream> net)
    : net_(std::move(net)), shutdownWake_(net_->socket().get_executor()) {}

base::Error TlsConn::failure(std::string_view op, const std::error_code& ec) const {
  if (isEndOfStream(ec)) return base::Error::eof();
  return net_->error(op, ec);
}

asio::awaitable<base::Result<std::size_t>> TlsConn::read(std::span<char> buf) {
  if (stopped_) co_return base::fail(base::Error::closed("read tls: reading stopped"));
  // Bytes that arrived before the failure are handed out first.
  if (net_->buffered().empty() && waitError_) co_return base::fail(failure("read", waitError_));
  std::size_t n = 0;
  std::error_code ec = co_await net_->readSome(
      std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()), n);
  // When bytes came along with an error, the bytes win. An empty buffer gives 0, which is not the
  // end of the stream.
  if (n > 0 || buf.empty()) co_return n;
  co_return base::fail(failure("read", ec));
}

std::optional<base::Result<std::size_t>> TlsConn::readNow(std::span<char> buf) {
  if (stopped_) return std::nullopt;
  auto have = net_->buffered();
  if (have.empty()) return std::nullopt;
  // With 5 bytes buffered and room for 3, this call takes 3.
  std::size_t n = std::min(have.size(), buf.size());
  std::memcpy(buf.data(), have.data(), n);
  net_->consume(n);
  return n;
}

asio::awaitable<base::Result<std::size_t>> TlsConn::write(std::span<const char> data) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  // Encrypted and sent at once when the socket takes it: no task of its own.
  std::error_code ec;
  const std::size_t done = net_->writeNow(bytes, ec);
  if (!ec && (done < bytes.size() || net_->outputPending())) {
    ec = co_await net_->writeAll(bytes.subspan(done));
  }
  if (ec) co_return base::fail(net_->error("write", ec));
  co_return data.size();
}

asio::awaitable<void> TlsConn::waitReadable() {
  if (stopped_ || waitError_) co_return;
  if (!net_->buffered().empty()) co_return;
  waitError_ = co_await net_->fill();
}

void TlsConn::shutdownSend() {
  if (shutdownStarted_) return;
  shutdownStarted_ = true;
  // Only the alert's write is waited for; this end goes on reading.
  net_->closeNotify([self = shared_from_this()](std::error_code ec) {
    self->shutdownDone_ = true;
    if (!ec) {
      std::error_code ignored;
      self->net_->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }
    self->shutdownWake_.cancel();
  });
}

asio::awaitable<base::Status> TlsConn::close() {
  if (!net_) co_return base::Status{};
  shutdownSend();
  // The flag is needed besides the timer, since a cancel that came before the wait began would
  // wake nobody. Expiry and cancel both lead on to closing, so the wait's result is ignored.
  if (!shutdownDone_) {
    shutdownWake_.expires_after(closeNotifyLimit);
    co_await shutdownWake_.async_wait(asTuple);
  }
  net_->closeSocket();
  co_return base::Status{};
}

void TlsConn::stopReading() {
  stopped_ = true;
  net_->cancel();
}

void TlsConn::reset() {
  std::error_code ec;
  // Must precede the close, which then sends RST; no close_notify is sent from here.
  net_->socket().set_option(asio::socket_base::linger(true, 0), ec);
  net_->closeSocket();
}

std::string TlsConn::serverName() {
  const char* name = SSL_get_servername(net_->tlsHandle(), TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? std::string(name) : std::string();
}

}  // namespace quorvane::net
