// The Yamux session core over the in-memory transport of tests/support, in the
// accepting or the opening role (a bit of the first control byte): the input
// is a script of steps that feed raw bytes or frame headers (each read
// returns bytes of one fed chunk, as from the WebSocket adapter), accept or
// open streams, read, write and close them, block the transport's writes,
// end the transport, ping, send Go Away or close the session; another bit has
// the transport answer reads without waiting too, and another gives the
// session an owner that is told of its events (as the relay is), in which
// case the session must write no log line. Time enters as
// the session's timers set to zero or to hours: zero makes keep-alive pings,
// write deadlines and stream close timers fire at the next turn of the loop.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "base/log.hpp"
#include "fuzz_input.hpp"
#include "mem_stream.hpp"
#include "mux/frame.hpp"
#include "mux/session.hpp"

using namespace quorvane;

namespace {

struct World {
  std::vector<std::shared_ptr<mux::Stream>> streams;
  bool accepting = false;
  bool acceptFailed = false;
  int pending = 0;  // open(), waitEstablished(), ping(), goAway() and waitClosed() calls running
  std::uint32_t lastOpened = 0;
  bool closedSeen = false;
};

asio::awaitable<void> waitEstablished(std::shared_ptr<mux::Stream> s, std::shared_ptr<World> w) {
  ++w->pending;
  base::Status st = co_await s->waitEstablished();
  // Refused streams are reset; acknowledged ones are not waiting any more.
  if (!st && st.error().text() == "connection reset" && s->state() != mux::StreamState::reset) {
    std::abort();
  }
  --w->pending;
}

asio::awaitable<void> openOne(std::shared_ptr<mux::Session> sess, std::shared_ptr<World> w) {
  ++w->pending;
  auto s = co_await sess->open();
  if (s) {
    if (!*s) std::abort();
    // Odd ids, each larger than the one before, in the order of the calls.
    const std::uint32_t id = (*s)->id();
    if (id % 2 != 1 || id <= w->lastOpened) std::abort();
    w->lastOpened = id;
    w->streams.push_back(*s);
    asio::co_spawn(co_await asio::this_coro::executor, waitEstablished(*s, w), asio::detached);
  }
  --w->pending;
}

asio::awaitable<void> pingOnce(std::shared_ptr<mux::Session> sess, std::shared_ptr<World> w,
                               std::chrono::steady_clock::duration timeout) {
  ++w->pending;
  auto r = co_await sess->ping(timeout);
  if (r && *r < std::chrono::steady_clock::duration::zero()) std::abort();
  --w->pending;
}

asio::awaitable<void> goAwayOnce(std::shared_ptr<mux::Session> sess, std::shared_ptr<World> w) {
  ++w->pending;
  (void)co_await sess->goAway();
  --w->pending;
}

asio::awaitable<void> watchClosed(std::shared_ptr<mux::Session> sess, std::shared_ptr<World> w) {
  ++w->pending;
  (void)co_await sess->waitClosed();
  if (!sess->isClosed()) std::abort();
  w->closedSeen = true;
  --w->pending;
}

asio::awaitable<void> acceptOne(std::shared_ptr<mux::Session> sess, std::shared_ptr<World> w) {
  w->accepting = true;
  auto s = co_await sess->accept();
  w->accepting = false;
  if (s) {
    if (!*s) std::abort();
    w->streams.push_back(*s);
  } else {
    w->acceptFailed = true;
  }
}

// With `now`, what can be taken without waiting is taken so first.
asio::awaitable<void> readFrom(std::shared_ptr<mux::Stream> s, std::size_t n, bool now) {
  std::vector<char> buf(n);
  if (now) {
    if (auto got = s->readNow(buf)) {
      if (*got && (**got == 0 || **got > n)) std::abort();
      co_return;
    }
  }
  auto r = co_await s->read(buf);
  if (r && (*r == 0 || *r > n)) std::abort();
}

asio::awaitable<void> writeTo(std::shared_ptr<mux::Stream> s, std::size_t n) {
  std::vector<char> buf(n, 'w');
  auto r = co_await s->write(buf);
  if (r && *r != n) std::abort();
}

asio::awaitable<void> closeStream(std::shared_ptr<mux::Stream> s) { (void)co_await s->close(); }

std::string header(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  mux::HeaderBytes b = mux::encodeHeader(mux::Header{0, type, flags, id, len});
  return std::string(b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t timing = in.control();
  const bool observed = (timing & 64) != 0;
  if (observed) {
    base::setLogSink([](std::string_view) { std::abort(); });
  } else {
    base::setLogSink([](std::string_view) {});
  }
  mux::Config cfg;
  cfg.enableKeepAlive = (timing & 1) != 0;
  cfg.keepAliveInterval = (timing & 2) ? std::chrono::hours(1) : std::chrono::steady_clock::duration::zero();
  cfg.connectionWriteTimeout = (timing & 4) ? std::chrono::hours(1) : std::chrono::steady_clock::duration::zero();
  cfg.streamCloseTimeout = (timing & 8) ? std::chrono::hours(1) : std::chrono::steady_clock::duration::zero();
  const bool opening = (timing & 16) != 0;
  // The transport hands over what it has without waiting too (as the
  // WebSocket adapter does), and streams are read that way first.
  const bool now = (timing & 32) != 0;
  if (observed) {
    cfg.onEvent = [](mux::Event e, const mux::EventInfo&) {
      if (static_cast<std::size_t>(e) >= mux::eventKinds) std::abort();
    };
  }

  {
    asio::io_context io;
    auto conn = std::make_shared<test::MemStream>(test::CloseMode::full);
    conn->answersReadNow = now;
    auto sess = opening ? mux::Session::client(io.get_executor(), conn, cfg)
                        : mux::Session::server(io.get_executor(), conn, cfg);
    auto w = std::make_shared<World>();
    asio::co_spawn(io, watchClosed(sess, w), asio::detached);
    fuzz::settle(io);

    for (int step = 0; step < 512 && !in.empty(); ++step) {
      const std::uint8_t op = in.control();
      switch (op % 12) {
        case 0: case 1: case 2:  // raw bytes
          conn->feed(in.take(1 + in.control() % 64));
          break;
        case 3: case 4: {  // a well-formed header for a small stream id, with a payload
          std::uint8_t type = in.control() % 5;
          std::uint16_t flags = in.control() % 16;
          std::uint32_t id = in.control() % 8;
          std::uint32_t len = in.control();
          if (in.flag()) len = len << 12;  // window-sized credits
          std::string frame = header(type, flags, id, len);
          conn->feed(frame);
          if (type == 0 && len > 0) {
            std::string payload = in.take(std::min<std::uint32_t>(len, 300));
            if (!payload.empty()) conn->feed(std::move(payload));
          }
          break;
        }
        case 5:
          if (opening) {
            asio::co_spawn(io, openOne(sess, w), asio::detached);
          } else if (!w->accepting) {
            asio::co_spawn(io, acceptOne(sess, w), asio::detached);
          }
          break;
        case 6: case 7: case 8: {
          if (w->streams.empty()) break;
          auto s = w->streams[in.control() % w->streams.size()];
          const std::uint8_t what = in.control();
          if (what % 3 == 0) {
            asio::co_spawn(io, readFrom(s, 1 + what, now), asio::detached);
          } else if (what % 3 == 1) {
            asio::co_spawn(io, writeTo(s, std::size_t(what) << 10), asio::detached);
          } else {
            asio::co_spawn(io, closeStream(s), asio::detached);
          }
          break;
        }
        case 9:
          conn->blockWrites(in.flag());
          break;
        case 10:
          if (in.flag()) conn->feedEnd(); else conn->feedEnd(base::Error("read: connection reset by peer"));
          break;
        case 11:
          switch (in.control() % 4) {
            case 0:
              sess->close();
              break;
            case 1:
              asio::co_spawn(io, goAwayOnce(sess, w), asio::detached);
              break;
            case 2:
              asio::co_spawn(io,
                             pingOnce(sess, w, in.flag() ? std::chrono::hours(1)
                                                         : std::chrono::steady_clock::duration::zero()),
                             asio::detached);
              break;
          }
          break;
      }
      fuzz::settle(io);
      if (sess->numUnacked() > mux::maxUnackedStreams) std::abort();
    }
    sess->close();
    conn->blockWrites(false);
    fuzz::settle(io);
    if (!sess->isClosed() || !conn->isClosed()) std::abort();
    // Every call that waited on the session has returned.
    if (w->pending != 0 || !w->closedSeen || sess->numStreams() != 0) std::abort();
    // After the end every open fails at once.
    const std::size_t opened = w->streams.size();
    asio::co_spawn(io, openOne(sess, w), asio::detached);
    fuzz::settle(io);
    if (w->pending != 0 || w->streams.size() != opened) std::abort();
    // After the end every accept fails at once.
    w->acceptFailed = false;
    if (!w->accepting) {
      asio::co_spawn(io, acceptOne(sess, w), asio::detached);
      fuzz::settle(io);
      if (!w->acceptFailed) std::abort();
    }
  }
  base::setLogSink({});
  return 0;
}
