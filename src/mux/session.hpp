// A Yamux session (version 0) in the server role over a byte-stream transport.
// The peer opens streams; this end only accepts them. Three tasks run on the
// session's executor from creation to the end: the receive task (the only
// reader of the transport, through a 4096-byte buffer), the send task (the
// only writer: a frame's header and its payload leave as two transport
// writes, never merged) and the keep-alive task (a Ping every interval).
//
// Everything runs on one io_context; no locks. Objects shared by the tasks are
// owned through std::shared_ptr captured by them.
#pragma once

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
#include "base/error.hpp"
#include "mux/config.hpp"
#include "mux/frame.hpp"
#include "mux/stream.hpp"
#include "mux/wakeup.hpp"

namespace quorvane::mux {

class Session : public std::enable_shared_from_this<Session> {
  struct Passkey {};

 public:
  // Builds the session over `transport` and starts its tasks on `ex`.
  static std::shared_ptr<Session> server(asio::any_io_executor ex,
                                         std::shared_ptr<base::Conn> transport, Config cfg = {});

  // Waits for a stream opened by the peer, acknowledges it (Window Update with
  // ACK) and returns it. After the end of the session: the shutdown cause
  // ("session shutdown", "keepalive timeout", the transport's error, ...),
  // every time. One caller at a time.
  asio::awaitable<base::Result<std::shared_ptr<Stream>>> accept();

  // Ends the session: records "session shutdown" unless a cause is recorded,
  // closes the transport, force-closes every stream. Safe to call twice.
  void close();

  // True once the session has begun to close.
  bool isClosed() const { return shutdown_; }

  // Streams open or closing (in the stream table).
  std::size_t numStreams() const { return streams_.size(); }

  Session(Passkey, asio::any_io_executor ex, std::shared_ptr<base::Conn> transport, Config cfg);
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
    std::list<Submission*>::iterator watchPos;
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
  };
  // A keep-alive Ping in flight; its timer limits the wait for the reply.
  struct PingWaiter {
    explicit PingWaiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool answered = false;
  };

  void start();
  asio::awaitable<void> recvLoop();
  asio::awaitable<void> sendLoop();
  asio::awaitable<void> keepAliveLoop();

  // Reads exactly dest.size() bytes through the read buffer; returns how many
  // came before end-of-stream or fails with the transport's error.
  asio::awaitable<base::Result<std::size_t>> readFull(std::span<char> dest);
  asio::awaitable<base::Status> handleStreamFrame(const Header& h);
  // Reads a Data payload into the stream. A failure of the transport read
  // sets transportFailed.
  asio::awaitable<base::Status> readStreamData(Stream& s, std::uint32_t length,
                                               bool& transportFailed);
  asio::awaitable<void> discard(std::uint32_t length);
  asio::awaitable<void> handlePing(const Header& h);
  asio::awaitable<void> sendPingReply(std::uint32_t value);
  base::Status handleGoAway(const Header& h);
  // Takes in a stream opened by the peer; false when it was refused with RST.
  asio::awaitable<base::Result<bool>> incomingStream(std::uint32_t id);
  // Sends Go Away with the protocol-error code. With `flush`, waits (within
  // the write timeout) until it has been written, so that it leaves before
  // the session closes the transport.
  asio::awaitable<void> sendGoAwayProtoErr(bool flush);

  // Hands a frame to the send task, waiting at most the connection write
  // timeout. With `wait`, also waits for the write's result.
  asio::awaitable<base::Status> submit(const Header& h, std::span<const char> payload, bool wait);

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

  void exitErr(base::Error cause);
  // Removes s from the stream table (if the id still maps to it).
  void removeStream(const Stream& s);
  const Config& config() const { return cfg_; }
  const asio::any_io_executor& executor() const { return ex_; }

  asio::any_io_executor ex_;
  std::shared_ptr<base::Conn> transport_;
  Config cfg_;

  // Receive side.
  std::vector<char> rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;

  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> acceptQueue_;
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
  std::list<Submission*> watched_;
  asio::steady_timer deadlineTimer_;
  bool deadlineArmed_ = false;
  // Ping replies submitted from tasks of their own and not yet queued.
  std::size_t pendingPingReplies_ = 0;

  std::unordered_map<std::uint32_t, std::shared_ptr<PingWaiter>> pings_;
  std::uint32_t pingId_ = 0;
  asio::steady_timer keepAliveTimer_;

  bool peerGoAway_ = false;
  bool localGoAway_ = false;
  bool shutdown_ = false;
  std::optional<base::Error> cause_;
};

}  // namespace quorvane::mux
