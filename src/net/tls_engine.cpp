#include "net/tls_engine.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "net/armed_wait.hpp"

namespace quorvane::net {
namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Output kept between writes: a small reply's records need no allocation
// of their own. Larger buffers (a download's batches of records) go to a
// small per-thread pool for the next large write, so that a busy stream
// neither grows its buffer again for every write nor faults its pages in.
constexpr std::size_t keptOutput = 32 * 1024;
constexpr std::size_t pooledOutputs = 4;
std::vector<std::vector<std::uint8_t>>& outputPool() {
  thread_local std::vector<std::vector<std::uint8_t>> pool;
  return pool;
}

// Room for the records of n bytes of plaintext (header, tag and padding of
// TLS 1.3 or 1.2 well within 64 bytes a record).
std::size_t recordsSize(std::size_t n) { return n + (n / 16384 + 1) * 64; }

}  // namespace

BIO_METHOD* TlsEngine::outputMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvane output");
    if (m == nullptr || BIO_meth_set_write(m, &TlsEngine::bioWrite) != 1 ||
        BIO_meth_set_ctrl(m, &TlsEngine::bioCtrl) != 1 ||
        BIO_meth_set_create(m, &TlsEngine::bioCreate) != 1) {
      std::abort();
    }
    return m;
  }();
  return method;
}

int TlsEngine::bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int TlsEngine::bioWrite(BIO* b, const char* data, int len) {
  auto* self = static_cast<TlsEngine*>(BIO_get_data(b));
  if (len <= 0) return 0;
  self->out_.insert(self->out_.end(), data, data + len);
  return len;
}

long TlsEngine::bioCtrl(BIO* b, int cmd, long, void*) {
  auto* self = static_cast<TlsEngine*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
      return static_cast<long>(self->out_.size() - self->outStart_);
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

TlsEngine::TlsEngine(asio::ip::tcp::socket& sock, SSL_CTX* ctx) : sock_(sock) {
  // The engine's own sends must not wait (nor OpenSSL's reads).
  std::error_code ignored;
  if (!sock_.non_blocking()) sock_.non_blocking(true, ignored);
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) std::abort();
  // Buffers are held only while records are under way; the records a read
  // brings are taken whole.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl_, 1);
  BIO* in = BIO_new_socket(static_cast<int>(sock_.native_handle()), BIO_NOCLOSE);
  out_bio_ = BIO_new(outputMethod());
  if (in == nullptr || out_bio_ == nullptr) std::abort();
  BIO_set_data(out_bio_, this);
  SSL_set_bio(ssl_, in, out_bio_);
}

TlsEngine::~TlsEngine() { SSL_free(ssl_); }

void TlsEngine::useLargeReads(std::size_t size) { SSL_set_default_read_buffer_len(ssl_, size); }

std::error_code TlsEngine::failure(int sslError, unsigned long queued, int sysError) const {
  switch (sslError) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SSL:
      // OpenSSL 3 reports a TCP end without close_notify as this error.
      if (ERR_GET_LIB(queued) == ERR_LIB_SSL &&
          ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return asio::ssl::error::stream_truncated;
      }
      return {static_cast<int>(queued), asio::error::get_ssl_category()};
    case SSL_ERROR_SYSCALL:
      if (queued != 0) return {static_cast<int>(queued), asio::error::get_ssl_category()};
      if (sysError != 0) return {sysError, asio::error::get_system_category()};
      return asio::ssl::error::stream_truncated;
    default:
      return asio::ssl::error::unexpected_result;
  }
}

std::error_code TlsEngine::sendNow(bool& full) {
  full = false;
  while (outStart_ < out_.size()) {
    std::error_code ec;
    const std::size_t n =
        sock_.write_some(asio::buffer(out_.data() + outStart_, out_.size() - outStart_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      full = true;
      return {};
    }
    if (ec) return ec;
    outStart_ += n;
  }
  releaseIdleOutput();
  return {};
}

void TlsEngine::releaseIdleOutput() {
  out_.clear();
  outStart_ = 0;
  if (out_.capacity() <= keptOutput) return;
  auto& pool = outputPool();
  if (pool.size() < pooledOutputs) pool.push_back(std::move(out_));
  std::vector<std::uint8_t>().swap(out_);
}

void TlsEngine::reserveOutput(std::size_t n) {
  const std::size_t need = out_.size() + recordsSize(n);
  if (need <= out_.capacity()) return;
  auto& pool = outputPool();
  if (out_.empty() && !pool.empty() && pool.back().capacity() >= need) {
    out_.swap(pool.back());
    pool.pop_back();
    outStart_ = 0;
    return;
  }
  out_.reserve(std::max(need, 2 * out_.capacity()));
}

asio::awaitable<std::error_code> TlsEngine::flush() {
  // Nothing is held across a wait but the offset into out_, which a reader
  // may append to meanwhile.
  bool full = false;
  for (;;) {
    if (auto ec = sendNow(full)) co_return ec;
    if (!full) co_return std::error_code();
    auto [ec] = co_await asyncWaitArmed(sock_, asio::socket_base::wait_write, true, asTuple);
    if (ec) co_return ec;
  }
}

asio::awaitable<std::error_code> TlsEngine::handshake(bool server) {
  if (server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(ssl_);
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    const int sys = errno;
    const unsigned long queued = ERR_get_error();
    // What the step wrote leaves first, an alert of a failure too.
    bool full = false;
    std::error_code sent = sendNow(full);
    bool armed = true;
    if (!sent && full) {
      armed = false;
      sent = co_await flush();
    }
    if (err == SSL_ERROR_NONE) co_return sent;
    if (err != SSL_ERROR_WANT_READ) co_return failure(err, queued, sys);
    if (sent) co_return sent;
    auto [ec] = co_await asyncWaitArmed(sock_, asio::socket_base::wait_read, armed, asTuple);
    if (ec) co_return ec;
  }
}

std::size_t TlsEngine::readNow(std::span<std::uint8_t> room, std::error_code& ec) {
  ec.clear();
  sawNothing_ = false;
  std::size_t n = 0;
  while (n < room.size()) {
    // Past the first record, only what is already read is taken: another
    // read of the socket would mostly find nothing.
    if (n > 0 && !pending()) break;
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    const int r = SSL_read_ex(ssl_, room.data() + n, room.size() - n, &got);
    if (r == 1) {
      n += got;
      continue;
    }
    const int err = SSL_get_error(ssl_, r);
    const int sys = errno;
    const unsigned long queued = ERR_get_error();
    if (err == SSL_ERROR_WANT_READ) {
      sawNothing_ = n == 0;
      break;
    }
    if (n == 0) ec = failure(err, queued, sys);
    break;
  }
  if (outputPending()) {
    // A record that a read answered (a key update): out with what the
    // socket takes, the rest with the next write.
    bool full = false;
    (void)sendNow(full);
  }
  return n;
}

asio::awaitable<std::error_code> TlsEngine::wait() {
  auto [ec] = co_await asyncWaitArmed(sock_, asio::socket_base::wait_read,
                                      std::exchange(sawNothing_, false), asTuple);
  co_return ec;
}

bool TlsEngine::pending() const { return SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_) == 1; }

bool TlsEngine::writeNow(std::span<const std::uint8_t> data, std::error_code& ec) {
  ec.clear();
  if (!data.empty()) {
    reserveOutput(data.size());
    ERR_clear_error();
    errno = 0;
    std::size_t written = 0;
    const int r = SSL_write_ex(ssl_, data.data(), data.size(), &written);
    if (r != 1) {
      const int err = SSL_get_error(ssl_, r);
      const int sys = errno;
      ec = failure(err, ERR_get_error(), sys);
      return false;
    }
  }
  bool full = false;
  ec = sendNow(full);
  return !ec && !full;
}

void TlsEngine::closeNotify(std::function<void(std::error_code)> done) {
  if (!closeNotifySent_) {
    closeNotifySent_ = true;
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  closeNotifyStep(std::move(done), false);
}

void TlsEngine::closeNotifyStep(std::function<void(std::error_code)> done, bool armed) {
  bool full = false;
  std::error_code ec = sendNow(full);
  if (ec || !full) {
    if (armed) {
      done(ec);
    } else {
      // Not from within the caller.
      asio::post(sock_.get_executor(), [done = std::move(done), ec] { done(ec); });
    }
    return;
  }
  asyncWaitArmed(sock_, asio::socket_base::wait_write, true,
                 [this, done = std::move(done)](std::error_code wec) mutable {
                   if (wec) {
                     done(wec);
                     return;
                   }
                   closeNotifyStep(std::move(done), true);
                 });
}

}  // namespace quorvane::net
