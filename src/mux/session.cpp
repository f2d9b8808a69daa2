#include "mux/session.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "mux/errors.hpp"

namespace quorvane::mux {

// Up to this size a Data frame's payload may take the extra copy through the
// read buffer that lets it be handled without a task (handleStreamFrameNow).
constexpr std::uint32_t smallPayload = 4096;
namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A transport that keeps returning nothing is broken; give up after this many.
constexpr int maxEmptyReads = 100;

// Ping replies waiting for room in the send queue from tasks of their own.
constexpr std::size_t maxDetachedPingReplies = sendQueueCapacity;

// Frames the send task hands to the transport in one batch at most.
constexpr std::size_t maxSendBatch = sendQueueCapacity;

// An end of the transport that needs no log line: end of stream, a transport
// this side closed, a reset by the peer, or an error whose own words say the
// connection was closed or reset (a peer's WebSocket close reason, for one:
// the one case that has no identity of its own).
bool endsQuietly(const base::Error& err) {
  if (err.isEof() || err.isClosed() || err.isConnectionReset()) return true;
  std::string_view text = err.text();
  return text.find("closed") != std::string_view::npos || text.find("reset by peer") != std::string_view::npos;
}

}  // namespace

std::shared_ptr<Session> Session::server(asio::any_io_executor ex,
                                         std::shared_ptr<base::Conn> transport, Config cfg) {
  return make(std::move(ex), std::move(transport), cfg, Role::accepting);
}

std::shared_ptr<Session> Session::client(asio::any_io_executor ex,
                                         std::shared_ptr<base::Conn> transport, Config cfg) {
  return make(std::move(ex), std::move(transport), cfg, Role::opening);
}

std::shared_ptr<Session> Session::make(asio::any_io_executor ex,
                                       std::shared_ptr<base::Conn> transport, Config cfg,
                                       Role role) {
  auto s = std::make_shared<Session>(Passkey{}, std::move(ex), std::move(transport), cfg, role);
  s->start();
  return s;
}

Session::Session(Passkey, asio::any_io_executor ex, std::shared_ptr<base::Conn> transport,
                 Config cfg, Role role)
    : ex_(std::move(ex)),
      transport_(std::move(transport)),
      cfg_(cfg),
      role_(role),
      acceptWake_(ex_),
      sendWake_(ex_),
      deadlineTimer_(ex_),
      closing_(ex_),
      keepAliveTimer_(ex_),
      nextId_(role == Role::opening ? 1 : 2),
      closedTimer_(ex_, std::chrono::steady_clock::time_point::max()) {}

Session::~Session() = default;

void Session::start() {
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self]() { return self->recvLoop(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->sendLoop(); }, asio::detached);
  if (cfg_.enableKeepAlive) {
    asio::co_spawn(ex_, [self]() { return self->keepAliveLoop(); }, asio::detached);
  }
}

asio::awaitable<base::Result<std::shared_ptr<Stream>>> Session::accept() {
  auto self = shared_from_this();
  for (;;) {
    // Once the session has ended the cause wins over streams still queued:
    // they have been force-closed and would be of no use.
    if (shutdown_) co_return base::fail(*cause_);
    if (!acceptQueue_.empty()) {
      queueAcks();
      Incoming in = std::move(acceptQueue_.front());
      acceptQueue_.pop_front();
      // Without room in the send queue the ACK is submitted the usual way
      // (and none of the streams behind it has one queued yet).
      // (Two statements: g++ 12 mishandles co_await inside ?:.)
      base::Status st;
      if (in.ack) {
        st = co_await awaitQueued(std::move(in.ack));
      } else {
        st = co_await in.stream->sendWindowUpdate();
      }
      if (!st) co_return base::fail(st.error());
      co_return std::move(in.stream);
    }
    co_await acceptWake_.wait();
  }
}

std::optional<base::Error> Session::openRefusal() const {
  if (shutdown_) return endCause();
  if (localGoAway_) return errLocalGoAway();
  if (peerGoAway_) return errRemoteGoAway();
  return std::nullopt;
}

asio::awaitable<base::Result<std::shared_ptr<Stream>>> Session::open(const base::Charge* charge) {
  auto self = shared_from_this();
  if (auto no = openRefusal()) co_return base::fail(*no);
  if (unacked_ >= maxUnackedStreams || !openWaiters_.empty()) {
    // Wait in line. The guard also takes a caller that is torn down while
    // waiting out of the line, and passes the turn on.
    OpenWaiter me(ex_);
    struct InLine {
      Session* session;
      std::list<OpenWaiter*>::iterator pos;
      ~InLine() {
        const bool first = pos == session->openWaiters_.begin();
        session->openWaiters_.erase(pos);
        if (first) session->wakeOpenWaiters(false);
      }
    } inLine{this, openWaiters_.insert(openWaiters_.end(), &me)};
    for (;;) {
      co_await me.wake.wait();
      if (auto no = openRefusal()) co_return base::fail(*no);
      if (openWaiters_.front() == &me && unacked_ < maxUnackedStreams) break;
    }
  }
  if (nextId_ > 0xffffffffu) co_return base::fail(errStreamsExhausted());
  const auto id = static_cast<std::uint32_t>(nextId_);
  nextId_ += 2;
  auto s = std::make_shared<Stream>(Stream::Passkey{}, weak_from_this(), ex_, id);
  if (cfg_.bufferMeter) s->charge_ = charge != nullptr ? *charge : base::Charge(cfg_.bufferMeter);
  s->state_ = StreamState::init;
  s->ack_ = Stream::AckState::awaiting;
  streams_.emplace(id, s);
  ++unacked_;
  // Queued, not written: the caller's first Data frame can follow at once,
  // and leaves after the SYN.
  const std::uint16_t syn = s->sendFlags();
  const Header synHeader = makeHeader(FrameType::windowUpdate, syn, id, 0);
  base::Status st;
  if (auto now = submitNow(synHeader, {})) {
    st = std::move(*now);
  } else {
    st = co_await submit(synHeader, {}, false);
  }
  if (shutdown_) co_return base::fail(endCause());
  if (!st) {
    removeStream(*s);
    s->forceClose();
    co_return base::fail(st.error());
  }
  co_return s;
}

void Session::ackSettled() {
  --unacked_;
  wakeOpenWaiters(false);
}

void Session::wakeOpenWaiters(bool all) {
  for (OpenWaiter* w : openWaiters_) {
    w->wake.notify();
    if (!all) break;
  }
}

asio::awaitable<base::Status> Session::goAway() {
  auto self = shared_from_this();
  if (shutdown_) co_return base::fail(endCause());
  if (localGoAway_) co_return base::Status{};
  localGoAway_ = true;
  wakeOpenWaiters(true);
  co_return co_await submit(makeHeader(FrameType::goAway, 0, 0, goAwayNormal), {}, true);
}

void Session::close() {
  if (shutdown_) return;
  shutdown_ = true;
  if (!cause_) cause_ = errSessionShutdown();

  acceptWake_.notify();
  wakeOpenWaiters(true);
  closedTimer_.cancel();
  sendWake_.notify();
  keepAliveTimer_.cancel();
  deadlineTimer_.cancel();
  closing_.clear();
  while (watchFirst_ != nullptr) unwatchDeadline(watchFirst_);
  for (auto& [id, p] : pings_) p->timer.cancel();
  for (auto& e : queue_) {
    if (e.submitter) e.submitter->wake.notify();
  }
  for (auto& e : overflow_) e.submitter->wake.notify();
  for (auto& e : batch_) {
    if (e.submitter) e.submitter->wake.notify();
  }
  // Queued frames are dropped with their borrowed payloads; a batch being
  // written keeps its entries until the transport write returns. The streams
  // of handed-over frames learn now that those never leave, so their bytes
  // leave the buffer meter with the session, not with the streams.
  for (auto& e : queue_) {
    if (!e.handedBy) continue;
    handedBytes_ -= e.payload.size();
    e.handedBy->handedDone(e.payload.size(), &*cause_);
  }
  queue_.clear();
  overflow_.clear();

  // Closing the transport ends a pending read and a blocked write. No Go Away
  // is sent when the session ends.
  asio::co_spawn(
      ex_, [t = transport_]() -> asio::awaitable<void> { (void)co_await t->close(); },
      asio::detached);

  // The receive task, when it resumes, sees the shutdown and touches no
  // stream again, so the streams can be closed now.
  auto streams = std::move(streams_);
  streams_.clear();
  acceptQueue_.clear();
  for (auto& [id, s] : streams) s->forceClose();
}

asio::awaitable<base::Error> Session::waitClosed() {
  auto self = shared_from_this();
  while (!shutdown_) co_await closedTimer_.async_wait(asTuple);
  co_return *cause_;
}

base::Error Session::endCause() const { return cause_ ? *cause_ : errSessionShutdown(); }

void Session::exitErr(base::Error cause) {
  if (!cause_) cause_ = std::move(cause);
  close();
}

bool Session::wasOpen(std::uint32_t id) const {
  const bool ours = (id % 2 == 1) == (role_ == Role::opening);
  return id != 0 && (ours ? id < nextId_ : id <= peerIdTaken_);
}

void Session::reportWindowExceeded(std::uint32_t id, std::uint32_t remain,
                                   std::uint32_t length) const {
  report(Event::windowExceeded, aboutFrame(makeHeader(FrameType::data, 0, id, length), remain),
         [&] {
           base::logf("[ERR] yamux: receive window exceeded (stream: {}, remain: {}, recv: {})", id,
                      remain, length);
         });
}

void Session::removeStream(const Stream& s) {
  auto it = streams_.find(s.id());
  if (it != streams_.end() && it->second.get() == &s) streams_.erase(it);
}

// ---- receive side ----

namespace {

// Read buffers that sessions gave back while their transports were idle,
// kept for the next session that has bytes to read.
constexpr std::size_t keptReadBuffers = 16;
std::vector<std::unique_ptr<char[]>>& idleReadBuffers() {
  thread_local std::vector<std::unique_ptr<char[]>> kept;
  return kept;
}

}  // namespace

void Session::holdReadBuffer() {
  if (rbuf_) return;
  auto& kept = idleReadBuffers();
  if (kept.empty()) {
    rbuf_ = std::make_unique_for_overwrite<char[]>(readBufferSize);
    return;
  }
  rbuf_ = std::move(kept.back());
  kept.pop_back();
}

void Session::releaseReadBuffer() {
  if (!rbuf_ || rpos_ != rend_) return;
  auto& kept = idleReadBuffers();
  if (kept.size() < keptReadBuffers) kept.push_back(std::move(rbuf_));
  rbuf_.reset();
}

std::optional<base::Result<std::size_t>> Session::takeNow(std::span<char> room) {
  if (heldRead_) return std::exchange(heldRead_, std::nullopt);
  return transport_->readNow(room);
}

bool Session::refillNow() {
  if (rpos_ != rend_ || heldRead_) return false;
  holdReadBuffer();
  auto now = transport_->readNow(std::span<char>(rbuf_.get(), readBufferSize));
  if (now && *now && **now > 0) {
    rpos_ = 0;
    rend_ = **now;
    return true;
  }
  heldRead_ = std::move(now);
  releaseReadBuffer();
  return false;
}

asio::awaitable<base::Result<std::size_t>> Session::readFull(std::span<char> dest) {
  std::size_t got = 0;
  int empty = 0;
  while (got < dest.size()) {
    if (rpos_ == rend_) {
      // What the transport has buffered is taken at once; only a read that
      // must wait goes through its coroutine.
      holdReadBuffer();
      auto now = takeNow(std::span<char>(rbuf_.get(), readBufferSize));
      if (!now) {
        // Between frames with nothing buffered: the buffer goes back while
        // the transport has nothing to read, so an idle session holds none.
        if (got == 0) releaseReadBuffer();
        co_await transport_->waitReadable();
        holdReadBuffer();
        // What the wait brought in is, as a rule, taken at once as well; a
        // read of its own is left for the rest (a control frame, a frame
        // header cut short, a failure).
        now = takeNow(std::span<char>(rbuf_.get(), readBufferSize));
      }
      base::Result<std::size_t> r;
      if (now) {
        r = std::move(*now);
      } else {
        r = co_await transport_->read(std::span<char>(rbuf_.get(), readBufferSize));
      }
      if (!r) {
        if (r.error().isEof()) co_return got;
        co_return base::fail(r.error());
      }
      if (*r == 0 && ++empty >= maxEmptyReads) co_return base::fail("multiple Read calls return no data or error");
      rpos_ = 0;
      rend_ = *r;
      continue;
    }
    const std::size_t n = std::min(rend_ - rpos_, dest.size() - got);
    std::memcpy(dest.data() + got, rbuf_.get() + rpos_, n);
    rpos_ += n;
    got += n;
  }
  co_return got;
}

asio::awaitable<void> Session::recvLoop() {
  bool waited = false;
  while (!shutdown_) {
    HeaderBytes hb;
    base::Result<std::size_t> r = headerSize;
    // A header the transport has at hand needs no task to read it.
    refillNow();
    if (rend_ - rpos_ >= headerSize) {
      // A header already in the read buffer needs no read.
      std::memcpy(hb.data(), rbuf_.get() + rpos_, headerSize);
      rpos_ += headerSize;
    } else if (rpos_ == rend_ && !heldRead_ && !waited) {
      // Nothing at hand, between frames (the read buffer has gone back): the
      // transport is waited for here, and what the wait brought is taken at
      // the top. After a wait that brought nothing to take, readFull() reads
      // (and reports what the transport has instead of bytes).
      co_await transport_->waitReadable();
      waited = true;
      continue;
    } else {
      r = co_await readFull(hb);
    }
    waited = false;
    if (shutdown_) break;
    if (!r || *r < headerSize) {
      base::Error err = !r ? r.error() : (*r == 0 ? base::Error::eof() : errUnexpectedEof());
      if (!endsQuietly(err)) {
        report(Event::readFailed, aboutFailure(err.text()),
               [&] { base::logLine("[ERR] yamux: Failed to read header: " + err.text()); });
      }
      exitErr(std::move(err));
      break;
    }
    const Header h = decodeHeader(hb);
    if (h.version != protoVersion) {
      report(Event::invalidVersion, aboutFrame(h),
             [&] { base::logf("[ERR] yamux: Invalid protocol version: {}", h.version); });
      exitErr(errInvalidVersion());
      break;
    }
    base::Status st;
    switch (static_cast<FrameType>(h.type)) {
      case FrameType::data:
      case FrameType::windowUpdate:
        if (auto now = handleStreamFrameNow(h)) {
          st = std::move(*now);
          if (!st && !shutdown_) co_await sendGoAwayProtoErr(true);
        } else {
          st = co_await handleStreamFrame(h);
        }
        break;
      case FrameType::ping:
        co_await handlePing(h);
        break;
      case FrameType::goAway:
        st = handleGoAway(h);
        break;
      default:
        report(Event::invalidType, aboutFrame(h), [] {});  // no line of the session's own
        st = base::fail(errInvalidMsgType());
        break;
    }
    if (!st) {
      exitErr(st.error());
      break;
    }
  }
}

asio::awaitable<base::Status> Session::handleStreamFrame(const Header& h) {
  bool refused = false;
  if (h.flags & flagSyn) {
    auto taken = co_await incomingStream(h);
    if (!taken) co_return base::fail(taken.error());
    if (shutdown_) co_return base::Status{};
    refused = !*taken;
  }
  auto it = streams_.find(h.streamId);
  if (it == streams_.end()) {
    const bool data = h.type == static_cast<std::uint8_t>(FrameType::data) && h.length > 0;
    auto line = [&] {
      if (data) {
        base::logf("[WARN] yamux: Discarding data for stream: {}", h.streamId);
      } else {
        base::logf("[WARN] yamux: frame for missing stream: {}", h);
      }
    };
    if (!refused) {
      report(wasOpen(h.streamId) ? Event::lateFrame : Event::unknownStream, aboutFrame(h), line);
    } else if (!cfg_.onEvent) {
      // The refusal has been reported; the session's own log has a line
      // for the frame too.
      line();
    }
    if (data) co_await discard(h.length);
    co_return base::Status{};
  }
  std::shared_ptr<Stream> s = it->second;  // keeps it alive if it leaves the table
  bool transportFailed = false;
  base::Status st = s->processFlags(h.flags);
  if (st) {
    if (h.type == static_cast<std::uint8_t>(FrameType::windowUpdate)) {
      s->addSendWindow(h.length);
    } else {
      st = co_await readStreamData(*s, h.length, transportFailed);
    }
  }
  // After a failed read the connection is as good as gone: the Go Away is
  // queued, but the session does not wait for it to leave.
  if (!st && !shutdown_) co_await sendGoAwayProtoErr(!transportFailed);
  co_return st;
}

// A frame that needs no waiting is handled at once, without a coroutine of
// its own: a Window Update, or a Data frame whose payload is in the read
// buffer, for a known stream and without SYN. nullopt, with nothing done, for
// any other frame.
std::optional<base::Status> Session::handleStreamFrameNow(const Header& h) {
  if (h.flags & flagSyn) return std::nullopt;
  auto it = streams_.find(h.streamId);
  if (it == streams_.end()) return std::nullopt;
  const bool data = h.type == static_cast<std::uint8_t>(FrameType::data);
  // A small payload the transport has at hand is worth a copy through the
  // read buffer; a larger one is read straight into the stream's buffer.
  if (data && h.length > 0 && h.length <= smallPayload) refillNow();
  if (data && h.length > rend_ - rpos_) return std::nullopt;
  std::shared_ptr<Stream> s = it->second;  // keeps it alive if it leaves the table
  base::Status st = s->processFlags(h.flags);
  if (!st) return st;
  if (!data) {
    s->addSendWindow(h.length);
    return st;
  }
  if (h.length > s->recvWindow_) {
    reportWindowExceeded(s->id(), s->recvWindow_, h.length);
    return base::fail(errRecvWindowExceeded());
  }
  if (h.length > 0) {
    s->deliver(std::span<const char>(rbuf_.get() + rpos_, h.length), h.length);
    rpos_ += h.length;
  }
  return st;
}

asio::awaitable<base::Status> Session::readStreamData(Stream& s, std::uint32_t length,
                                                      bool& transportFailed) {
  if (length == 0) co_return base::Status{};
  if (length > s.recvWindow_) {
    reportWindowExceeded(s.id(), s.recvWindow_, length);
    co_return base::fail(errRecvWindowExceeded());
  }
  // Bytes already in the read buffer are handed to the stream; the rest is
  // read straight into the stream's receive buffer, which counts them only
  // once the read is done, so a reader never sees a half-filled region.
  std::uint32_t left = length;
  while (left > 0) {
    if (rpos_ == rend_) {
      // A reset stream takes nothing: its bytes go through the read buffer
      // and are dropped.
      std::span<char> room = s.beginDelivery(left, length);
      const bool inPlace = !room.empty();
      if (!inPlace) {
        holdReadBuffer();
        room = std::span<char>(rbuf_.get(), readBufferSize);
      }
      auto now = takeNow(room);
      base::Result<std::size_t> r;
      if (now) {
        r = std::move(*now);
      } else {
        r = co_await transport_->read(room);
      }
      if (inPlace) s.endDelivery(r ? *r : 0);
      if (shutdown_) co_return base::Status{};
      if (!r) {
        // End-of-stream inside the payload: what came is delivered and the
        // next header read ends the session.
        if (r.error().isEof()) co_return base::Status{};
        report(Event::readFailed, aboutFailure(r.error().text()), [&] {
          base::logLine("[ERR] yamux: Failed to read stream data: " + r.error().text());
        });
        transportFailed = true;
        co_return base::fail(r.error());
      }
      if (inPlace) {
        left -= static_cast<std::uint32_t>(*r);
      } else {
        rpos_ = 0;
        rend_ = *r;
      }
      continue;
    }
    const std::size_t n = std::min<std::size_t>(rend_ - rpos_, left);
    s.deliver(std::span<const char>(rbuf_.get() + rpos_, n), length);
    rpos_ += n;
    left -= static_cast<std::uint32_t>(n);
  }
  co_return base::Status{};
}

asio::awaitable<void> Session::discard(std::uint32_t length) {
  std::uint32_t left = length;
  while (left > 0) {
    if (rpos_ == rend_) {
      holdReadBuffer();
      base::Result<std::size_t> r = std::size_t{0};
      if (heldRead_) {
        r = std::move(*std::exchange(heldRead_, std::nullopt));
      } else {
        r = co_await transport_->read(std::span<char>(rbuf_.get(), readBufferSize));
      }
      if (shutdown_) co_return;
      if (!r) {
        report(Event::readFailed, aboutFailure(r.error().text()),
               [&] { base::logLine("[ERR] yamux: Failed to discard data: " + r.error().text()); });
        co_return;
      }
      rpos_ = 0;
      rend_ = *r;
      continue;
    }
    const std::size_t n = std::min<std::size_t>(rend_ - rpos_, left);
    rpos_ += n;
    left -= static_cast<std::uint32_t>(n);
  }
}

asio::awaitable<base::Result<bool>> Session::incomingStream(const Header& h) {
  const std::uint32_t id = h.streamId;
  const Header rst = makeHeader(FrameType::windowUpdate, flagRst, id, 0);
  if (role_ == Role::opening) {
    // The accepting side opens even ids. An odd one (or 0, the session's own)
    // can only clash with the ids of this end: a protocol error. An even one
    // is valid Yamux, but nothing here takes streams from the peer, so it is
    // refused the way a stream past the backlog is.
    if (id % 2 == 1 || id == 0) {
      report(Event::invalidStreamId, aboutFrame(h),
             [&] { base::logf("[ERR] yamux: peer opened stream {}, an id of this end", id); });
      co_await sendGoAwayProtoErr(true);
      co_return base::fail(errInvalidStreamId());
    }
    report(Event::refusedStream, aboutFrame(h),
           [&] { base::logf("[WARN] yamux: refusing stream {} opened by the peer", id); });
    base::Status st = co_await submit(rst, {}, false);
    if (!st) co_return base::fail(st.error());
    co_return false;
  }
  if (localGoAway_) {
    report(Event::refusedStream, aboutFrame(h), [] {});  // no line of the session's own
    base::Status st = co_await submit(rst, {}, false);
    if (!st) co_return base::fail(st.error());
    co_return false;
  }
  if (streams_.contains(id)) {
    report(Event::duplicateStream, aboutFrame(h),
           [] { base::logLine("[ERR] yamux: duplicate stream declared"); });
    co_await sendGoAwayProtoErr(true);
    co_return base::fail(errDuplicateStream());
  }
  auto s = std::make_shared<Stream>(Stream::Passkey{}, weak_from_this(), ex_, id);
  if (cfg_.bufferMeter) s->charge_ = base::Charge(cfg_.bufferMeter);
  if (acceptQueue_.size() >= acceptBacklog) {
    report(Event::backlogFull, aboutFrame(h),
           [] { base::logLine("[WARN] yamux: backlog exceeded, forcing connection reset"); });
    base::Status st = co_await submit(rst, {}, false);
    if (!st) co_return base::fail(st.error());
    co_return false;
  }
  streams_.emplace(id, s);
  peerIdTaken_ = std::max(peerIdTaken_, id);
  acceptQueue_.push_back(Incoming{std::move(s), nullptr});
  acceptWake_.notify();
  if (acceptQueue_.size() >= acceptBacklog / 2) {
    // A burst of new streams: the receive task reads on without a round
    // through the event loop while bytes are there, so it gives the accept
    // task (and the send task that writes the acknowledgements) a turn
    // before the backlog fills and streams would be reset.
    co_await asio::post(ex_, asio::use_awaitable);
  }
  co_return true;
}

asio::awaitable<void> Session::sendGoAwayProtoErr(bool flush) {
  localGoAway_ = true;
  base::Status st =
      co_await submit(makeHeader(FrameType::goAway, 0, 0, goAwayProtoErr), {}, flush);
  if (!st) {
    report(Event::controlNotSent,
           aboutFailure(st.error().text(), makeHeader(FrameType::goAway, 0, 0, goAwayProtoErr)),
           [&] { base::logLine("[WARN] yamux: failed to send go away: " + st.error().text()); });
  }
}

asio::awaitable<void> Session::handlePing(const Header& h) {
  if (h.flags & flagSyn) {
    if (pendingPingReplies_ < maxDetachedPingReplies) {
      // Answered from a task of its own so the receive task does not wait.
      ++pendingPingReplies_;
      auto self = shared_from_this();
      asio::co_spawn(
          ex_,
          [self, value = h.length]() -> asio::awaitable<void> {
            co_await self->sendPingReply(value);
            --self->pendingPingReplies_;
          },
          asio::detached);
    } else {
      // A peer that keeps pinging while its replies cannot leave would
      // otherwise pile up tasks without bound; wait here instead, which stops
      // reading from it until there is room.
      co_await sendPingReply(h.length);
    }
    co_return;
  }
  auto it = pings_.find(h.length);
  if (it == pings_.end()) co_return;
  it->second->answered = true;
  it->second->answeredAt = std::chrono::steady_clock::now();
  it->second->timer.cancel();
  pings_.erase(it);
}

asio::awaitable<void> Session::sendPingReply(std::uint32_t value) {
  base::Status st = co_await submit(makeHeader(FrameType::ping, flagAck, 0, value), {}, false);
  if (!st) {
    report(Event::controlNotSent,
           aboutFailure(st.error().text(), makeHeader(FrameType::ping, flagAck, 0, value)),
           [&] { base::logLine("[WARN] yamux: failed to send ping reply: " + st.error().text()); });
  }
}

base::Status Session::handleGoAway(const Header& h) {
  switch (h.length) {
    case goAwayNormal:
      peerGoAway_ = true;
      wakeOpenWaiters(true);
      return {};
    case goAwayProtoErr:
      report(Event::goAwayError, aboutFrame(h),
             [] { base::logLine("[ERR] yamux: received protocol error go away"); });
      return base::fail(errRemoteProtoErr());
    case goAwayInternalErr:
      report(Event::goAwayError, aboutFrame(h),
             [] { base::logLine("[ERR] yamux: received internal error go away"); });
      return base::fail(errRemoteInternalErr());
    default:
      report(Event::goAwayError, aboutFrame(h),
             [] { base::logLine("[ERR] yamux: received unexpected go away"); });
      return base::fail(errUnexpectedGoAway());
  }
}

// ---- send side ----

std::optional<base::Status> Session::submitNow(const Header& h, std::span<const char> payload, Handed* handed) {
  if (shutdown_) return base::fail(errSessionShutdown());
  if (!queueHasRoom() || !overflow_.empty()) return std::nullopt;
  SendEntry e(encodeHeader(h), nullptr);
  if (handed != nullptr) {
    // The bytes are the frame's own until it has left.
    e.payload = payload;
    e.keep = std::move(handed->keep);
    e.handedBy = std::move(handed->stream);
  } else if (!payload.empty()) {
    e.owned.assign(payload.begin(), payload.end());
    e.payload = e.owned;
  }
  queue_.push_back(std::move(e));
  sendWake_.notify();
  return base::Status{};
}

asio::awaitable<base::Status> Session::submit(const Header& h, std::span<const char> payload,
                                              bool wait, Handed* handed) {
  auto self = shared_from_this();
  if (!wait) {
    if (auto now = submitNow(h, payload, handed)) co_return std::move(*now);
  }
  if (shutdown_) co_return base::fail(errSessionShutdown());

  const bool hasRoom = queueHasRoom() && overflow_.empty();
  std::shared_ptr<Submission> sub;
  if (wait || !hasRoom) {
    sub = std::make_shared<Submission>(
        ex_, std::chrono::steady_clock::now() + cfg_.connectionWriteTimeout);
    watchDeadline(sub.get());
  }
  SendEntry e(encodeHeader(h), sub);
  if (handed != nullptr) {
    // The bytes are the frame's own until it has left.
    e.payload = payload;
    e.keep = std::move(handed->keep);
    e.handedBy = std::move(handed->stream);
  } else if (wait) {
    // The caller waits for the write, so its bytes are borrowed until then;
    // they are copied only if it gives up earlier.
    e.payload = payload;
  } else if (!payload.empty()) {
    e.owned.assign(payload.begin(), payload.end());
    e.payload = e.owned;
  }

  struct Unwatch {
    Session* session;
    Submission* sub;
    ~Unwatch() {
      if (sub) session->unwatchDeadline(sub);
    }
  } unwatch{this, sub.get()};
  auto giveUp = [this, &sub](base::Error err) -> base::Status {
    std::erase_if(overflow_, [&](const SendEntry& o) { return o.submitter == sub; });
    return base::fail(std::move(err));
  };

  if (hasRoom) {
    queue_.push_back(std::move(e));
    sendWake_.notify();
    if (sub) sub->queued = true;
  } else {
    overflow_.push_back(std::move(e));
    while (!sub->queued) {
      co_await sub->wake.wait();
      if (sub->queued) break;
      if (shutdown_) co_return giveUp(errSessionShutdown());
      if (sub->expired) co_return giveUp(errConnectionWriteTimeout());
    }
  }
  if (!wait) co_return base::Status{};

  // Checked before every wait, the first included: a Wakeup keeps one
  // notice, so the one that moved the frame into the queue may also have
  // stood for the end of the session (a send task whose write failed
  // promotes the waiting frames, then ends the session).
  while (!sub->result) {
    if (shutdown_ || sub->expired) {
      // The frame stays queued (or in the batch being written) and still
      // leaves unless the session has ended; the caller's buffer is free.
      keepPayload(sub.get());
      co_return base::fail(shutdown_ ? errSessionShutdown() : errConnectionWriteTimeout());
    }
    co_await sub->wake.wait();
  }
  co_return *sub->result;
}

void Session::queueAcks() {
  bool queued = false;
  for (Incoming& in : acceptQueue_) {
    if (in.ack) continue;
    if (shutdown_ || !queueHasRoom() || !overflow_.empty()) break;
    Stream& s = *in.stream;
    // After the peer's FIN or RST no flag is due and nothing is sent; the
    // usual path finds that out when accept() takes the stream.
    if (s.state_ != StreamState::synReceived) continue;
    // Nothing has been read yet: the credit is 0 (bytes that came with the
    // SYN are still buffered).
    const std::uint16_t flags = s.sendFlags();
    auto sub = std::make_shared<Submission>(ex_, std::chrono::steady_clock::time_point::max());
    sub->queued = true;
    queue_.emplace_back(encodeHeader(makeHeader(FrameType::windowUpdate, flags, s.id(), 0)), sub);
    in.ack = std::move(sub);
    queued = true;
  }
  if (queued) sendWake_.notify();
}

asio::awaitable<base::Status> Session::awaitQueued(std::shared_ptr<Submission> sub) {
  auto self = shared_from_this();
  if (!sub->result) {
    sub->deadline = std::chrono::steady_clock::now() + cfg_.connectionWriteTimeout;
    watchDeadline(sub.get());
  }
  struct Unwatch {
    Session* session;
    Submission* sub;
    ~Unwatch() { session->unwatchDeadline(sub); }
  } unwatch{this, sub.get()};
  while (!sub->result) {
    if (shutdown_) co_return base::fail(errSessionShutdown());
    if (sub->expired) co_return base::fail(errConnectionWriteTimeout());
    co_await sub->wake.wait();
  }
  co_return *sub->result;
}

void Session::keepPayload(const Submission* sub) {
  auto own = [](SendEntry& e) {
    if (e.payload.empty() || !e.owned.empty()) return false;
    e.owned.assign(e.payload.begin(), e.payload.end());
    e.payload = e.owned;
    return true;
  };
  for (SendEntry& e : queue_) {
    if (e.submitter.get() == sub) own(e);
  }
  std::size_t piece = 0;
  for (SendEntry& e : batch_) {
    ++piece;  // the header
    if (e.payload.empty()) continue;
    if (e.submitter.get() == sub && own(e)) pieces_[piece] = e.payload;
    ++piece;
  }
}

void Session::watchDeadline(Submission* sub) {
  sub->watchPrev = watchLast_;
  sub->watchNext = nullptr;
  (watchLast_ != nullptr ? watchLast_->watchNext : watchFirst_) = sub;
  watchLast_ = sub;
  sub->watched = true;
  if (!deadlineArmed_) armDeadlineTimer();
}

void Session::unwatchDeadline(Submission* sub) {
  if (!sub->watched) return;
  (sub->watchPrev != nullptr ? sub->watchPrev->watchNext : watchFirst_) = sub->watchNext;
  (sub->watchNext != nullptr ? sub->watchNext->watchPrev : watchLast_) = sub->watchPrev;
  sub->watchPrev = nullptr;
  sub->watchNext = nullptr;
  sub->watched = false;
}

// The timer stays armed for a submitter that has left the list; when it goes
// off it only moves on to the next deadline, so it is re-armed about once per
// timeout period, not once per frame.
void Session::armDeadlineTimer() {
  deadlineArmed_ = watchFirst_ != nullptr;
  if (!deadlineArmed_) return;
  deadlineTimer_.expires_at(watchFirst_->deadline);
  deadlineTimer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->onDeadlineTimer();
  });
}

// Wakes every waiting submission whose deadline has passed, then waits for
// the next one.
void Session::onDeadlineTimer() {
  deadlineArmed_ = false;
  if (shutdown_) return;
  const auto now = std::chrono::steady_clock::now();
  while (watchFirst_ != nullptr && watchFirst_->deadline <= now) {
    Submission* s = watchFirst_;
    unwatchDeadline(s);
    s->expired = true;
    s->wake.notify();
  }
  armDeadlineTimer();
}

// At most sendQueueCapacity frames wait, besides the one the send task
// writes; frames of a batch being written count as waiting but for one.
bool Session::queueHasRoom() const {
  return queue_.size() + (sending_ > 0 ? sending_ - 1 : 0) < sendQueueCapacity;
}

void Session::promoteOverflow() {
  while (!overflow_.empty() && queueHasRoom()) {
    overflow_.front().submitter->queued = true;
    overflow_.front().submitter->wake.notify();
    queue_.push_back(std::move(overflow_.front()));
    overflow_.pop_front();
  }
}

asio::awaitable<void> Session::sendLoop() {
  for (;;) {
    while (queue_.empty() && !shutdown_) co_await sendWake_.wait();
    if (shutdown_) break;
    // Everything ready leaves in one batch (bounded), frames whole and in
    // order: the header and the payload of each frame are two pieces. In the
    // accepting role each becomes a message of its own; in the opening role
    // the transport may join them (the peer reads a byte stream), which spares
    // it a message per piece.
    batch_.clear();
    pieces_.clear();
    while (!queue_.empty() && batch_.size() < maxSendBatch) {
      batch_.push_back(std::move(queue_.front()));
      queue_.pop_front();
      sending_ = batch_.size();
      promoteOverflow();
    }
    // The pieces point into the entries, so they are taken once batch_ has
    // stopped growing. Neither vector is reserved up front: an idle session
    // holds only what its largest batch needed.
    for (const SendEntry& e : batch_) {
      pieces_.emplace_back(e.header);
      if (!e.payload.empty()) pieces_.push_back(e.payload);
    }

    std::size_t failedAt = 0;
    base::Status st;
    if (role_ == Role::opening) {
      st = co_await transport_->writeJoined(pieces_, failedAt);
    } else {
      st = co_await transport_->writeBatch(pieces_, failedAt);
    }
    // Frames wholly before the failed piece were written.
    std::size_t piece = 0;
    bool body = false;
    for (SendEntry& e : batch_) {
      const std::size_t n = e.payload.empty() ? 1 : 2;
      const bool written = st || piece + n <= failedAt;
      if (!st && !written && piece <= failedAt) body = failedAt > piece;
      piece += n;
      if (e.submitter) {
        e.submitter->result = written ? base::Status{} : st;
        e.submitter->wake.notify();
      }
      if (e.handedBy) {
        handedBytes_ -= e.payload.size();
        e.handedBy->handedDone(e.payload.size(), written ? nullptr : &st.error());
      }
    }
    batch_.clear();
    pieces_.clear();
    sending_ = 0;
    if (!shutdown_) promoteOverflow();
    if (!st && !shutdown_) {
      report(Event::writeFailed, aboutFailure(st.error().text()), [&] {
        base::logLine(std::string("[ERR] yamux: Failed to write ") +
                      (body ? "body: " : "header: ") + st.error().text());
      });
    }
    if (!st) {
      exitErr(st.error());
      break;
    }
  }
}

// ---- keep-alive ----

asio::awaitable<void> Session::keepAliveLoop() {
  while (!shutdown_) {
    keepAliveTimer_.expires_after(cfg_.keepAliveInterval);
    co_await keepAliveTimer_.async_wait(asTuple);
    if (shutdown_) break;

    const std::uint32_t id = pingId_++;
    auto waiter = std::make_shared<PingWaiter>(ex_);
    pings_[id] = waiter;
    base::Status st = co_await submit(makeHeader(FrameType::ping, flagSyn, 0, id), {}, true);
    if (shutdown_) break;
    if (st && !waiter->answered) {
      waiter->timer.expires_after(cfg_.connectionWriteTimeout);
      co_await waiter->timer.async_wait(asTuple);
      if (shutdown_) break;
      if (!waiter->answered) st = base::fail(errTimeout());
    }
    if (!st) {
      pings_.erase(id);
      report(Event::keepAliveFailed, aboutFailure(st.error().text()),
             [&] { base::logLine("[ERR] yamux: keepalive failed: " + st.error().text()); });
      exitErr(errKeepAliveTimeout());
      break;
    }
  }
}

asio::awaitable<base::Result<std::chrono::steady_clock::duration>> Session::ping(
    std::chrono::steady_clock::duration timeout) {
  auto self = shared_from_this();
  if (shutdown_) co_return base::fail(endCause());
  const auto start = std::chrono::steady_clock::now();
  const std::uint32_t id = pingId_++;
  auto waiter = std::make_shared<PingWaiter>(ex_);
  pings_[id] = waiter;
  waiter->timer.expires_at(start + timeout);
  // Submitted from a task of its own, so that a full send queue does not
  // hold the caller past its limit.
  asio::co_spawn(
      ex_,
      [self, waiter, id]() -> asio::awaitable<void> {
        base::Status st =
            co_await self->submit(makeHeader(FrameType::ping, flagSyn, 0, id), {}, false);
        if (!st && !waiter->answered) {
          waiter->failed = st.error();
          waiter->timer.cancel();
        }
      },
      asio::detached);
  while (!waiter->answered && !waiter->failed && !shutdown_ &&
         std::chrono::steady_clock::now() < start + timeout) {
    co_await waiter->timer.async_wait(asTuple);
  }
  if (auto it = pings_.find(id); it != pings_.end() && it->second == waiter) pings_.erase(it);
  if (waiter->answered) co_return waiter->answeredAt - start;
  if (shutdown_) co_return base::fail(endCause());
  if (waiter->failed) co_return base::fail(*waiter->failed);
  co_return base::fail(errTimeout());
}

}  // namespace quorvane::mux
