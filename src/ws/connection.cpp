#include "ws/connection.hpp"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "ws/deflate.hpp"
#include "ws/frame_codec.hpp"
#include "net/net_stream.hpp"

namespace quorvane::ws {
namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Clears the flag of a running data write when the write ends, however it
// ends.
struct WritingFlag {
  bool& flag;
  ~WritingFlag() { flag = false; }
};

// Every control frame this client sends must leave within this time.
constexpr auto controlWriteWait = std::chrono::seconds(1);
// The TLS close-notify alert's write limit.
constexpr auto closeNotifyLimit = std::chrono::seconds(5);

base::Error closeSentError() { return base::Error("websocket: close sent"); }

}  // namespace

RandomSource systemRandom() {
  // Masking keys must be unpredictable (RFC 6455 section 5.3); without a
  // working CSPRNG there is no safe way on. A 4-byte key per frame would cost
  // a RAND_bytes call each, so bytes are handed out from a block of CSPRNG
  // output, each byte once, and the block is refilled when used up.
  struct Pool {
    std::array<std::uint8_t, 4096> bytes;
    std::size_t pos;
  };
  auto pool = std::make_shared<Pool>();
  pool->pos = pool->bytes.size();
  return [pool](std::span<std::uint8_t> out) {
    while (!out.empty()) {
      if (pool->pos == pool->bytes.size()) {
        if (RAND_bytes(pool->bytes.data(), static_cast<int>(pool->bytes.size())) != 1) std::abort();
        pool->pos = 0;
      }
      std::size_t n = std::min(out.size(), pool->bytes.size() - pool->pos);
      std::memcpy(out.data(), pool->bytes.data() + pool->pos, n);
      pool->pos += n;
      out = out.subspan(n);
    }
  };
}

Connection::Connection(std::unique_ptr<NetStream> net, Options options)
    : net_(std::move(net)),
      random_(options.random                    ? std::move(options.random)
              : options.role == Role::server ? RandomSource()
                                             : systemRandom()),
      server_(options.role == Role::server),
      ctrlTimer_(net_->socket().get_executor()),
      closeTimer_(net_->socket().get_executor()) {
  waiters_.reserve(4);
  if (options.compress && !server_) {
    deflater_ = std::make_unique<Deflater>();
    zbuf_ = std::make_unique<std::array<std::uint8_t, payloadRoom>>();
    inflater_ = std::make_unique<Inflater>();
  }
}

Connection::~Connection() {
  if (!closed_) net_->closeSocket();
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  for (asio::steady_timer* w : waiters_) w->cancel();
  if (!net_->isTls() || writeInProgress_) {
    net_->closeSocket();
    return;
  }
  // Send the close-notify alert without waiting for the peer's: marking the
  // peer's as received lets the shutdown end once ours is written. Pending
  // reads are cancelled first so that they fail at once.
  net_->cancel();
  auto self = shared_from_this();
  closeTimer_.expires_after(closeNotifyLimit);
  closeTimer_.async_wait([self](std::error_code ec) {
    if (!ec) self->net_->closeSocket();
  });
  net_->closeNotify([self](std::error_code) {
    self->closeTimer_.cancel();
    self->net_->closeSocket();
  });
}

// ---------------------------------------------------------------- reading

base::Error Connection::setReadError(base::Error e) {
  readErr_ = e;
  return e;
}

base::Error Connection::netReadError(const std::error_code& ec) {
  if (closed_) return base::Error::closed();
  if (net::isEndOfStream(ec)) return base::Error::wsClose(1006, "unexpected EOF");
  return net_->error("read", ec);
}

asio::awaitable<base::Status> Connection::ensureBuffered(std::size_t n) {
  while (net_->buffered().size() < n) {
    if (closed_) co_return base::fail(setReadError(base::Error::closed()));
    if (auto ec = co_await net_->fill()) co_return base::fail(setReadError(netReadError(ec)));
  }
  co_return base::Status{};
}

asio::awaitable<base::Status> Connection::discardPayload() {
  while (remaining_ > 0) {
    if (net_->buffered().empty()) {
      if (auto st = co_await ensureBuffered(1); !st) co_return st;
    }
    std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(net_->buffered().size())));
    net_->consume(n);
    remaining_ -= static_cast<std::int64_t>(n);
  }
  co_return base::Status{};
}

// Reads the next frame header, handling control frames in full. Gives the
// opcode of a data or continuation frame, or -1 after a control frame.
asio::awaitable<base::Result<int>> Connection::advanceFrame() {
  if (auto st = co_await discardPayload(); !st) co_return base::fail(st.error());

  HeaderDecode d;
  for (;;) {
    d = decodeFrameHeader(net_->buffered(), inflater_ != nullptr, readFinal_, server_);
    if (d.status != HeaderStatus::needMore) break;
    if (auto st = co_await ensureBuffered(net_->buffered().size() + 1); !st) {
      co_return base::fail(st.error());
    }
  }
  if (d.status == HeaderStatus::fault) co_return base::fail(co_await protocolError(d.faults));
  if (d.status == HeaderStatus::tooLarge) {
    co_return base::fail(setReadError(base::Error("websocket: read limit exceeded")));
  }
  const FrameHeader& h = d.header;
  net_->consume(h.size);
  remaining_ = h.length;
  readMask_ = h.maskKey;

  if (!isControl(h.opcode)) {
    if (!startDataFrame(h)) co_return base::fail(setReadError(base::Error("websocket: read limit exceeded")));
    co_return h.opcode;
  }

  std::size_t n = static_cast<std::size_t>(h.length);
  if (auto st = co_await ensureBuffered(n); !st) co_return base::fail(st.error());
  if (n > 0) std::memcpy(ctrlPayload_.data(), net_->buffered().data(), n);
  if (server_) maskBytes(h.maskKey, std::span(ctrlPayload_).first(n));
  net_->consume(n);
  remaining_ = 0;
  if (auto st = co_await handleControl(h.opcode, std::span(ctrlPayload_).first(n)); !st) {
    co_return base::fail(st.error());
  }
  co_return -1;
}

bool Connection::startDataFrame(const FrameHeader& h) {
  // Nothing changes when the frame is refused.
  const std::int64_t before = isData(h.opcode) ? 0 : msgLength_;
  if (h.length > std::numeric_limits<std::int64_t>::max() - before) return false;
  readFinal_ = h.fin;
  if (isData(h.opcode)) msgCompressed_ = h.rsv1;
  msgLength_ = before + static_cast<std::int64_t>(h.length);
  return true;
}

asio::awaitable<base::Status> Connection::handleControl(int opcode,
                                                        std::span<const std::uint8_t> payload) {
  if (opcode == opPong) co_return base::Status{};
  if (opcode == opPing) {
    auto st = co_await writeControl(opPong, payload);
    // A pong that could not go out in time, or after our close frame, is
    // dropped; the peer's liveness check decides what that means.
    if (st || st.error() == closeSentError() || st.error().isTemporary()) co_return base::Status{};
    co_return base::fail(setReadError(st.error()));
  }
  CloseFrame f = parseClosePayload(payload);
  if (!f.fault.empty()) co_return base::fail(co_await protocolError(f.fault));
  std::uint8_t echo[2] = {static_cast<std::uint8_t>(f.code >> 8), static_cast<std::uint8_t>(f.code)};
  (void)co_await writeControl(opClose, f.code == 1005 ? std::span<const std::uint8_t>()
                                                      : std::span<const std::uint8_t>(echo));
  co_return base::fail(setReadError(base::Error::wsClose(f.code, f.reason)));
}

asio::awaitable<void> Connection::closeNormally() {
  auto self = shared_from_this();
  const std::uint8_t normal[2] = {1000 >> 8, 1000 & 0xff};
  base::Status sent = co_await writeControl(opClose, normal);
  if (sent) {
    asio::steady_timer limit(net_->socket().get_executor());
    limit.expires_after(std::chrono::seconds(2));
    limit.async_wait([self](std::error_code ec) {
      if (!ec) self->close();
    });
    // Every read ends in an error at the latest when the limit closes the
    // stream; the peer's close frame ends it sooner.
    while (!closed_) {
      auto next = co_await nextReader();
      if (!next) break;
    }
    limit.cancel();
  }
  close();
}

asio::awaitable<base::Error> Connection::protocolError(const std::string& fault) {
  std::array<std::uint8_t, maxControlPayload> payload{};
  payload[0] = 1002 >> 8;
  payload[1] = 1002 & 0xff;
  std::size_t n = std::min(fault.size(), payload.size() - 2);
  std::memcpy(payload.data() + 2, fault.data(), n);
  (void)co_await writeControl(opClose, std::span(payload).first(n + 2));
  co_return setReadError(base::Error("websocket: " + fault));
}

asio::awaitable<base::Result<MessageType>> Connection::nextReader() {
  if (readErr_) co_return base::fail(*readErr_);
  inMessage_ = false;
  for (;;) {
    auto op = co_await advanceFrame();
    if (!op) co_return base::fail(op.error());
    if (!isData(*op)) continue;
    inMessage_ = true;
    if (msgCompressed_) {
      inflater_->reset();
      inflateEnded_ = false;
      tailPos_ = 0;
    }
    co_return static_cast<MessageType>(*op);
  }
}

asio::awaitable<base::Result<std::size_t>> Connection::readSome(std::span<char> buf) {
  if (readErr_) co_return base::fail(*readErr_);
  if (!inMessage_) co_return base::fail(base::Error::eof());
  if (buf.empty()) co_return 0;
  if (msgCompressed_) co_return co_await readInflated(buf);
  co_return co_await readRaw(buf);
}

bool Connection::nextReaderNow() {
  if (readErr_ || closed_ || remaining_ > 0 || inflater_) return false;
  const HeaderDecode d = decodeFrameHeader(net_->buffered(), false, readFinal_, server_);
  if (d.status != HeaderStatus::ok || !isData(d.header.opcode) || !startDataFrame(d.header)) return false;
  net_->consume(d.header.size);
  remaining_ = static_cast<std::int64_t>(d.header.length);
  readMask_ = d.header.maskKey;
  inMessage_ = true;
  return true;
}

bool Connection::endMessageNow() {
  if (readErr_ || closed_ || !inMessage_ || msgCompressed_ || remaining_ != 0 || !readFinal_) return false;
  inMessage_ = false;
  return true;
}

std::optional<base::Result<std::size_t>> Connection::readNow(std::span<char> buf) {
  if (readErr_ || closed_ || !inMessage_ || msgCompressed_ || buf.empty()) return std::nullopt;
  if (server_) {
    if (const std::size_t got = unmaskBuffered(buf); got > 0) return got;
  } else if (remaining_ > 0 && !net_->buffered().empty()) {
    const auto avail = net_->buffered();
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(std::min(avail.size(), buf.size()))));
    std::memcpy(buf.data(), avail.data(), n);
    net_->consume(n);
    remaining_ -= static_cast<std::int64_t>(n);
    return n;
  }
  if (remaining_ == 0 && readFinal_) {
    inMessage_ = false;
    return base::fail(base::Error::eof());
  }
  return std::nullopt;
}

std::size_t Connection::unmaskBuffered(std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    if (remaining_ == 0) {
      // Only a continuation frame whose header is buffered whole; anything
      // else (a control frame, a fault, the message's end) is left to
      // advanceFrame() in the next read.
      if (readFinal_) break;
      const HeaderDecode d = decodeFrameHeader(net_->buffered(), inflater_ != nullptr, readFinal_, server_);
      if (d.status != HeaderStatus::ok || d.header.opcode != 0 || !startDataFrame(d.header)) break;
      net_->consume(d.header.size);
      remaining_ = static_cast<std::int64_t>(d.header.length);
      readMask_ = d.header.maskKey;
      continue;
    }
    const auto avail = net_->buffered();
    if (avail.empty()) break;
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(
        remaining_, static_cast<std::int64_t>(std::min(avail.size(), buf.size() - got))));
    maskCopy(readMask_, reinterpret_cast<std::uint8_t*>(buf.data() + got),
             reinterpret_cast<const char*>(avail.data()), n);
    turnReadMask(n);
    net_->consume(n);
    remaining_ -= static_cast<std::int64_t>(n);
    got += n;
  }
  return got;
}

asio::awaitable<base::Result<std::size_t>> Connection::readRaw(std::span<char> buf) {
  for (;;) {
    // What is buffered, or the message's end. The server role unmasks
    // buffered payload straight into buf, across the frames of the message
    // as far as their headers are buffered: a client cuts its messages into
    // frames of a few KiB, and one read then takes many of them.
    if (auto now = readNow(buf)) co_return std::move(*now);
    if (server_ && !closed_ && remaining_ > 0 &&
        std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(buf.size())) <
            static_cast<std::int64_t>(net::NetStream::directReadSize)) {
      // A short rest of a frame: the buffer is filled (with what follows it,
      // too) and the loop takes it from there.
      if (auto st = co_await ensureBuffered(1); !st) co_return base::fail(st.error());
      continue;
    }
    if (remaining_ > 0) {
      std::size_t want = static_cast<std::size_t>(
          std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(buf.size())));
      std::size_t n = 0;
      auto out = std::span(reinterpret_cast<std::uint8_t*>(buf.data()), want);
      if (closed_) co_return base::fail(setReadError(base::Error::closed()));
      if (auto ec = co_await net_->readSome(out, n); ec && n == 0) {
        co_return base::fail(setReadError(netReadError(ec)));
      }
      remaining_ -= static_cast<std::int64_t>(n);
      if (server_) unmaskRead(out.first(n));
      co_return n;
    }
    if (readFinal_) {
      inMessage_ = false;
      co_return base::fail(base::Error::eof());
    }
    if (auto op = co_await advanceFrame(); !op) co_return base::fail(op.error());
  }
}

// Unmasks payload bytes that continue the current frame and turns the key so
// that it applies from the next byte on.
void Connection::unmaskRead(std::span<std::uint8_t> bytes) {
  maskBytes(readMask_, bytes);
  turnReadMask(bytes.size());
}

void Connection::turnReadMask(std::size_t n) {
  std::uint8_t k[4];
  std::uint8_t turned[4];
  std::memcpy(k, &readMask_, 4);
  for (std::size_t i = 0; i < 4; ++i) turned[i] = k[(i + n) % 4];
  std::memcpy(&readMask_, turned, 4);
}

asio::awaitable<base::Result<std::size_t>> Connection::readInflated(std::span<char> buf) {
  auto out = std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size());
  for (;;) {
    if (inflateEnded_) {
      inMessage_ = false;
      co_return base::fail(base::Error::eof());
    }
    std::span<const std::uint8_t> in;
    bool fromTail = false;
    if (remaining_ > 0) {
      if (net_->buffered().empty()) {
        if (auto st = co_await ensureBuffered(1); !st) co_return base::fail(st.error());
      }
      in = net_->buffered().first(static_cast<std::size_t>(
          std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(net_->buffered().size()))));
    } else if (!readFinal_) {
      if (auto op = co_await advanceFrame(); !op) co_return base::fail(op.error());
      continue;
    } else {
      // The sender dropped the sync-flush tail; give it back, then a final
      // empty block so that the stream ends.
      in = std::span(deflateTail).subspan(tailPos_);
      fromTail = true;
    }
    Inflater::Step step = inflater_->inflate(in, out);
    if (fromTail) {
      tailPos_ += step.consumed;
    } else {
      net_->consume(step.consumed);
      remaining_ -= static_cast<std::int64_t>(step.consumed);
    }
    if (step.error || (fromTail && in.empty() && step.produced == 0 && !step.end)) {
      co_return base::fail(setReadError(base::Error("flate: corrupt input")));
    }
    if (step.end) inflateEnded_ = true;
    if (step.produced > 0) co_return step.produced;
  }
}

asio::awaitable<base::Result<Message>> Connection::readMessage() {
  auto type = co_await nextReader();
  if (!type) co_return base::fail(type.error());
  Message m{*type, {}};
  for (;;) {
    std::size_t old = m.data.size();
    if (m.data.capacity() - old < 4096) m.data.reserve(std::max<std::size_t>(2 * m.data.capacity(), 8192));
    m.data.resize(m.data.capacity());
    auto n = co_await readSome(std::span(m.data).subspan(old));
    if (!n) {
      m.data.resize(old);
      if (n.error().isEof()) co_return m;
      co_return base::fail(n.error());
    }
    m.data.resize(old + *n);
  }
}

// ---------------------------------------------------------------- writing

base::Error Connection::writeFatal(base::Error e) {
  if (!writeErr_) writeErr_ = e;
  return e;
}

base::Error Connection::netWriteError(const std::error_code& ec) {
  if (closed_) return base::Error::closed();
  return net_->error("write", ec);
}

std::uint32_t Connection::nextMaskKey() {
  std::array<std::uint8_t, 4> b{};
  random_(b);
  std::uint32_t k;
  std::memcpy(&k, b.data(), 4);
  return k;
}

asio::awaitable<Connection::Token> Connection::acquireToken(
    std::chrono::steady_clock::time_point deadline) {
  if (closed_) co_return Token::closed;
  if (!tokenHeld_) {
    // The usual case: free, so no timer is needed.
    tokenHeld_ = true;
    co_return Token::acquired;
  }
  asio::steady_timer wait(net_->socket().get_executor());
  for (;;) {
    if (closed_) co_return Token::closed;
    if (!tokenHeld_) {
      tokenHeld_ = true;
      co_return Token::acquired;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return Token::timedOut;
    wait.expires_at(deadline);
    waiters_.push_back(&wait);
    co_await wait.async_wait(asTuple);
    std::erase(waiters_, &wait);
  }
}

void Connection::releaseToken() {
  tokenHeld_ = false;
  for (asio::steady_timer* w : waiters_) w->cancel();
}

asio::awaitable<base::Status> Connection::writeFrame(bool fin, bool rsv1, int opcode, std::size_t n) {
  std::uint8_t* payload = wbuf_.get() + headerRoom;
  if (server_) {
    std::size_t h = putServerHeader(payload, fin, rsv1, opcode, n);
    co_return co_await writeUnderToken(std::span<const std::uint8_t>(payload - h, h + n));
  }
  std::uint32_t key = nextMaskKey();
  std::size_t h = putClientHeader(payload, fin, rsv1, opcode, n, key);
  maskBytes(key, std::span(payload, n));
  co_return co_await writeUnderToken(std::span<const std::uint8_t>(payload - h, h + n));
}

// Writes whole frames to the network while holding the write token, waiting
// for it as long as it takes; a failed write becomes the sticky write error.
// Nothing to write (an empty batch) succeeds at once.
asio::awaitable<base::Status> Connection::writeUnderToken(std::span<const std::uint8_t> frames) {
  if (frames.empty()) co_return base::Status{};
  // A free token is taken at once, without a task to wait for it.
  Token t = Token::acquired;
  if (closed_) {
    t = Token::closed;
  } else if (tokenHeld_) {
    t = co_await acquireToken(std::chrono::steady_clock::time_point::max());
  } else {
    tokenHeld_ = true;
  }
  if (t != Token::acquired) co_return base::fail(writeFatal(base::Error::closed()));
  if (writeErr_) {
    releaseToken();
    co_return base::fail(*writeErr_);
  }
  writeInProgress_ = true;
  // What the socket takes at once needs no task of its own.
  std::error_code ec;
  const std::size_t done = net_->writeNow(frames, ec);
  if (!ec && (done < frames.size() || net_->outputPending())) {
    ec = co_await net_->writeAll(frames.subspan(done));
  }
  writeInProgress_ = false;
  releaseToken();
  if (ec) co_return base::fail(writeFatal(netWriteError(ec)));
  co_return base::Status{};
}

asio::awaitable<base::Status> Connection::writeControl(int opcode,
                                                       std::span<const std::uint8_t> payload) {
  if (payload.size() > maxControlPayload) co_return base::fail("websocket: invalid control frame");
  auto deadline = std::chrono::steady_clock::now() + controlWriteWait;
  std::uint8_t* p = cbuf_.data() + headerRoom;
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  std::size_t h;
  if (server_) {
    h = putServerHeader(p, true, false, opcode, payload.size());
  } else {
    std::uint32_t key = nextMaskKey();
    h = putClientHeader(p, true, false, opcode, payload.size(), key);
    maskBytes(key, std::span(p, payload.size()));
  }

  Token t = co_await acquireToken(deadline);
  if (t == Token::timedOut) co_return base::fail(base::Error::timeout("websocket: write timeout", true));
  if (t == Token::closed) co_return base::fail(writeFatal(base::Error::closed()));
  if (writeErr_) {
    releaseToken();
    co_return base::fail(*writeErr_);
  }
  // The write deadline: only this task uses the network stream now (the
  // reader is the one writing), so cancelling it stops just this write.
  std::uint64_t gen = ++ctrlGen_;
  ctrlTimedOut_ = false;
  ctrlTimer_.expires_at(deadline);
  ctrlTimer_.async_wait([weak = weak_from_this(), gen](std::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->ctrlGen_ != gen) return;
    self->ctrlTimedOut_ = true;
    self->net_->cancel();
  });
  writeInProgress_ = true;
  std::error_code ec = co_await net_->writeAll(std::span(p - h, h + payload.size()));
  writeInProgress_ = false;
  ++ctrlGen_;
  ctrlTimer_.cancel();
  releaseToken();
  if (ec) {
    if (ctrlTimedOut_ && !closed_) {
      // A write that runs past its deadline ends reading, so it is not
      // reported as temporary.
      co_return base::fail(writeFatal(net_->timeoutError("write", false)));
    }
    co_return base::fail(writeFatal(netWriteError(ec)));
  }
  if (opcode == opClose) writeFatal(closeSentError());
  co_return base::Status{};
}

namespace {
asio::awaitable<void> readyAtOnce() { co_return; }
}  // namespace

// The network stream's own wait is returned, without a task of this layer.
asio::awaitable<void> Connection::waitReadable() {
  if (readErr_ || (inMessage_ && msgCompressed_)) return readyAtOnce();
  return net_->waitReadable();
}

asio::awaitable<base::Status> Connection::writeMessage(MessageType type, std::span<const char> data) {
  if (writeErr_) co_return base::fail(*writeErr_);
  if (dataWriting_) {
    // Two tasks writing data at once would interleave frames of different
    // messages; the caller must serialise its writes.
    co_return base::fail("websocket: concurrent write to websocket connection");
  }
  dataWriting_ = true;
  struct Guard {
    bool& flag;
    std::unique_ptr<std::uint8_t[]>& buf;
    ~Guard() {
      flag = false;
      buf.reset();
    }
  } guard{dataWriting_, wbuf_};
  wbuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(headerRoom + payloadRoom);

  int opcode = static_cast<int>(type);
  if (deflater_) co_return co_await writeCompressed(data, opcode);

  std::size_t pos = 0;
  bool first = true;
  do {
    std::size_t n = std::min(payloadRoom, data.size() - pos);
    if (n > 0) std::memcpy(wbuf_.get() + headerRoom, data.data() + pos, n);
    pos += n;
    auto st = co_await writeFrame(pos == data.size(), false, first ? opcode : opContinuation, n);
    if (!st) co_return st;
    first = false;
  } while (pos < data.size());
  co_return base::Status{};
}

asio::awaitable<base::Status> Connection::writeMessages(
    MessageType type, std::span<const std::span<const char>> messages, std::size_t& failedAt) {
  failedAt = 0;
  if (writeErr_) co_return base::fail(*writeErr_);
  if (deflater_) {
    // Compressed messages leave one by one, each from a copy (the caller
    // may repoint a message while this one is being written).
    std::vector<char> copy;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      failedAt = i;
      copy.assign(messages[i].begin(), messages[i].end());
      auto st = co_await writeMessage(type, copy);
      if (!st) co_return st;
    }
    co_return base::Status{};
  }
  if (auto st = beginBatch(); !st) co_return st;
  const WritingFlag writing{dataWriting_};
  const int opcode = static_cast<int>(type);
  std::size_t batchFirst = 0;  // the first message with frames in bbuf_
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::span<const char> data = messages[i];
    std::size_t pos = 0;
    bool first = true;
    do {
      if (blen_ >= batchBytes) {
        failedAt = batchFirst;
        auto st = co_await writeUnderToken(takeBatch());
        if (!st) co_return st;
        batchFirst = i;
        data = messages[i];  // it may have been repointed meanwhile
      }
      std::size_t n = std::min(payloadRoom, data.size() - pos);
      // The header is 6 bytes up to 125 payload bytes and 8 up to 65535; a
      // server's, without the masking key, 2 and 4.
      std::size_t h = (n < 126 ? 6 : 8) - (server_ ? 4 : 0);
      std::uint8_t* payload = bbuf_.get() + blen_ + h;
      const bool fin = pos + n == data.size();
      const int op = first ? opcode : opContinuation;
      if (server_) {
        if (n > 0) std::memcpy(payload, data.data() + pos, n);
        putServerHeader(payload, fin, false, op, n);
      } else {
        std::uint32_t key = nextMaskKey();
        maskCopy(key, payload, data.data() + pos, n);
        putClientHeader(payload, fin, false, op, n, key);
      }
      pos += n;
      blen_ += h + n;
      first = false;
    } while (pos < data.size());
  }
  failedAt = batchFirst;
  co_return co_await writeUnderToken(takeBatch());
}

asio::awaitable<base::Status> Connection::writeJoined(
    MessageType type, std::span<const std::span<const char>> pieces, std::size_t& failedAt) {
  if (!server_ || deflater_) co_return co_await writeMessages(type, pieces, failedAt);
  failedAt = 0;
  if (writeErr_) co_return base::fail(*writeErr_);
  if (auto st = beginBatch(); !st) co_return st;
  const WritingFlag writing{dataWriting_};
  const int opcode = static_cast<int>(type);
  std::size_t left = 0;
  for (const auto& p : pieces) left += p.size();
  std::size_t i = 0;    // the piece the next byte comes from
  std::size_t off = 0;  // and its offset there
  while (left > 0) {
    if (blen_ >= batchBytes) {
      // Delivery is unknown from the piece whose bytes the batch starts with.
      auto st = co_await writeUnderToken(takeBatch());
      if (!st) co_return st;
      for (; off == pieces[i].size(); ++i) off = 0;
      failedAt = i;
    }
    const std::size_t n = std::min(payloadRoom, left);
    std::uint8_t* payload = bbuf_.get() + blen_ + (n < 126 ? 2 : 4);
    for (std::size_t copied = 0; copied < n;) {
      const std::span<const char> p = pieces[i];  // read afresh: it may have been repointed
      if (off == p.size()) {
        ++i;
        off = 0;
        continue;
      }
      const std::size_t take = std::min(n - copied, p.size() - off);
      std::memcpy(payload + copied, p.data() + off, take);
      copied += take;
      off += take;
    }
    blen_ += putServerHeader(payload, true, false, opcode, n) + n;
    left -= n;
  }
  co_return co_await writeUnderToken(takeBatch());
}

base::Status Connection::beginBatch() {
  if (dataWriting_) return base::fail("websocket: concurrent write to websocket connection");
  if (!bbuf_) bbuf_ = std::make_unique<std::uint8_t[]>(batchBytes + headerRoom + payloadRoom);
  dataWriting_ = true;
  return {};
}

// The gathered frames, to be sent in one write under the write token (see
// writeUnderToken); the batch is empty again.
std::span<const std::uint8_t> Connection::takeBatch() {
  const std::size_t len = std::exchange(blen_, 0);
  return {bbuf_.get(), len};
}

// Appends payload bytes to the write buffer; each time it is full and more
// bytes follow, its content leaves as a frame without FIN.
asio::awaitable<base::Status> Connection::pushPayload(std::span<const std::uint8_t> bytes,
                                                      bool& first, int opcode, bool rsv1) {
  while (!bytes.empty()) {
    if (wlen_ == payloadRoom) {
      auto st = co_await writeFrame(false, first && rsv1, first ? opcode : opContinuation, wlen_);
      if (!st) co_return st;
      first = false;
      wlen_ = 0;
    }
    std::size_t n = std::min(bytes.size(), payloadRoom - wlen_);
    std::memcpy(wbuf_.get() + headerRoom + wlen_, bytes.data(), n);
    wlen_ += n;
    bytes = bytes.subspan(n);
  }
  co_return base::Status{};
}

asio::awaitable<base::Status> Connection::writeCompressed(std::span<const char> data, int opcode) {
  deflater_->reset();
  wlen_ = 0;
  holdLen_ = 0;
  bool first = true;
  auto in = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  std::size_t produced;
  do {
    produced = deflater_->compress(in, *zbuf_);
    // The last 4 bytes of the whole output are the sync-flush marker
    // 00 00 ff ff, which RFC 7692 leaves off; hold back the latest 4.
    std::span<const std::uint8_t> chunk(zbuf_->data(), produced);
    std::size_t total = holdLen_ + chunk.size();
    if (total <= hold_.size()) {
      if (!chunk.empty()) std::memcpy(hold_.data() + holdLen_, chunk.data(), chunk.size());
      holdLen_ = total;
      continue;
    }
    std::size_t emit = total - hold_.size();
    std::size_t fromHold = std::min(holdLen_, emit);
    if (auto st = co_await pushPayload(std::span(hold_).first(fromHold), first, opcode, true); !st) {
      co_return st;
    }
    if (auto st = co_await pushPayload(chunk.first(emit - fromHold), first, opcode, true); !st) {
      co_return st;
    }
    std::memmove(hold_.data(), hold_.data() + fromHold, holdLen_ - fromHold);
    holdLen_ -= fromHold;
    std::span<const std::uint8_t> rest = chunk.subspan(emit - fromHold);
    if (!rest.empty()) std::memcpy(hold_.data() + holdLen_, rest.data(), rest.size());
    holdLen_ += rest.size();
  } while (!in.empty() || produced == zbuf_->size());
  co_return co_await writeFrame(true, first, first ? opcode : opContinuation, wlen_);
}

}  // namespace quorvane::ws
