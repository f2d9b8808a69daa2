#include "relay/public_conn.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "base/spawn.hpp"
#include "base/text.hpp"
#include "relay/replies.hpp"
#include "relay/reply_writer.hpp"

namespace quorvane::relay {

PublicConn::PublicConn(PublicContext ctx, std::shared_ptr<Tunnel> t, std::shared_ptr<net::SocketConn> side,
                       std::shared_ptr<mux::Stream> stream)
    : ctx_(std::move(ctx)),
      t_(std::move(t)),
      side_(std::move(side)),
      stream_(std::move(stream)),
      idle_(*this),
      done_(ctx_.ex) {
  up_.lastActive = down_.lastActive = std::chrono::steady_clock::now();
  up_.total = &t_->bytesIn;
  down_.total = &t_->bytesOut;
  // What the copies hold is charged as the stream's bytes are (to the tunnel
  // and the client's address). Reading the public socket waits while the
  // stream has no room (one of them holds its share of the relay's full
  // buffers); reading the stream never does (it is what empties them).
  up_.charge = down_.charge = &stream_->charge();
  up_.waitForRoom = true;
}

void PublicConn::abort() {
  if (aborted_) return;
  aborted_ = true;
  side_->reset();
  asio::co_spawn(ctx_.ex, stream_->reset(), asio::detached);
}

void PublicConn::watchIdle() {
  auto last = std::max(up_.lastActive, down_.lastActive);
  ctx_.idleDeadlines->place(idle_, last + ctx_.idleTimeout);
}

void PublicConn::idleCheck() {
  if (finished_) return;
  auto latest = std::max(up_.lastActive, down_.lastActive);
  if (std::chrono::steady_clock::now() - latest >= ctx_.idleTimeout) {
    abort();
  } else {
    watchIdle();
  }
}

asio::awaitable<void> PublicConn::copyDown() {
  auto established = co_await stream_->waitEstablished();
  if (!established) {
    // Refused, or the session ended first: nothing came back.
    refused_ = true;
    side_->stopReading();
    ++ctx_.metrics->connections["502"];
    co_await writeOwnReply(*side_, ownReply(502, fmt::format("tunnel {} could not take the connection",
                                                             base::quote(t_->name))));
  } else {
    ++ctx_.metrics->connections["served"];
    // (The result is taken before the switch: GCC 12 miscompiles a
    // co_await in a switch condition.)
    const httpwire::CopyEnd end = co_await httpwire::copyStream(*stream_, *side_, &down_);
    switch (end) {
      case httpwire::CopyEnd::sourceEnded: side_->shutdownSend(); break;
      case httpwire::CopyEnd::sourceFailed: abort(); break;
      case httpwire::CopyEnd::sinkFailed: abort(); break;
    }
  }
  done_.notify();
}

asio::awaitable<void> PublicConn::copyUp() {
  const httpwire::CopyEnd end = co_await httpwire::copyStream(*side_, *stream_, &up_);
  switch (end) {
    case httpwire::CopyEnd::sourceEnded: (void)co_await stream_->close(); break;
    case httpwire::CopyEnd::sourceFailed:
      if (!refused_) abort();
      break;
    case httpwire::CopyEnd::sinkFailed: side_->stopReading(); break;
  }
}

asio::awaitable<void> PublicConn::run(std::string bytes) {
  t_->bytesIn += bytes.size();
  // The head and anything behind it, exactly as they came. A failure shows
  // in the copy of the answer (the stream was refused or is gone).
  (void)co_await stream_->write(std::span<const char>(bytes.data(), bytes.size()));
  std::string().swap(bytes);  // an idle connection keeps no copy of its head
  watchIdle();
  base::spawnDetached(ctx_.ex, copyDown());
  co_await copyUp();
  co_await done_.wait();
  finished_ = true;
  ctx_.idleDeadlines->remove(idle_);
  if (!aborted_ && !refused_) {
    (void)co_await side_->close();
    // (Already closed when the public client ended its side first.)
    if (!stream_->writeClosed()) (void)co_await stream_->close();
  }
}

}  // namespace quorvane::relay
