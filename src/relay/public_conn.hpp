// Public connections: the head's bytes and then whatever the public client
// sends go raw into a new stream of the tunnel's session, and whatever comes
// back goes raw to the public client. Ends and resets pass through both
// ways; credit for a stream is returned as its bytes are written to the
// public socket (the stream's read), so a slow public client slows only its
// own stream.
//
// The public side is any net::SocketConn (a TcpConn, a TlsConn, or a
// scripted stream in tests). A public connection lives on the shard that
// holds its tunnel's session: with shards, the connection is handed to that
// shard before any byte is copied.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/byte_meter.hpp"
#include "base/deadlines.hpp"
#include "httpwire/copy.hpp"
#include "mux/stream.hpp"
#include "mux/wakeup.hpp"
#include "net/socket_conn.hpp"
#include "relay/metrics.hpp"
#include "relay/tunnel.hpp"

namespace quorvane::relay {

// What a public connection uses of its shard; the shard outlives it.
struct PublicContext {
  asio::any_io_executor ex;
  base::DeadlineList* idleDeadlines = nullptr;
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};
  Metrics* metrics = nullptr;
};

// One public connection joined to one stream. Owned by whoever runs run();
// its copy of the tunnel's answer ends before run() returns.
class PublicConn : public std::enable_shared_from_this<PublicConn> {
 public:
  PublicConn(PublicContext ctx, std::shared_ptr<Tunnel> t, std::shared_ptr<net::SocketConn> side,
             std::shared_ptr<mux::Stream> stream);

  // Joins the two ends: `bytes` (the head and what came behind it) first,
  // then both directions until both have ended or one failed.
  asio::awaitable<void> run(std::string bytes);

 private:
  // Closes both sides with resets: data was cut.
  void abort();
  // The idle limit: checked when the time since the last byte may have
  // passed it, and set again from the last byte when it has not.
  void watchIdle();
  void idleCheck();
  // The tunnel's answer, to the public client.
  asio::awaitable<void> copyDown();
  // The public client's bytes, into the stream.
  asio::awaitable<void> copyUp();

  struct IdleWatch : base::DeadlineList::Entry {
    explicit IdleWatch(PublicConn& c)
        : Entry([](Entry& e) { static_cast<IdleWatch&>(e).conn.idleCheck(); }), conn(c) {}
    PublicConn& conn;
  };

  PublicContext ctx_;
  std::shared_ptr<Tunnel> t_;
  std::shared_ptr<net::SocketConn> side_;  // the public side
  std::shared_ptr<mux::Stream> stream_;
  IdleWatch idle_;
  mux::Wakeup done_;  // notified when copyDown has ended
  httpwire::CopyProgress up_, down_;
  bool aborted_ = false;
  bool refused_ = false;
  bool finished_ = false;
};

}  // namespace quorvane::relay
