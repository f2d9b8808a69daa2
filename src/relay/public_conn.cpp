// Public connections: the head's bytes and then whatever the public client
// sends go raw into a new stream of the tunnel's session, and whatever comes
// back goes raw to the public client. Ends and resets pass through both
// ways; credit for a stream is returned as its bytes are written to the
// public socket (the stream's read), so a slow public client slows only its
// own stream.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/spawn.hpp"
#include "base/text.hpp"
#include "httpwire/copy.hpp"
#include "mux/stream.hpp"
#include "mux/wakeup.hpp"
#include "net/tcp_conn.hpp"
#include "net/tls_conn.hpp"
#include "relay/replies.hpp"
#include "relay/server.hpp"

namespace quorvane::relay {

asio::awaitable<void> writeOwnReply(asio::ip::tcp::socket& sock, std::string reply);
asio::awaitable<void> writeOwnReply(net::TlsConn& conn, std::string reply);
asio::awaitable<void> writeOwnReply(Link& link, std::string reply);

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> writeOwnReply(net::TcpConn& conn, std::string reply) {
  co_await relay::writeOwnReply(conn.socket(), std::move(reply));
}

}  // namespace

// One public connection joined to one stream. Owned by its two copy tasks.
// C is the public side: net::TcpConn or net::TlsConn (the same operations).
template <class C>
struct PublicConn : std::enable_shared_from_this<PublicConn<C>> {
  PublicConn(std::shared_ptr<Server> s, std::shared_ptr<Tunnel> tun, std::shared_ptr<C> c,
             std::shared_ptr<mux::Stream> st)
      : server(std::move(s)), t(std::move(tun)), tcp(std::move(c)),
        stream(std::move(st)), idle(*this), done(server->ex_) {
    up.lastActive = down.lastActive = std::chrono::steady_clock::now();
    up.total = &t->bytesIn;
    down.total = &t->bytesOut;
    // Reading a public socket waits while the relay is over its buffer cap;
    // reading the stream never does (it is what empties the buffers).
    up.meter = down.meter = server->meter_.get();
    up.waitForRoom = true;
  }

  // Closes both sides with resets: data was cut.
  void abort() {
    if (aborted) return;
    aborted = true;
    tcp->reset();
    asio::co_spawn(server->ex_, stream->reset(), asio::detached);
  }

  // The idle limit: checked when the time since the last byte may have
  // passed it, and set again from the last byte when it has not.
  void watchIdle() {
    auto last = std::max(up.lastActive, down.lastActive);
    server->idleDeadlines_.place(idle, last + server->cfg_.idleTimeout);
  }
  void idleCheck() {
    if (finished) return;
    auto latest = std::max(up.lastActive, down.lastActive);
    if (std::chrono::steady_clock::now() - latest >= server->cfg_.idleTimeout) {
      abort();
    } else {
      watchIdle();
    }
  }
  struct IdleWatch : base::DeadlineList::Entry {
    explicit IdleWatch(PublicConn& c)
        : Entry([](Entry& e) { static_cast<IdleWatch&>(e).conn.idleCheck(); }), conn(c) {}
    PublicConn& conn;
  };

  // The tunnel's answer, to the public client.
  asio::awaitable<void> copyDown() {
    auto established = co_await stream->waitEstablished();
    if (!established) {
      // Refused, or the session ended first: nothing came back.
      refused = true;
      tcp->stopReading();
      ++server->metrics_.connections["502"];
      co_await writeOwnReply(*tcp, ownReply(502, fmt::format("tunnel {} could not take the connection",
                                                             base::quote(t->name))));
    } else {
      ++server->metrics_.connections["served"];
      // (The result is taken before the switch: GCC 12 miscompiles a
      // co_await in a switch condition.)
      const httpwire::CopyEnd end = co_await httpwire::copyStream(*stream, *tcp, &down);
      switch (end) {
        case httpwire::CopyEnd::sourceEnded: tcp->shutdownSend(); break;
        case httpwire::CopyEnd::sourceFailed: abort(); break;
        case httpwire::CopyEnd::sinkFailed: abort(); break;
      }
    }
    done.notify();
  }

  // The public client's bytes, into the stream.
  asio::awaitable<void> copyUp() {
    const httpwire::CopyEnd end = co_await httpwire::copyStream(*tcp, *stream, &up);
    switch (end) {
      case httpwire::CopyEnd::sourceEnded: (void)co_await stream->close(); break;
      case httpwire::CopyEnd::sourceFailed:
        if (!refused) abort();
        break;
      case httpwire::CopyEnd::sinkFailed: tcp->stopReading(); break;
    }
  }

  std::shared_ptr<Server> server;
  std::shared_ptr<Tunnel> t;
  std::shared_ptr<C> tcp;  // the public side
  std::shared_ptr<mux::Stream> stream;
  IdleWatch idle;
  mux::Wakeup done;  // notified when copyDown has ended
  httpwire::CopyProgress up, down;
  bool aborted = false;
  bool refused = false;
  bool finished = false;

  // Joins the two ends once the stream is open; bytes: the head and what
  // came behind it.
  asio::awaitable<void> run(std::string bytes) {
    t->bytesIn += bytes.size();
    // The head and anything behind it, exactly as they came. A failure shows
    // in the copy of the answer (the stream was refused or is gone).
    (void)co_await stream->write(std::span<const char>(bytes.data(), bytes.size()));
    std::string().swap(bytes);  // an idle connection keeps no copy of its head
    watchIdle();
    base::spawnDetached(server->ex_, copyDown());
    co_await copyUp();
    co_await done.wait();
    finished = true;
    server->idleDeadlines_.remove(idle);
    if (!aborted && !refused) {
      (void)co_await tcp->close();
      // (Already closed when the public client ended its side first.)
      if (!stream->writeClosed()) (void)co_await stream->close();
    }
  }
};

asio::awaitable<void> Server::servePublic(Link link, std::string name, std::string bytes, AddressSlot slot) {
  (void)slot;  // the address's count of open connections, held until this ends
  auto found = tunnels_.find(name);
  if (found == tunnels_.end()) {
    co_await reply(link, 404, fmt::format("no tunnel named {} here", base::quote(name)));
    co_return;
  }
  std::shared_ptr<Tunnel> t = found->second;
  if (t->open >= cfg_.maxStreams) {
    co_await reply(link, 503, fmt::format("tunnel {} has too many open connections", base::quote(name)));
    co_return;
  }
  ++t->open;
  ++openPublic_;
  struct Release {
    Server* s;
    Tunnel* t;
    ~Release() {
      --t->open;
      if (--s->openPublic_ == 0 && s->stopping_) s->stopWake_.cancel();
    }
  } release{this, t.get()};

  auto stream = co_await t->session->open();
  if (!stream) {
    co_await reply(link, 502, fmt::format("tunnel {} could not take the connection", base::quote(name)));
    co_return;
  }
  ++t->streams;
  if (auto* sock = std::get_if<asio::ip::tcp::socket>(&link)) {
    auto pc = std::make_shared<PublicConn<net::TcpConn>>(
        shared_from_this(), t, std::make_shared<net::TcpConn>(std::move(*sock)), std::move(*stream));
    co_await pc->run(std::move(bytes));
  } else {
    auto pc = std::make_shared<PublicConn<net::TlsConn>>(
        shared_from_this(), t, std::get<std::shared_ptr<net::TlsConn>>(std::move(link)), std::move(*stream));
    co_await pc->run(std::move(bytes));
  }
}

}  // namespace quorvane::relay
