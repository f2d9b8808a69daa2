// One Yamux stream, opened by either end: an ordered, flow-controlled byte
// stream inside a Session. Read and write may run in two tasks at once; close
// is a half-close that sends FIN. An idle stream holds no receive buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/conn.hpp"
#include "base/deadlines.hpp"
#include "base/error.hpp"
#include "mux/config.hpp"
#include "mux/frame.hpp"
#include "mux/recv_buffer.hpp"
#include "mux/wakeup.hpp"

namespace quorvane::mux {

class Session;

// The numbers are those printed by "unexpected FIN flag in state %d".
enum class StreamState : std::uint8_t {
  init = 0,         // opened by this end, nothing sent
  synSent = 1,      // opened by this end, not acknowledged
  synReceived = 2,  // opened by the peer, not yet acknowledged
  established = 3,
  localClose = 4,   // this end has sent FIN
  remoteClose = 5,  // the peer has sent FIN
  closed = 6,
  reset = 7,
};

class Stream : public base::Conn, public std::enable_shared_from_this<Stream> {
  struct Passkey {};

 public:
  // Up to buf.size() buffered bytes; Error::eof() after the peer's FIN (or the
  // end of the session) once the buffer is empty; "connection reset" after RST.
  asio::awaitable<base::Result<std::size_t>> read(std::span<char> buf) override;
  // All of data, in Data frames no larger than the send window. Fails with
  // "stream closed", "connection reset", "session shutdown",
  // "connection write timeout" or the transport's error.
  asio::awaitable<base::Result<std::size_t>> write(std::span<const char> data) override;
  // As write(), but returns once the frames are queued while the stream has
  // less than the session's per-stream share of handed-over bytes waiting to
  // leave and the session is under its cap; past the cap it waits for the
  // write as write() does. A failure of a queued frame is reported by the
  // next write or by close().
  asio::awaitable<base::Result<std::size_t>> writeOwned(base::OwnedBytes bytes) override;
  // Half-close: sends FIN once. Succeeds unless a handed-over write failed
  // after its write had returned.
  asio::awaitable<base::Status> close() override;
  // Abort: ends the stream both ways at once and tells the peer with RST.
  // Buffered bytes are dropped; reads and writes, pending or later, fail with
  // "connection reset". Nothing happens once the stream has been reset or
  // closed by both ends.
  asio::awaitable<void> reset();
  asio::awaitable<void> waitReadable() override;
  // Lends the oldest received bytes straight from the receive buffer;
  // endLoan() drops those written and returns their credit as read() does.
  // Nothing is lent after RST or while a read error waits to be reported.
  std::span<const char> lendBuffered() override;
  asio::awaitable<void> endLoan(std::size_t n) override;
  // At once when no credit becomes due by it (as read() owes it).
  bool endLoanNow(std::size_t n) override;
  // Buffered bytes whose taking makes no credit due, a failure, or the end;
  // nullopt for anything else (read() takes it from there).
  std::optional<base::Result<std::size_t>> readNow(std::span<char> buf) override;
  void whenGone(std::function<void()> f) override { onGone_ = std::move(f); }
  // Room while the stream's charge may grow (see Session::open).
  bool hasRoom() const override;
  asio::awaitable<void> waitRoom() override;
  bool writeClosed() const override {
    return state_ == StreamState::localClose || state_ == StreamState::closed ||
           state_ == StreamState::reset;
  }

  std::uint32_t id() const { return id_; }
  StreamState state() const { return state_; }
  // What the stream's buffered bytes are charged to (empty without a buffer
  // meter); whoever copies its bytes may charge what it holds here too.
  base::Charge& charge() { return charge_; }

  // For a stream this end opened: completes once the peer has acknowledged
  // it (ACK, or a FIN that shows it took the stream). Fails with
  // "connection reset" when the peer refused it (RST first), with the
  // session's cause when the session ended first, or "stream closed" when it
  // was given up after a local close. A stream opened by the peer is
  // established already.
  asio::awaitable<base::Status> waitEstablished();

  Stream(Passkey, std::weak_ptr<Session> session, const asio::any_io_executor& ex,
         std::uint32_t id);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() override;

 private:
  friend class Session;

  // What became of the SYN of a stream this end opened.
  enum class AckState : std::uint8_t {
    none,      // opened by the peer, or acknowledged
    awaiting,  // SYN sent, no answer yet
    refused,   // RST before any acknowledgement
    lost,      // the session ended or the stream was given up first
  };

  // Leaves AckState::awaiting for `to` (once) and frees the stream's place
  // among those waiting for acknowledgement.
  void settleAck(AckState to);
  // Flags for the next frame this end sends; the first one carries ACK.
  std::uint16_t sendFlags();
  // Sends the credit for bytes read when it is due (or a flag is due).
  asio::awaitable<base::Status> sendWindowUpdate();
  // Whether sendWindowUpdate() has anything to send now (callers skip its
  // task when not).
  bool windowUpdateDue() const;
  // Whether it would have once `n` more bytes are taken from the buffer,
  // as far as the credit goes (the buffer meter is not looked at): the
  // answer false is exact.
  bool creditDueAfterTaking(std::size_t n) const;
  // Applies ACK, FIN, RST of an incoming Data or Window Update frame.
  base::Status processFlags(std::uint16_t flags);
  // What the peer did wrong on this stream, through Session::report (or
  // log() when the session is gone).
  template <class Log>
  void report(Event e, std::uint16_t flags, Log&& log);
  void addSendWindow(std::uint32_t credit);
  // Appends payload bytes that arrived, of a frame of `frame` payload
  // bytes; the caller checked the window.
  void deliver(std::span<const char> bytes, std::size_t frame);
  // Payload read straight into the receive buffer: room for up to `want`
  // bytes (empty when the stream takes no more bytes: after RST), then
  // endDelivery() with the count that arrived (0 when the read failed).
  std::span<char> beginDelivery(std::size_t want, std::size_t frame);
  void endDelivery(std::size_t n);
  void forceClose();
  // A frame of a handed-over write has left (err null) or failed.
  void handedDone(std::size_t n, const base::Error* err);
  void notifyBoth();
  // Runs the whenGone callback, once.
  void gone();
  void stopCloseTimer();
  void startCloseTimer(Session& sess);
  asio::awaitable<void> closeTimeout();
  // Wakes both sides, leaves the session's table and sends RST: the common
  // end of a local reset and of a close that timed out.
  asio::awaitable<void> abandon();
  std::size_t buffered() const { return recv_.size(); }
  // Drops the buffered bytes (and their count in the meter).
  void dropBuffered();
  // True when credit was held back while the stream's charge could not
  // grow and the buffer is now empty: the peer may be waiting for that
  // credit.
  bool creditWithheld() const;
  // Sends the credit held back if the charge may grow, else waits for room,
  // bytes or the end; the caller checks its conditions again after it.
  asio::awaitable<void> returnWithheldCredit();

  // Why no more bytes can be written, once the state says so.
  std::optional<base::Error> writeEnded() const;

  // The write lock: taken at once when free (tryLockWrite), else waited for.
  bool tryLockWrite();
  asio::awaitable<void> lockWrite();
  void unlockWrite();

  std::weak_ptr<Session> session_;
  std::uint32_t id_;
  StreamState state_ = StreamState::synReceived;
  AckState ack_ = AckState::none;
  bool writeLocked_ = false;
  std::uint32_t recvWindow_ = maxStreamWindow;
  std::uint32_t sendWindow_ = maxStreamWindow;
  // Received, unread bytes; no storage while there are none.
  RecvBuffer recv_;
  std::function<void()> onGone_;
  Wakeup readWake_;
  Wakeup writeWake_;
  std::unique_ptr<Wakeup> unlockWake_;  // made on first contention for the write lock
  std::unique_ptr<Wakeup> ackWake_;     // made when waitEstablished() has to wait
  std::unique_ptr<Wakeup> roomWake_;    // made when waitRoom() has to wait
  // Closed by this end and waiting for the peer's FIN: its place in the
  // session's list, whose timer gives the stream up at the deadline.
  struct ClosingWatch : base::DeadlineList::Entry {
    explicit ClosingWatch(Stream& s);
    Stream& stream;
  };
  ClosingWatch closing_{*this};
  std::optional<base::Error> pendingReadErr_;
  // Bytes of handed-over writes still waiting to leave (also charged, with
  // a buffer meter), and the first failure among them.
  std::size_t handed_ = 0;
  std::optional<base::Error> handedErr_;
  base::Charge charge_;  // empty without a buffer meter
};

}  // namespace quorvane::mux
