// A Yamux session (version 0) over a byte-stream transport, in one of two
// roles. In the accepting role (server: the tunnel client) the peer opens the
// streams and this end accepts them. In the opening role (client: the relay)
// this end opens streams with odd ids and refuses those the peer opens. Three
// tasks run on the session's executor from creation to the end: the receive
// task (the only reader of the transport, through a 4096-byte buffer), the
// send task (the only writer: in the accepting role a frame's header and its
// payload leave as two transport writes, never merged; in the opening role
// the transport may join them) and the keep-alive task (a Ping every
// interval).
//
// Everything runs on one io_context; no locks. Objects shared by the tasks are
// owned through std::shared_ptr captured by them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/conn.hpp"
#include "base/deadlines.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "mux/config.hpp"
#include "mux/frame.hpp"
#include "mux/stream.hpp"
#include "mux/wakeup.hpp"

namespace quorvane::mux {

class Session : public std::enable_shared_from_this<Session> {
  struct Passkey {};

 public:
  enum class Role : std::uint8_t {
    accepting,  // Yamux server: opens even ids, accepts what the peer opens
    opening,    // Yamux client: opens odd ids, refuses what the peer opens
  };

  // Build the session over `transport` and start its tasks on `ex`: server()
  // in the accepting role, client() in the opening role.
  static std::shared_ptr<Session> server(asio::any_io_executor ex,
                                         std::shared_ptr<base::Conn> transport, Config cfg = {});
  static std::shared_ptr<Session> client(asio::any_io_executor ex,
                                         std::shared_ptr<base::Conn> transport, Config cfg = {});

  // Waits for a stream opened by the peer, acknowledges it (Window Update with
  // ACK) and returns it. After the end of the session: the shutdown cause
  // ("session shutdown", "keepalive timeout", the transport's error, ...),
  // every time. One caller at a time. In the opening role nothing is ever
  // accepted: it waits for the end of the session.
  asio::awaitable<base::Result<std::shared_ptr<Stream>>> accept();

  // Opens a stream: takes the next id of this end (1, 3, 5, ... in the
  // opening role, 2, 4, ... in the accepting one), queues its SYN (a Window
  // Update with SYN and no credit) and returns the stream in state synSent at
  // once; it may be written before the peer acknowledges it, and
  // Stream::waitEstablished() tells whether the peer took it. While
  // maxUnackedStreams opened streams wait for their acknowledgement, further
  // calls wait their turn, in order. Fails with the shutdown cause after the
  // end of the session, "session going away" after goAway(), "remote end is
  // not accepting connections" after the peer's Go Away, "streams exhausted"
  // once the ids run out, or "connection write timeout" when the SYN found
  // no room in the send queue in time.
  // With a buffer meter, the stream's buffered bytes are charged to
  // `charge` (accounts of that meter; read when the stream is made), or
  // without one to the meter alone.
  asio::awaitable<base::Result<std::shared_ptr<Stream>>> open(const base::Charge* charge = nullptr);

  // Sends a Ping with a fresh id and returns the round-trip time once the
  // reply arrives. Fails with "i/o deadline reached" (time-out) when none came
  // within `timeout` of the call, with the shutdown cause when the session
  // ends first, or with the error of the Ping's submission. The session goes
  // on either way.
  asio::awaitable<base::Result<std::chrono::steady_clock::duration>> ping(
      std::chrono::steady_clock::duration timeout);

  // Sends Go Away with the normal-termination code (once) and waits for it to
  // be written (within the write timeout). From then on open() fails and the
  // streams the peer opens are refused; open streams carry on.
  asio::awaitable<base::Status> goAway();

  // Completes when the session has ended, with its cause. Any number of
  // callers.
  asio::awaitable<base::Error> waitClosed();

  // Ends the session: records "session shutdown" unless a cause is recorded,
  // closes the transport, force-closes every stream. Safe to call twice.
  void close();

  // True once the session has begun to close.
  bool isClosed() const { return shutdown_; }

  Role role() const { return role_; }

  // Streams in the stream table: opened and not yet acknowledged, open, or
  // closed by one side only (a local close waits for the peer's FIN, at most
  // the stream close timeout). A stream leaves once both sides have closed
  // it, on RST or at the end of the session.
  std::size_t numStreams() const { return streams_.size(); }
  // Streams this end opened that wait for their acknowledgement.
  std::size_t numUnacked() const { return unacked_; }

  Session(Passkey, asio::any_io_executor ex, std::shared_ptr<base::Conn> transport, Config cfg,
          Role role);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

 private:
  friend class Stream;

  // A submitter that waits for its frame: woken when the frame is queued,
  // written or the session ends, or when its deadline passes (the session's
  // deadline timer then sets `expired`).
  struct Submission {
    Submission(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point due)
        : wake(ex), deadline(due) {}
    Wakeup wake;
    std::chrono::steady_clock::time_point deadline;
    bool queued = false;
    bool expired = false;
    bool watched = false;  // in the session's list of deadlines
    Submission* watchPrev = nullptr;  // its neighbours there
    Submission* watchNext = nullptr;
    std::optional<base::Status> result;
  };
  // A frame for the send task. The payload of a waiting submission is
  // borrowed from the caller, who waits until it has been written; if the
  // caller gives up first, the bytes are copied into `owned` and the entry
  // points there (keepPayload).
  struct SendEntry {
    SendEntry(HeaderBytes h, std::shared_ptr<Submission> sub) : header(h), submitter(std::move(sub)) {}
    SendEntry(SendEntry&&) = default;
    SendEntry& operator=(SendEntry&&) = default;
    SendEntry(const SendEntry&) = delete;
    SendEntry& operator=(const SendEntry&) = delete;
    HeaderBytes header;
    std::span<const char> payload;
    std::vector<char> owned;
    std::shared_ptr<Submission> submitter;  // null for a non-waiting submission
    // A frame of a handed-over write: the buffer that holds its payload, and
    // the stream told when the frame has left (or failed to).
    std::shared_ptr<const base::OwnedBytes> keep;
    std::shared_ptr<Stream> handedBy;
  };
  // What a handed-over write adds to its frame's submission.
  struct Handed {
    std::shared_ptr<const base::OwnedBytes> keep;
    std::shared_ptr<Stream> stream;
  };
  // A stream opened by the peer that accept() has not handed out yet, and
  // its acknowledgement once that has been queued ahead of time.
  struct Incoming {
    std::shared_ptr<Stream> stream;
    std::shared_ptr<Submission> ack;
  };
  // A Ping in flight; its timer limits the wait for the reply.
  struct PingWaiter {
    explicit PingWaiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool answered = false;
    std::chrono::steady_clock::time_point answeredAt;
    std::optional<base::Error> failed;  // the submission of a ping() failed
  };
  // An open() waiting for its turn.
  struct OpenWaiter {
    explicit OpenWaiter(const asio::any_io_executor& ex) : wake(ex) {}
    Wakeup wake;
  };

  static std::shared_ptr<Session> make(asio::any_io_executor ex,
                                       std::shared_ptr<base::Conn> transport, Config cfg,
                                       Role role);

  void start();
  asio::awaitable<void> recvLoop();
  asio::awaitable<void> sendLoop();
  asio::awaitable<void> keepAliveLoop();

  // Reads exactly dest.size() bytes through the read buffer; returns how many
  // came before end-of-stream or fails with the transport's error.
  asio::awaitable<base::Result<std::size_t>> readFull(std::span<char> dest);
  asio::awaitable<base::Status> handleStreamFrame(const Header& h);
  std::optional<base::Status> handleStreamFrameNow(const Header& h);
  // Reads a Data payload into the stream. A failure of the transport read
  // sets transportFailed.
  asio::awaitable<base::Status> readStreamData(Stream& s, std::uint32_t length,
                                               bool& transportFailed);
  asio::awaitable<void> discard(std::uint32_t length);
  asio::awaitable<void> handlePing(const Header& h);
  asio::awaitable<void> sendPingReply(std::uint32_t value);
  base::Status handleGoAway(const Header& h);
  // Takes in a stream opened by the peer (h: its SYN); false when it was
  // refused with RST.
  asio::awaitable<base::Result<bool>> incomingStream(const Header& h);
  void reportWindowExceeded(std::uint32_t id, std::uint32_t remain, std::uint32_t length) const;
  // Why open() cannot open a stream now, if it cannot.
  std::optional<base::Error> openRefusal() const;
  // A stream this end opened got its answer (or never will): frees its place
  // among the streams waiting for acknowledgement.
  void ackSettled();
  // Wakes the first open() waiting for its turn, or all of them.
  void wakeOpenWaiters(bool all);
  // The cause of the end, once the session has ended.
  base::Error endCause() const;
  // Sends Go Away with the protocol-error code. With `flush`, waits (within
  // the write timeout) until it has been written, so that it leaves before
  // the session closes the transport.
  asio::awaitable<void> sendGoAwayProtoErr(bool flush);

  // Hands a frame to the send task, waiting at most the connection write
  // timeout. With `wait`, also waits for the write's result.
  // With `handed`, the frame is one of a handed-over write: the entry takes
  // over the buffer and the stream from it (a pointer: g++ 12 loses class
  // arguments of a coroutine passed by value).
  asio::awaitable<base::Status> submit(const Header& h, std::span<const char> payload, bool wait,
                                       Handed* handed = nullptr);
  // submit() without `wait`, at once: nullopt, with nothing done, when the
  // send queue has no room (submit() then waits for it).
  std::optional<base::Status> submitNow(const Header& h, std::span<const char> payload, Handed* handed = nullptr);

  // Queues, in order and while the send queue has room, the acknowledgement
  // of every stream in the accept queue that has none queued yet, so that
  // the ACKs of streams that arrived together leave in one write. Each is
  // still a waiting submission: accept() hands its stream out only once its
  // ACK has been written, and its time limit starts then (awaitQueued).
  void queueAcks();
  // Waits for the result of a frame queued by queueAcks, within the
  // connection write timeout from now.
  asio::awaitable<base::Status> awaitQueued(std::shared_ptr<Submission> sub);

  // Copies the borrowed payload of sub's entry, queued or being written, into
  // the entry, so that the submitter can return while the frame still leaves.
  void keepPayload(const Submission* sub);
  // Deadlines of waiting submissions: one timer for all of them, armed for
  // the earliest (submissions are made in deadline order). A submitter leaves
  // the list when it stops waiting, so the list holds only those that wait.
  void watchDeadline(Submission* sub);
  void unwatchDeadline(Submission* sub);
  void armDeadlineTimer();
  void onDeadlineTimer();

  bool queueHasRoom() const;
  // Moves waiting submissions from overflow_ into the queue while it has room.
  void promoteOverflow();

  // Tells the owner (Config::onEvent) what the peer or the network did; or,
  // without one, runs log(), which writes the session's own lines for it.
  template <class Log>
  void report(Event e, const EventInfo& info, Log&& log) const {
    if (cfg_.onEvent) {
      cfg_.onEvent(e, info);
    } else {
      log();
    }
  }
  // Whether a stream with this id has been open (frames for it may still be
  // on their way after it ended here).
  bool wasOpen(std::uint32_t id) const;

  void exitErr(base::Error cause);
  // Removes s from the stream table (if the id still maps to it).
  void removeStream(const Stream& s);
  const Config& config() const { return cfg_; }
  const asio::any_io_executor& executor() const { return ex_; }

  asio::any_io_executor ex_;
  std::shared_ptr<base::Conn> transport_;
  Config cfg_;
  Role role_;

  // Receive side.
  std::unique_ptr<char[]> rbuf_;  // readBufferSize bytes; none while waiting between frames
  void holdReadBuffer();
  void releaseReadBuffer();
  // What the transport has at hand, without waiting (readNow), after an
  // outcome held back by refillNow.
  std::optional<base::Result<std::size_t>> takeNow(std::span<char> room);
  // A drained read buffer refilled from what the transport has at hand,
  // without waiting: true when bytes came. Any other outcome (the end, a
  // failure, an empty read) is held for the next read to report.
  bool refillNow();
  std::optional<base::Result<std::size_t>> heldRead_;
  std::size_t rpos_ = 0, rend_ = 0;

  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<Incoming> acceptQueue_;
  Wakeup acceptWake_;

  // Send side: queue_ holds at most sendQueueCapacity entries; submitters that
  // found it full wait in overflow_, in order.
  std::deque<SendEntry> queue_;
  std::deque<SendEntry> overflow_;
  std::size_t sending_ = 0;  // frames in the batch being written
  // The batch being written and its pieces (a header, then the payload if
  // any, per frame). A piece may be repointed to an entry's own copy while
  // the transport is suspended in the write.
  std::vector<SendEntry> batch_;
  std::vector<std::span<const char>> pieces_;
  Wakeup sendWake_;
  // Waiting submitters in the order of their deadlines, linked through
  // their own fields (no allocation per submission).
  Submission* watchFirst_ = nullptr;
  Submission* watchLast_ = nullptr;
  asio::steady_timer deadlineTimer_;
  bool deadlineArmed_ = false;
  // Streams closed by this end that wait for the peer's FIN (all for the
  // same time, so in the order they closed in), on one timer.
  base::DeadlineList closing_;
  // Payload bytes of handed-over writes in the send queue or being written.
  std::size_t handedBytes_ = 0;
  // Ping replies submitted from tasks of their own and not yet queued.
  std::size_t pendingPingReplies_ = 0;

  std::unordered_map<std::uint32_t, std::shared_ptr<PingWaiter>> pings_;
  std::uint32_t pingId_ = 0;
  asio::steady_timer keepAliveTimer_;

  // Opening side: the next id (past the last one once they run out), the
  // streams waiting for acknowledgement and the open() calls waiting their
  // turn, first in front.
  std::uint64_t nextId_;
  // The highest id of a stream the peer opened and this end took.
  std::uint32_t peerIdTaken_ = 0;
  std::size_t unacked_ = 0;
  std::list<OpenWaiter*> openWaiters_;
  // Parked at the far future; cancelled when the session ends.
  asio::steady_timer closedTimer_;

  bool peerGoAway_ = false;
  bool localGoAway_ = false;
  bool shutdown_ = false;
  std::optional<base::Error> cause_;
};

}  // namespace quorvane::mux
