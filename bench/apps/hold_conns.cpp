// bench-hold-conns: opens N TCP connections to a loopback port, sends one small
// HTTP request on each and keeps them all open, to load a tunnel with idle open
// requests. At most --burst connections are being set up at once, and a new
// one starts only every --gap-us microseconds, so that the other end can keep
// up with accepting them.
//
// stderr: {"open":N,"failed":F,"closedByPeer":C} once all attempts are done and
// again on SIGUSR1; stdout: "ready" after the first report. Ends on SIGTERM.
// Options: --port N --count N [--host H] [--burst N (64)] [--gap-us N (100)]
//          [--host-header NAME (the request's Host field; default "bench")]
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using asio::ip::tcp;

namespace {

struct Holder {
  Holder(asio::io_context& ctx, tcp::endpoint t, std::size_t n, std::size_t b,
         std::chrono::microseconds g, const std::string& hostHeader)
      : io(ctx),
        target(t),
        count(n),
        burst(b),
        gap(g),
        request("GET /held HTTP/1.1\r\nHost: " + hostHeader +
                "\r\nUser-Agent: bench-hold-conns\r\n\r\n") {}
  asio::io_context& io;
  tcp::endpoint target;
  std::size_t count;
  std::size_t burst;
  std::chrono::microseconds gap;
  std::string request;
  std::size_t started = 0, inFlight = 0, open = 0, failed = 0, closedByPeer = 0;
  bool reported = false;
  bool ticking = false;
  asio::steady_timer pace{io};
  std::vector<std::shared_ptr<tcp::socket>> socks;
  char sink[512] = {};

  void report() {
    std::fprintf(stderr, "{\"open\":%zu,\"failed\":%zu,\"closedByPeer\":%zu}\n", open, failed,
                 closedByPeer);
    if (!reported) {
      reported = true;
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }

  void next() {
    while (started < count && inFlight < burst) {
      ++started;
      ++inFlight;
      auto sock = std::make_shared<tcp::socket>(io);
      sock->async_connect(target, [this, sock](const asio::error_code& ec) {
        if (ec) return done(false);
        asio::async_write(*sock, asio::buffer(request),
                          [this, sock](const asio::error_code& wec, std::size_t) {
                            if (wec) return done(false);
                            socks.push_back(sock);
                            watch(sock);
                            done(true);
                          });
      });
      if (gap.count() > 0) break;  // one per tick
    }
    if (gap.count() > 0 && started < count && !ticking) {
      ticking = true;
      pace.expires_after(gap);
      pace.async_wait([this](const asio::error_code&) {
        ticking = false;
        next();
      });
    }
  }

  void done(bool ok) {
    --inFlight;
    ok ? ++open : ++failed;
    if (started == count && inFlight == 0) report();
    if (gap.count() == 0) next();
  }

  void watch(const std::shared_ptr<tcp::socket>& sock) {
    sock->async_read_some(asio::buffer(sink),
                          [this, sock](const asio::error_code& ec, std::size_t) {
                            if (ec) {
                              ++closedByPeer;
                              --open;
                              asio::error_code ignored;
                              sock->close(ignored);
                              return;
                            }
                            watch(sock);  // bytes (a reply) are ignored; the connection stays
                          });
  }
};

void reportOnSignal(asio::signal_set& sig, Holder& h) {
  sig.async_wait([&sig, &h](const asio::error_code& ec, int) {
    if (ec) return;
    h.report();
    reportOnSignal(sig, h);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", hostHeader = "bench";
  unsigned short port = 0;
  std::size_t count = 0, burst = 64;
  long gapUs = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--host")
      host = v;
    else if (a == "--port")
      port = static_cast<unsigned short>(std::atoi(v));
    else if (a == "--count")
      count = static_cast<std::size_t>(std::atol(v));
    else if (a == "--burst")
      burst = static_cast<std::size_t>(std::atol(v));
    else if (a == "--gap-us")
      gapUs = std::atol(v);
    else if (a == "--host-header")
      hostHeader = v;
    else
      return 2;
  }
  if (port == 0 || count == 0 || burst == 0) return 2;
  asio::io_context io(1);
  Holder h{io,
           tcp::endpoint(asio::ip::make_address(host), port),
           count,
           burst,
           std::chrono::microseconds(gapUs),
           hostHeader};
  h.next();
  asio::signal_set report(io, SIGUSR1);
  reportOnSignal(report, h);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](const asio::error_code&, int) { io.stop(); });
  io.run();
  return 0;
}
