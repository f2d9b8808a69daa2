// bench-many-tunnels: holds many idle tunnel sessions against one relay, to
// count what an idle tunnel costs the relay. Each session is the stand-in
// client end of bench-stub-client (WebSocket client, accepting side of Yamux,
// Pings answered), asking for the name PREFIX<i>. At most --burst handshakes
// are under way at once. Streams the relay opens would be connected to
// --local-port (nothing is expected to open any).
//
// stderr: {"connected":C,"refused":R,"pending":P,"failed":F,"closed":X} once
// every session has its first message (or 30 s after the last handshake), and
// again on SIGUSR1; "refused" counts ERROR: first messages (the first refusal
// is printed too), "failed" connects or handshakes that went wrong, "closed"
// sessions that have ended since. stdout: "ready" after the first report.
// Ends on SIGINT/SIGTERM.
// Options: --port N --count N [--host H (127.0.0.1)] [--prefix P (t)]
//          [--burst N (64)] [--local-port N (9)]
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "handshake.hpp"
#include "session.hpp"

using asio::ip::tcp;
using namespace quorvane::bench;

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Fleet {
  tcp::endpoint relay;
  std::string hostField;
  std::string prefix;
  std::size_t count = 0;
  std::size_t next = 0;
  std::size_t failed = 0;
  SessionOptions opts;
  std::vector<std::shared_ptr<Session>> sessions;
  bool reported = false;
  bool refusalShown = false;

  void report() {
    std::size_t connected = 0, refused = 0, pending = 0, closed = 0;
    for (auto& s : sessions) {
      if (s->closed()) ++closed;
      if (!s->firstMessageDone()) {
        ++pending;
      } else if (s->firstMessage().rfind("CONNECTED:", 0) == 0) {
        ++connected;
      } else {
        ++refused;
        if (!refusalShown) {
          refusalShown = true;
          std::fprintf(stderr, "bench-many-tunnels: refused: %s\n", s->firstMessage().c_str());
        }
      }
    }
    std::fprintf(
        stderr,
        "{\"connected\":%zu,\"refused\":%zu,\"pending\":%zu,\"failed\":%zu,\"closed\":%zu}\n",
        connected, refused, pending, failed, closed);
    if (!reported) {
      reported = true;
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }

  std::size_t pending() const {
    std::size_t n = 0;
    for (auto& s : sessions) n += !s->firstMessageDone() && !s->closed();
    return n;
  }
};

asio::awaitable<bool> openOne(Fleet& f, std::size_t i) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto [cec] = co_await sock.async_connect(f.relay, asTuple);
  if (cec) {
    if (f.failed == 0)
      std::fprintf(stderr, "bench-many-tunnels: connect: %s\n", cec.message().c_str());
    co_return false;
  }
  std::string key = newWsKey();
  std::string req =
      upgradeRequest(f.hostField, "/connect?subdomain=" + f.prefix + std::to_string(i), key);
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), asTuple);
  if (wec) co_return false;
  std::string head;
  char buf[4096];
  std::size_t end;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asTuple);
    if (ec) {
      if (f.failed == 0)
        std::fprintf(stderr, "bench-many-tunnels: handshake: %s\n", ec.message().c_str());
      co_return false;
    }
    head.append(buf, n);
    end = head.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (head.size() > 16384) co_return false;
  }
  std::string rest = head.substr(end + 4);
  head.resize(end + 4);
  if (!upgradeAccepted(head, key)) {
    if (f.failed == 0) {
      std::fprintf(stderr, "bench-many-tunnels: no upgrade: %s\n",
                   head.substr(0, head.find("\r\n")).c_str());
    }
    co_return false;
  }
  auto session = std::make_shared<Session>(std::move(sock), f.opts);
  f.sessions.push_back(session);
  session->start(rest);
  co_return true;
}

asio::awaitable<void> opener(Fleet& f) {
  while (f.next < f.count) {
    std::size_t i = f.next++;
    if (!co_await openOne(f, i)) ++f.failed;
  }
}

// Reports once no session waits for its first message any more (at most 30 s).
asio::awaitable<void> reportWhenSettled(Fleet& f) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  for (int i = 0; i < 300 && f.pending() > 0; ++i) {
    t.expires_after(std::chrono::milliseconds(100));
    co_await t.async_wait(asTuple);
  }
  f.report();
}

void reportOnSignal(asio::signal_set& sig, Fleet& f) {
  sig.async_wait([&sig, &f](const asio::error_code& ec, int) {
    if (ec) return;
    f.report();
    reportOnSignal(sig, f);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  unsigned short port = 0, localPort = 9;
  std::size_t burst = 64;
  asio::io_context io(1);  // outlives the sessions, whose sockets belong to it
  Fleet f;
  f.prefix = "t";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--host")
      host = v;
    else if (a == "--port")
      port = static_cast<unsigned short>(std::atoi(v));
    else if (a == "--count")
      f.count = static_cast<std::size_t>(std::atol(v));
    else if (a == "--prefix")
      f.prefix = v;
    else if (a == "--burst")
      burst = static_cast<std::size_t>(std::atol(v));
    else if (a == "--local-port")
      localPort = static_cast<unsigned short>(std::atoi(v));
    else
      return 2;
  }
  if (port == 0 || f.count == 0 || burst == 0) {
    std::fprintf(stderr, "usage: bench-many-tunnels --port N --count N [--prefix P] [--burst N]\n");
    return 2;
  }
  auto addr = asio::ip::make_address(host);
  f.relay = tcp::endpoint(addr, port);
  f.hostField = (addr.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
  f.opts.role = Role::acceptor;
  f.opts.quiet = true;
  f.opts.tcpReadChunk = 4096;  // nothing is relayed; keep each session small
  f.opts.local = tcp::endpoint(addr, localPort);
  f.sessions.reserve(f.count);

  std::size_t running = burst;
  for (std::size_t i = 0; i < burst; ++i) {
    asio::co_spawn(io, opener(f), [&](std::exception_ptr) {
      if (--running == 0) asio::co_spawn(io, reportWhenSettled(f), asio::detached);
    });
  }
  asio::signal_set report(io, SIGUSR1);
  reportOnSignal(report, f);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](const asio::error_code&, int) { io.stop(); });
  io.run();
  return 0;
}
