#include "net/net_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/platform.hpp"
#include "base/socket.hpp"
#include "net/armed_wait.hpp"

namespace quorvane::net {
namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

std::string addressText(const asio::ip::address_v4& a) {
  char text[16];
  char* p = text;
  const auto bytes = a.to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) *p++ = '.';
    const unsigned v = bytes[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return std::string(text, p);
}

std::string addressText(const asio::ip::address& a) {
  return a.is_v4() ? addressText(a.to_v4()) : a.to_string();
}

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", addressText(ep.address()), ep.port());
}

namespace {

// The most ciphertext one read of a TLS socket takes (OpenSSL's read
// buffer while records come in).
constexpr std::size_t maxTlsRead = 64 * 1024;

// Large buffers that idle connections let go of, kept for the next reader.
constexpr std::size_t keptLargeBuffers = 8;
struct LargePool {
  std::size_t size = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> free;
};
LargePool& largePool() {
  thread_local LargePool p;
  return p;
}

}  // namespace

void NetStream::useLargeBuffer(std::size_t size) {
  if (size <= cap_ || start_ != end_) return;
  buf_.reset();  // empty: at most the small one a handshake left
  start_ = end_ = 0;
  cap_ = size;
  releaseIdle_ = true;
  if (tls_) tls_->useLargeReads(std::min(size, maxTlsRead));
}

void NetStream::holdBuffer() {
  if (buf_) return;
  LargePool& p = largePool();
  if (releaseIdle_ && p.size == cap_ && !p.free.empty()) {
    buf_ = std::move(p.free.back());
    p.free.pop_back();
    return;
  }
  buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(cap_);
}

void NetStream::releaseBuffer() {
  if (!releaseIdle_ || !buf_ || start_ != end_) return;
  start_ = end_ = 0;
  LargePool& p = largePool();
  if (p.size != cap_) {
    p.free.clear();
    p.size = cap_;
  }
  if (p.free.size() < keptLargeBuffers) p.free.push_back(std::move(buf_));
  buf_.reset();
}

NetStream::NetStream(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {
  std::error_code ec;
  auto local = sock_.local_endpoint(ec);
  if (!ec) local_ = endpointText(local);
  auto remote = sock_.remote_endpoint(ec);
  if (!ec) remote_ = endpointText(remote);
}

NetStream::NetStream(asio::ip::tcp::socket sock, std::shared_ptr<asio::ssl::context> ctx,
                     const asio::ip::tcp::endpoint& remote)
    : sock_(std::move(sock)), remote_(endpointText(remote)), namesPending_(true) {
  ctx_ = std::move(ctx);
  tls_ = std::make_unique<TlsEngine>(sock_, ctx_->native_handle());
}

void NetStream::takeNames() const {
  if (!namesPending_) return;
  namesPending_ = false;
  std::error_code ec;
  auto local = sock_.local_endpoint(ec);
  if (!ec) local_ = endpointText(local);  // (closed already: the text names no ends)
}

NetStream::NetStream(asio::ip::tcp::socket sock, std::shared_ptr<asio::ssl::context> ctx)
    : NetStream(std::move(sock)) {
  ctx_ = std::move(ctx);
  tls_ = std::make_unique<TlsEngine>(sock_, ctx_->native_handle());
}

asio::awaitable<std::error_code> NetStream::handshake(bool server) { return tls_->handshake(server); }

void NetStream::closeNotify(std::function<void(std::error_code)> done) { tls_->closeNotify(std::move(done)); }

bool NetStream::preload(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > cap_ - end_) return false;
  if (bytes.empty()) return true;
  holdBuffer();
  std::memcpy(buf_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
  return true;
}

// Bytes the socket already holds are taken at once, without a round through
// the event loop (an asynchronous read would post its completion even when
// it found bytes ready); only a socket with nothing to read is waited for.
// After a run of such reads one read goes through the event loop anyway, so
// a peer that keeps the socket full cannot hold up the other tasks. A read
// that neither a readiness event nor a full read before it announced is
// tried only while such reads have been finding bytes (ReadGuess).
asio::awaitable<std::tuple<std::error_code, std::size_t>> NetStream::readPlain(asio::mutable_buffer first,
                                                                               asio::mutable_buffer second) {
  if (auto now = readPlainNow(first, second)) co_return *now;
  co_return co_await readPlainWait(first, second);
}

std::optional<std::tuple<std::error_code, std::size_t>> NetStream::readPlainNow(asio::mutable_buffer first,
                                                                               asio::mutable_buffer second) {
  if (eagerReads_ >= maxEagerReads) return std::nullopt;
  std::error_code ec;
  if (!sock_.non_blocking()) sock_.non_blocking(true, ec);
  if (ec) return std::nullopt;
  const bool announced = std::exchange(announced_, false);
  if (!announced && !guess_.worthTrying()) return std::nullopt;
  const std::array<asio::mutable_buffer, 2> room{first, second};
  const std::size_t n = sock_.read_some(room, ec);
  const bool nothing = ec == asio::error::would_block || ec == asio::error::try_again;
  if (!announced) guess_.record(!nothing);
  sawEmpty_ = nothing;
  if (nothing) return std::nullopt;
  ++eagerReads_;
  announced_ = !ec && n == first.size() + second.size();
  return std::make_tuple(ec, n);
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> NetStream::readPlainWait(asio::mutable_buffer first,
                                                                                   asio::mutable_buffer second) {
  eagerReads_ = 0;
  const std::array<asio::mutable_buffer, 2> room{first, second};
  auto [rec, n] = co_await sock_.async_read_some(room, asTuple);
  announced_ = !rec && n == first.size() + second.size();
  co_return std::make_tuple(rec, n);
}

asio::awaitable<void> NetStream::waitReadable() {
  if (start_ != end_ || waitError_) co_return;
  waitError_ = co_await fill();
}

asio::awaitable<std::error_code> NetStream::fill() {
  if (waitError_) co_return std::exchange(waitError_, std::error_code());
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == cap_) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (tls_) co_return co_await fillTls();
  std::error_code ec;
  std::size_t n = 0;
  if (releaseIdle_ && start_ == end_) {
    // Empty: the buffer goes back while the socket has nothing to read. After
    // a run of reads that did not wait, the wait below comes first anyway,
    // so a peer that keeps the socket full cannot hold up the other tasks.
    sawEmpty_ = false;
    if (buf_ && eagerReads_ < maxEagerReads) {
      if (auto now = readPlainNow(asio::buffer(buf_.get(), cap_), asio::mutable_buffer())) {
        std::tie(ec, n) = *now;
      }
      if (n > 0 || ec) {
        end_ = n;
        co_return n > 0 ? std::error_code() : ec;
      }
      releaseBuffer();
    }
    eagerReads_ = 0;
    // Right after a read that found nothing, the wait needs no re-arming.
    std::tie(ec) = co_await asyncWaitArmed(sock_, asio::socket_base::wait_read,
                                           std::exchange(sawEmpty_, false), asTuple);
    if (ec) co_return ec;
    announced_ = true;
    holdBuffer();
  }
  holdBuffer();
  auto room = asio::buffer(buf_.get() + end_, cap_ - end_);
  if (auto now = readPlainNow(room, asio::mutable_buffer())) {
    // (The usual case after a wait: the read needs no task of its own.)
    std::tie(ec, n) = *now;
  } else {
    std::tie(ec, n) = co_await readPlainWait(room, asio::mutable_buffer());
  }
  end_ += n;
  if (n > 0) co_return std::error_code();
  co_return ec ? ec : asio::error::eof;
}

// Records already read, and what one read of the socket brings, are taken
// at once; an empty socket is waited for without holding the buffer.
asio::awaitable<std::error_code> NetStream::fillTls() {
  for (;;) {
    if (eagerReads_ >= maxEagerReads) {
      // After a run of reads that did not wait, one turn of the event loop,
      // so that a peer that keeps the socket full cannot hold up the others.
      eagerReads_ = 0;
      co_await asio::post(sock_.get_executor(), asio::use_awaitable);
    }
    holdBuffer();
    std::error_code ec;
    const std::size_t n = tls_->readNow(std::span(buf_.get() + end_, cap_ - end_), ec);
    if (n > 0) {
      end_ += n;
      ++eagerReads_;
      co_return std::error_code();
    }
    if (ec) co_return ec;
    releaseBuffer();
    eagerReads_ = 0;
    if (auto wec = co_await tls_->wait()) co_return wec;
  }
}

asio::awaitable<std::error_code> NetStream::readTls(std::span<std::uint8_t> out, std::size_t& n) {
  for (;;) {
    std::error_code ec;
    n = tls_->readNow(out, ec);
    if (n > 0 || ec) co_return ec;
    if (auto wec = co_await tls_->wait()) co_return wec;
  }
}

asio::awaitable<std::error_code> NetStream::readSome(std::span<std::uint8_t> out, std::size_t& n) {
  n = 0;
  if (out.empty()) co_return std::error_code();
  if (start_ == end_ && waitError_) co_return std::exchange(waitError_, std::error_code());
  if (start_ == end_ && out.size() >= std::min(cap_, directReadSize)) {
    std::error_code ec;
    auto buf = asio::buffer(out.data(), out.size());
    if (tls_) {
      ec = co_await readTls(out, n);
    } else {
      // A little of what comes behind the request (the next frames' headers,
      // say) lands in the buffer in the same read; not more, as it would be
      // copied out of it again.
      holdBuffer();
      std::tie(ec, n) = co_await readPlain(buf, asio::buffer(buf_.get(), std::min(cap_, readBufferSize)));
      if (n > out.size()) {
        start_ = 0;
        end_ = n - out.size();
        n = out.size();
      }
    }
    if (n > 0) co_return std::error_code();
    co_return ec ? ec : asio::error::eof;
  }
  if (start_ == end_) {
    if (auto ec = co_await fill()) co_return ec;
  }
  n = std::min(out.size(), end_ - start_);
  std::memcpy(out.data(), buf_.get() + start_, n);
  start_ += n;
  co_return std::error_code();
}

std::size_t NetStream::writeNow(std::span<const std::uint8_t> data, std::error_code& ec) {
  ec.clear();
  if (tls_) {
    tls_->writeNow(data, ec);
    return ec ? 0 : data.size();
  }
  std::error_code mode;
  if (!sock_.non_blocking()) sock_.non_blocking(true, mode);
  // A socket that cannot be put in non-blocking mode is written the usual way.
  if (mode) return 0;
  std::size_t done = 0;
  while (!ec && done < data.size()) {
    done += sock_.write_some(asio::buffer(data.data() + done, data.size() - done), ec);
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
  return done;
}

asio::awaitable<std::error_code> NetStream::writeAll(std::span<const std::uint8_t> data) {
  std::error_code ec;
  std::size_t n = 0;
  if (tls_) {
    if (tls_->writeNow(data, ec) || ec) co_return ec;
    co_return co_await tls_->flush();
  }
  // Most writes fit into the socket's send buffer: a non-blocking attempt
  // first spares a round through the event loop; only the rest, if any,
  // waits for the socket.
  const std::size_t done = writeNow(data, ec);
  if (!ec && done < data.size()) {
    std::tie(ec, n) = co_await asio::async_write(sock_, asio::buffer(data.data() + done, data.size() - done), asTuple);
  }
  co_return ec;
}

void NetStream::cancel() {
  std::error_code ignored;
  sock_.cancel(ignored);
}

void NetStream::closeSocket() { base::closeSocket(sock_); }

base::Error NetStream::error(std::string_view op, const std::error_code& ec) const {
  takeNames();
  std::string text = local_.empty() ? fmt::format("{} tcp: {}", op, errorMessage(ec))
                                    : fmt::format("{} tcp {}->{}: {}", op, local_, remote_, errorMessage(ec));
  if (base::platform::isConnectionReset(ec)) return base::Error::connectionReset(std::move(text));
  return base::Error(std::move(text));
}

base::Error NetStream::timeoutError(std::string_view op, bool temporary) const {
  takeNames();
  return base::Error::timeout(fmt::format("{} tcp {}->{}: i/o timeout", op, local_, remote_), temporary);
}

bool isEndOfStream(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

std::string errorMessage(const std::error_code& ec) {
  std::string m = base::platform::errorText(ec);
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

}  // namespace quorvane::net
