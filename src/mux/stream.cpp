/*
 * Moves bytes between the frames of a Session and the tasks that read and write one stream.
 * Arriving payload lowers recvWindow_, lands in recv_ and wakes the reader; taking it out builds
 * up credit, which goes back in a window update once it reaches half of maxStreamWindow and the
 * buffer meter allows growth. Writers take the write lock, spend sendWindow_ frame by frame, and
 * sleep on writeWake_ when it runs out. state_ ties both directions together: FIN, RST, local
 * closes and timeouts change it first and then wake the sleepers, which test their conditions
 * again. Coroutines hold a shared pointer to the stream across their suspensions.
 */
#include "mux/stream.hpp"

#include <algorithm>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "mux/errors.hpp"
#include "mux/session.hpp"

namespace quorvane::mux {
namespace {
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Parked on the buffer meter, woken through a Wakeup of the stream.
struct RoomWatch : base::RoomWaiter {
  explicit RoomWatch(Wakeup& w)
      : RoomWaiter([](base::RoomWaiter& self) { static_cast<RoomWatch&>(self).wake.notify(); }),
        wake(w) {}
  // Held by reference, so the Wakeup has to outlive the watch; both users pass one that belongs to
  // the stream they keep alive.
  Wakeup& wake;
};
}  // namespace

Stream::Stream(Passkey, std::weak_ptr<Session> session, const asio::any_io_executor& ex,
               std::uint32_t id)
    : session_(std::move(session)), id_(id), readWake_(ex), writeWake_(ex) {}

Stream::~Stream() {
  // Handed-over frames are settled by the session when they leave or when
  // it ends with them queued, so handed_ is 0 here but for a stream whose
  // session was torn down without a close.
  if (charge_) charge_.sub(buffered() + handed_);
}

void Stream::dropBuffered() {
  // Must come before clear(): afterwards buffered() is 0 and the dropped bytes would stay charged.
  if (charge_) charge_.sub(buffered());
  recv_.clear();
}

// With an empty buffer, whatever the window lacks is credit not yet sent. If the maximum were 100
// and recvWindow_ 40, 60 would be owed, which is past the half and so should have gone out
// already.
bool Stream::creditWithheld() const {
  return charge_ && buffered() == 0 && maxStreamWindow - recvWindow_ >= maxStreamWindow / 2;
}

// Sleeps on readWake_ rather than on a wakeup of its own, so arriving bytes, a FIN or a RST end
// the wait as well as freed room does. That is why callers loop instead of assuming that credit
// was sent.
asio::awaitable<void> Stream::returnWithheldCredit() {
  auto self = shared_from_this();
  {
    RoomWatch watch(readWake_);
    if (charge_.park(watch)) {
      co_await readWake_.wait();
      co_return;
    }
  }
  base::Status st = co_await sendWindowUpdate();
  // A session shutdown is not stored: the next read then goes by the buffer and the state, and can
  // still hand out what is left.
  if (!st && !isSessionShutdown(st.error())) pendingReadErr_ = st.error();
}

// Changes the state as it answers, so call it once per frame and put the result in that frame. A
// stream in init gets SYN from the first call and 0 from the second; a flag fetched and not sent
// is lost.
std::uint16_t Stream::sendFlags() {
  switch (state_) {
    case StreamState::init:
      state_ = StreamState::synSent;
      return flagSyn;
    case StreamState::synReceived:
      state_ = StreamState::established;
      return flagAck;
    default:
      return 0;
  }
}

bool Stream::windowUpdateDue() const {
  if (state_ == StreamState::init || state_ == StreamState::synReceived) return true;  // a flag is due
  // Window, buffered bytes and unsent credit add up to the maximum, and arriving bytes merely move
  // from the first to the second. With a maximum of 100, 20 buffered and a window of 30, the
  // credit is 50, which is just enough to be due.
  const std::uint32_t credit = maxStreamWindow - static_cast<std::uint32_t>(buffered()) - recvWindow_;
  return credit >= maxStreamWindow / 2 && (!charge_ || charge_.mayGrow());
}

// n must not exceed buffered(), or the unsigned subtraction wraps.
bool Stream::creditDueAfterTaking(std::size_t n) const {
  if (state_ == StreamState::init || state_ == StreamState::synReceived) return true;
  const std::uint32_t credit = maxStreamWindow - static_cast<std::uint32_t>(buffered() - n) - recvWindow_;
  return credit >= maxStreamWindow / 2;
}

asio::awaitable<base::Status> Stream::sendWindowUpdate() {
  auto self = shared_from_this();
  // The bytes read since the last credit was sent: the window plus what is
  // still buffered falls short of the maximum by exactly that much.
  const std::uint32_t credit =
      maxStreamWindow - static_cast<std::uint32_t>(buffered()) - recvWindow_;
  // Fetched before the tests below because a due SYN or ACK sends the frame whatever the credit
  // is, even 0, and whatever the meter says.
  const std::uint16_t flags = sendFlags();
  if (credit < maxStreamWindow / 2 && flags == 0) co_return base::Status{};
  // recvWindow_ is left as it was, so the same credit is computed again at the next attempt.
  if (flags == 0 && charge_ && !charge_.mayGrow()) co_return base::Status{};  // held back
  // Raised before the frame is submitted: a second caller that runs during the suspension finds no
  // credit left and can't grant the same bytes twice.
  recvWindow_ += credit;
  auto sess = session_.lock();
  if (!sess) co_return base::fail(errSessionShutdown());
  co_return co_await sess->submit(makeHeader(FrameType::windowUpdate, flags, id_, credit), {},
                                  true);
}

// The first outcome wins. A RST after an ACK therefore doesn't turn into a refusal, and the
// session hears of each settled SYN once.
void Stream::settleAck(AckState to) {
  if (ack_ != AckState::awaiting) return;
  ack_ = to;
  if (ackWake_) ackWake_->notify();
  if (auto sess = session_.lock()) sess->ackSettled();
}

asio::awaitable<base::Status> Stream::waitEstablished() {
  auto self = shared_from_this();
  while (ack_ == AckState::awaiting) {
    if (!ackWake_) ackWake_ = std::make_unique<Wakeup>(readWake_.executor());
    co_await ackWake_->wait();
  }
  // Another caller may wait too: pass the notice on.
  if (ackWake_) ackWake_->notify();
  switch (ack_) {
    case AckState::refused:
      co_return base::fail(errConnectionReset());
    case AckState::lost: {
      // lost has several sources: forceClose(), a local reset() and a close that timed out.
      // Whether the session is closed decides which error the caller gets.
      auto sess = session_.lock();
      if (!sess) co_return base::fail(errSessionShutdown());
      co_return base::fail(sess->isClosed() ? sess->endCause() : errStreamClosed());
    }
    default:
      co_return base::Status{};
  }
}

template <class Log>
void Stream::report(Event e, std::uint16_t flags, Log&& log) {
  EventInfo info;
  info.frame.flags = flags;
  info.frame.streamId = id_;
  info.value = static_cast<std::uint32_t>(state_);
  if (auto sess = session_.lock()) {
    sess->report(e, info, log);
  } else {
    log();
  }
}

// Flags are applied in the order ACK, FIN, RST. A frame with ACK and FIN thus takes a synSent
// stream through established to remoteClose, and waitEstablished() succeeds.
base::Status Stream::processFlags(std::uint16_t flags) {
  bool leave = false;
  if (flags & flagAck) {
    if (ack_ == AckState::awaiting) {
      // A stream closed here before its ACK came stays in localClose; just the wait for the ACK is
      // settled.
      if (state_ == StreamState::synSent) state_ = StreamState::established;
      settleAck(AckState::none);
    } else {
      // Only streams this end opened expect an ACK, once.
      report(Event::unexpectedAck, flags, [] {
        base::logLine("[ERR] yamux: established stream without inflight SYN (no tracking entry)");
        base::logLine(
            "[ERR] yamux: established stream without inflight SYN (didn't have semaphore)");
      });
    }
  }
  if (flags & flagFin) {
    // A FIN shows that the peer took the stream, even without an ACK (it
    // sends none when its side was closed before it accepted the stream).
    settleAck(AckState::none);
    switch (state_) {
      case StreamState::synSent:
      case StreamState::synReceived:
      case StreamState::established:
        state_ = StreamState::remoteClose;
        notifyBoth();
        break;
      case StreamState::localClose:
        state_ = StreamState::closed;
        leave = true;
        notifyBoth();
        break;
      default:
        report(Event::unexpectedFin, flags, [&] {
          base::logf("[ERR] yamux: unexpected FIN flag in state {}", static_cast<int>(state_));
        });
        // A second FIN ends up here, as the first one moved the state to remoteClose or closed.
        // The error returns before a RST in the same frame is looked at.
        return base::fail(errUnexpectedFlag());
    }
  }
  if (flags & flagRst) {
    settleAck(AckState::refused);
    state_ = StreamState::reset;
    leave = true;
    // Buffered bytes are given up.
    dropBuffered();
    notifyBoth();
    gone();
  }
  // Left until the state is final and the sleepers are notified. With FIN this means both ends
  // have closed; after a lone FIN from the peer the stream stays in the session, since this end
  // may still write.
  if (leave) {
    stopCloseTimer();
    if (auto sess = session_.lock()) sess->removeStream(*this);
  }
  return {};
}

void Stream::addSendWindow(std::uint32_t credit) {
  sendWindow_ += credit;  // 32-bit, wrapping; no upper bound
  writeWake_.notify();
}

void Stream::deliver(std::span<const char> bytes, std::size_t frame) {
  // Counted even after a reset, because the peer spent its window on these bytes whether or not
  // they are kept.
  recvWindow_ -= static_cast<std::uint32_t>(bytes.size());
  if (state_ == StreamState::reset) return;
  recv_.append(bytes, maxStreamWindow, frame);
  if (charge_) charge_.add(bytes.size());
  readWake_.notify();
}

std::span<char> Stream::beginDelivery(std::size_t want, std::size_t frame) {
  if (state_ == StreamState::reset) return {};
  return recv_.beginWrite(want, maxStreamWindow, frame);
}

void Stream::endDelivery(std::size_t n) {
  // The window shrinks by what arrived, not by the room beginDelivery() offered, so a failed read
  // (n of 0) costs nothing.
  recvWindow_ -= static_cast<std::uint32_t>(n);
  // A reset while the read was pending dropped the buffer's bytes, these too.
  const bool kept = state_ != StreamState::reset;
  // Called with 0 as well, to finish the write that beginWrite() opened.
  recv_.endWrite(kept ? n : 0);
  if (!kept || n == 0) return;
  if (charge_) charge_.add(n);
  readWake_.notify();
}

// Ends as closed, not reset, and leaves recv_ alone: a reader still gets the buffered bytes and
// then eof.
void Stream::forceClose() {
  settleAck(AckState::lost);
  state_ = StreamState::closed;
  stopCloseTimer();
  notifyBoth();
  gone();
}

void Stream::gone() {
  if (!onGone_) return;
  // Taken out of the member before the call, so a callback that leads back here can't run twice.
  auto f = std::move(onGone_);
  onGone_ = nullptr;
  f();
}

void Stream::notifyBoth() {
  readWake_.notify();
  writeWake_.notify();
  // waitRoom() also has to wake when the write side ends, since no room may ever come.
  if (roomWake_) roomWake_->notify();
}

asio::awaitable<base::Result<std::size_t>> Stream::read(std::span<char> buf) {
  auto self = shared_from_this();
  for (;;) {
    // A failure, the end, or bytes whose taking makes no credit due.
    if (auto now = readNow(buf)) co_return std::move(*now);
    // Bytes left over by readNow() are those whose taking makes credit due, which may need a
    // suspension to send. An empty buf returns 0 here or there while bytes are buffered, but waits
    // when there are none.
    if (buffered() > 0) {
      const std::size_t n = std::min(buf.size(), buffered());
      // Drained, the buffer lets go of its storage: an idle stream holds none.
      recv_.take(buf.first(n));
      if (charge_) charge_.sub(n);
      if (windowUpdateDue()) {
        base::Status st = co_await sendWindowUpdate();
        // The bytes are already the caller's; a failed credit is reported by
        // the next read instead of dropping them.
        if (!st && !isSessionShutdown(st.error())) pendingReadErr_ = st.error();
      }
      co_return n;
    }
    // Without this step both ends could wait forever: the peer for window, this reader for bytes
    // that can't be sent without it.
    if (creditWithheld()) {
      co_await returnWithheldCredit();
      continue;
    }
    co_await readWake_.wait();
  }
}

std::span<const char> Stream::lendBuffered() {
  if (pendingReadErr_ || state_ == StreamState::reset) return {};
  return recv_.lend();
}

bool Stream::endLoanNow(std::size_t n) {
  const std::size_t dropped = recv_.loanDrop(n);
  // On false neither the loan nor the meter has been settled, so the caller can pass the same n to
  // endLoan().
  if (creditDueAfterTaking(dropped)) return false;
  recv_.endLoan(n);
  if (charge_) charge_.sub(dropped);
  return true;
}

// The order matters: a stored error is reported once and comes first, a reset hides everything
// after it, and buffered bytes go out before eof.
std::optional<base::Result<std::size_t>> Stream::readNow(std::span<char> buf) {
  if (pendingReadErr_) {
    base::Error e = std::move(*pendingReadErr_);
    pendingReadErr_.reset();
    return base::fail(std::move(e));
  }
  if (state_ == StreamState::reset) return base::fail(errConnectionReset());
  if (buffered() > 0) {
    const std::size_t n = std::min(buf.size(), buffered());
    // With a maximum of 100, a window of 40 and 30 buffered, taking 10 leaves a credit of 40 and
    // is done here; taking 20 makes it 50, so nothing is taken and read() does the work.
    if (creditDueAfterTaking(n)) return std::nullopt;
    recv_.take(buf.first(n));
    if (charge_) charge_.sub(n);
    return n;
  }
  if (state_ == StreamState::remoteClose || state_ == StreamState::closed) return base::fail(base::Error::eof());
  return std::nullopt;
}

asio::awaitable<void> Stream::endLoan(std::size_t n) {
  auto self = shared_from_this();
  const std::size_t before = buffered();
  recv_.endLoan(n);
  // Measured from the buffer instead of trusting n, so the meter is lowered by exactly what left.
  const std::size_t dropped = before - buffered();
  if (dropped == 0) co_return;
  if (charge_) charge_.sub(dropped);
  if (!windowUpdateDue()) co_return;
  base::Status st = co_await sendWindowUpdate();
  if (!st && !isSessionShutdown(st.error())) pendingReadErr_ = st.error();
}

asio::awaitable<void> Stream::waitReadable() {
  auto self = shared_from_this();
  while (buffered() == 0 && !pendingReadErr_ && state_ != StreamState::remoteClose &&
         state_ != StreamState::closed && state_ != StreamState::reset) {
    if (creditWithheld()) {
      co_await returnWithheldCredit();
      continue;
    }
    co_await readWake_.wait();
  }
}

bool Stream::hasRoom() const { return !charge_ || charge_.mayGrow() || writeClosed(); }

asio::awaitable<void> Stream::waitRoom() {
  auto self = shared_from_this();
  while (charge_ && !writeClosed()) {
    if (!roomWake_) roomWake_ = std::make_unique<Wakeup>(readWake_.executor());
    RoomWatch watch(*roomWake_);
    if (!charge_.park(watch)) co_return;
    co_await roomWake_->wait();
  }
}

bool Stream::tryLockWrite() {
  if (writeLocked_) return false;
  writeLocked_ = true;
  return true;
}

asio::awaitable<void> Stream::lockWrite() {
  // A loop, because another task may take the free lock between the notice and this one's
  // resumption.
  while (writeLocked_) {
    if (!unlockWake_) unlockWake_ = std::make_unique<Wakeup>(readWake_.executor());
    co_await unlockWake_->wait();
  }
  writeLocked_ = true;
}

void Stream::unlockWrite() {
  writeLocked_ = false;
  if (unlockWake_) unlockWake_->notify();
}

// remoteClose is absent on purpose of the half-close: after the peer's FIN this end may go on
// writing.
std::optional<base::Error> Stream::writeEnded() const {
  if (state_ == StreamState::localClose || state_ == StreamState::closed) return errStreamClosed();
  if (state_ == StreamState::reset) return errConnectionReset();
  return std::nullopt;
}

asio::awaitable<base::Result<std::size_t>> Stream::write(std::span<const char> data) {
  auto self = shared_from_this();
  if (!tryLockWrite()) co_await lockWrite();
  std::size_t sent = 0;
  base::Result<std::size_t> result;
  for (;;) {
    // Tested ahead of the length, so even an empty write reports an earlier handed-over failure.
    // The length in turn comes before the state: an empty write on a closed stream returns 0.
    if (handedErr_) {
      result = base::fail(*handedErr_);
      break;
    }
    if (sent == data.size()) {
      result = sent;
      break;
    }
    if (auto ended = writeEnded()) {
      result = base::fail(std::move(*ended));
      break;
    }
    if (sendWindow_ == 0) {
      co_await writeWake_.wait();
      continue;
    }
    auto sess = session_.lock();
    if (!sess) {
      result = base::fail(errSessionShutdown());
      break;
    }
    // With a window of 100 and 250 bytes to send, the first frame carries 100; the loop then
    // sleeps until credit comes, and 60 of it makes the next frame 60.
    const std::size_t n = std::min<std::size_t>(sendWindow_, data.size() - sent);
    const Header h =
        makeHeader(FrameType::data, sendFlags(), id_, static_cast<std::uint32_t>(n));
    base::Status st = co_await sess->submit(h, data.subspan(sent, n), true);
    if (!st) {
      result = base::fail(st.error());
      break;
    }
    // Safe to subtract after the suspension: the write lock keeps other writers from spending the
    // window, and addSendWindow() can only have added to it.
    sendWindow_ -= static_cast<std::uint32_t>(n);
    sent += n;
  }
  unlockWrite();
  co_return result;
}

asio::awaitable<base::Result<std::size_t>> Stream::writeOwned(base::OwnedBytes bytes) {
  auto self = shared_from_this();
  if (!tryLockWrite()) co_await lockWrite();
  // Shared with the queued frames, which may outlive this call and still need the bytes.
  auto keep = std::make_shared<const base::OwnedBytes>(std::move(bytes));
  const std::span<const char> data = keep->span();
  std::size_t sent = 0;
  base::Result<std::size_t> result;
  for (;;) {
    if (handedErr_) {
      result = base::fail(*handedErr_);
      break;
    }
    if (sent == data.size()) {
      result = sent;
      break;
    }
    if (auto ended = writeEnded()) {
      result = base::fail(std::move(*ended));
      break;
    }
    auto sess = session_.lock();
    if (!sess) {
      result = base::fail(errSessionShutdown());
      break;
    }
    // The stream's share is tested before the frame is added, so one frame may carry handed_ past
    // it; the session's cap below counts the frame in. handedDone() wakes this wait when a frame
    // leaves.
    if (sendWindow_ == 0 || handed_ >= sess->config().handedPerStream) {
      co_await writeWake_.wait();
      continue;
    }
    const std::size_t n = std::min<std::size_t>(sendWindow_, data.size() - sent);
    const Header h =
        makeHeader(FrameType::data, sendFlags(), id_, static_cast<std::uint32_t>(n));
    base::Status st;
    if (sess->handedBytes_ + n <= sess->config().handedPerSession) {
      // Held until the frame has left: counted in the buffer meter too.
      handed_ += n;
      if (charge_) charge_.add(n);
      // The counts go up before submitting, so a handedDone() that runs while submit() is
      // suspended has something to subtract from.
      sess->handedBytes_ += n;
      Session::Handed handed{keep, self};
      if (auto now = sess->submitNow(h, data.subspan(sent, n), &handed)) {
        st = std::move(*now);
      } else {
        st = co_await sess->submit(h, data.subspan(sent, n), false, &handed);
      }
      if (!st) {
        // Never queued.
        handed_ -= n;
        if (charge_) charge_.sub(n);
        sess->handedBytes_ -= n;
      }
    } else {
      st = co_await sess->submit(h, data.subspan(sent, n), true);
    }
    if (!st) {
      result = base::fail(st.error());
      break;
    }
    sendWindow_ -= static_cast<std::uint32_t>(n);
    sent += n;
  }
  unlockWrite();
  co_return result;
}

void Stream::handedDone(std::size_t n, const base::Error* err) {
  handed_ -= n;
  if (charge_) charge_.sub(n);
  // Later failures don't replace the first one, and it is never cleared: each later write and
  // close() reports it.
  if (err != nullptr && !handedErr_) handedErr_ = *err;
  writeWake_.notify();
}

asio::awaitable<base::Status> Stream::close() {
  auto self = shared_from_this();
  bool leave = false;
  switch (state_) {
    case StreamState::synSent:
    case StreamState::synReceived:
    case StreamState::established:
      // Set before the first suspension, so a writer in its loop starts no new frame once the FIN
      // is on its way.
      state_ = StreamState::localClose;
      break;
    case StreamState::remoteClose:
      state_ = StreamState::closed;
      leave = true;
      break;
    default:
      if (handedErr_) co_return base::fail(*handedErr_);
      co_return base::Status{};
  }
  auto sess = session_.lock();
  stopCloseTimer();
  // When the peer closed first there is no FIN left to wait for, and so no deadline.
  if (state_ == StreamState::localClose && sess) startCloseTimer(*sess);
  if (sess) {
    // The state has changed already, so no ACK rides on the FIN.
    const Header fin = makeHeader(FrameType::windowUpdate, sendFlags() | flagFin, id_, 0);
    (void)co_await sess->submit(fin, {}, true);
  }
  notifyBoth();
  // If the peer's FIN comes after this end's, processFlags() removes the stream instead.
  if (leave && sess) sess->removeStream(*this);
  // The FIN left behind every handed-over frame, so their outcome is known.
  if (handedErr_) co_return base::fail(*handedErr_);
  co_return base::Status{};
}

asio::awaitable<void> Stream::reset() {
  auto self = shared_from_this();
  if (state_ == StreamState::reset || state_ == StreamState::closed) co_return;
  settleAck(AckState::lost);
  state_ = StreamState::reset;
  dropBuffered();
  stopCloseTimer();
  co_await abandon();
}

// Expects a final state_ and a caller that keeps the stream alive, as it takes no shared pointer
// itself.
asio::awaitable<void> Stream::abandon() {
  // Has to precede the lock below: a writer asleep on an empty send window holds that lock and
  // gives it up only once woken.
  notifyBoth();
  auto sess = session_.lock();
  if (!sess) co_return;
  sess->removeStream(*this);
  // After a write that is under way (it fails at its next frame), so the RST
  // never lands inside the writer's sequence of frames.
  if (!tryLockWrite()) co_await lockWrite();
  (void)co_await sess->submit(makeHeader(FrameType::windowUpdate, flagRst, id_, 0), {}, false);
  unlockWrite();
}

// No timer of its own: nearly every stream's wait ends with the peer's FIN,
// and a task is started only for one whose deadline passes.
Stream::ClosingWatch::ClosingWatch(Stream& s)
    : Entry([](Entry& e) {
        Stream& st = static_cast<ClosingWatch&>(e).stream;
        // The task owns a shared pointer, since abandon() takes the stream out of the session
        // while still running.
        asio::co_spawn(
            st.readWake_.executor(),
            [self = st.shared_from_this()]() -> asio::awaitable<void> { co_await self->closeTimeout(); },
            asio::detached);
      }),
      stream(s) {}

void Stream::stopCloseTimer() { closing_.leave(); }

void Stream::startCloseTimer(Session& sess) {
  if (sess.shutdown_) return;
  sess.closing_.place(closing_, std::chrono::steady_clock::now() + sess.config().streamCloseTimeout);
}

asio::awaitable<void> Stream::closeTimeout() {
  // The peer never sent its FIN: give the stream up and reset it.
  settleAck(AckState::lost);
  // Unlike reset(), this keeps the buffered bytes: they can still be read, followed by eof.
  state_ = StreamState::closed;
  co_await abandon();
}

}  // namespace quorvane::mux
