// bench-relay: the relay end of the tunnel, for benchmarks only.
//
// Accepts tunnel clients with WebSocket on --port (any path), answers the
// first message ("CONNECTED:bench" unless --first-message says otherwise) and
// runs the opening side of a Yamux session over the connection. Every TCP
// connection to --public-port is forwarded raw over a new stream to the most
// recently connected client; without one, the connection is closed.
//
// stdout: one JSON line {"port":N,"publicPort":M} once both ports listen.
// stderr: a line per session start and end, with counters.
//
// Options: --host H (127.0.0.1) --port N (0) --public-port N (0)
//          --credit BYTES (131072: credit returned once that much is consumed)
//          --read-chunk BYTES (65536: bytes per read from a public socket)
//          --max-unacked N (256: streams waiting for the client's acknowledgement;
//                         further public connections wait for their stream)
//          --first-message TEXT  --quiet
//          --open-on-data (a public connection's stream is opened only once
//                         its first bytes are there, as a relay that routes by
//                         the request's Host must wait for them; by default
//                         the stream is opened at the accept)
#include "handshake.hpp"
#include "session.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using asio::ip::tcp;
using namespace quorvane::bench;

namespace {

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  unsigned short publicPort = 0;
  std::string firstMessage = "CONNECTED:bench";
  bool openOnData = false;
  SessionOptions session;
};

std::shared_ptr<Session> current;

asio::awaitable<void> serveTunnel(tcp::socket sock, const Options& opts) {
  std::string head;
  char buf[4096];
  std::size_t end;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    head.append(buf, n);
    end = head.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (head.size() > 16384) co_return;
  }
  std::string pending = head.substr(end + 4);
  head.resize(end + 4);
  auto response = upgradeResponse(head);
  if (!response) {
    std::string bad = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(bad), asio::experimental::as_tuple(asio::use_awaitable));
    co_return;
  }
  // The 101 answer and the first message leave together.
  std::string out = *response;
  char frameHead[wsMaxHeaderSize];
  std::size_t hs = putWsHeader(frameHead, true, opText, opts.firstMessage.size(), nullptr);
  out.append(frameHead, hs);
  out += opts.firstMessage;
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(out), asio::experimental::as_tuple(asio::use_awaitable));
  if (wec) co_return;
  if (current) current->close("a new tunnel client connected");
  current = std::make_shared<Session>(std::move(sock), opts.session);
  if (!opts.session.quiet) std::fprintf(stderr, "bench-relay: tunnel client connected\n");
  current->start(pending);
}

asio::awaitable<void> acceptTunnels(tcp::acceptor& acceptor, const Options& opts) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serveTunnel(std::move(sock), opts), asio::detached);
  }
}

asio::awaitable<void> acceptPublic(tcp::acceptor& acceptor, const Options& opts) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // EMFILE and the like: go on with the next one
    }
    if (opts.openOnData) {
      // A read that finds the head at once, as a routing relay's does, else
      // a wait for it; the bytes stay in the socket for the stream's read.
      auto wait = [](tcp::socket s) -> asio::awaitable<void> {
        char peek;
        asio::error_code rec;
        s.non_blocking(true, rec);
        if (s.receive(asio::buffer(&peek, 1), tcp::socket::message_peek, rec) == 0) {
          std::tie(rec) = co_await s.async_wait(tcp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
          if (rec) co_return;
        }
        if (current && !current->closed()) current->openStream(std::move(s));
      };
      asio::co_spawn(acceptor.get_executor(), wait(std::move(sock)), asio::detached);
      continue;
    }
    if (current && !current->closed()) current->openStream(std::move(sock));
  }
}

bool parseArgs(int argc, char** argv, Options& opts) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--quiet") {
      opts.session.quiet = true;
      continue;
    }
    if (a == "--open-on-data") {
      opts.openOnData = true;
      continue;
    }
    if (!(v = next())) {
      std::fprintf(stderr, "bench-relay: %s needs a value\n", a.c_str());
      return false;
    }
    if (a == "--host") opts.host = v;
    else if (a == "--port") opts.port = static_cast<unsigned short>(std::atoi(v));
    else if (a == "--public-port") opts.publicPort = static_cast<unsigned short>(std::atoi(v));
    else if (a == "--credit") opts.session.creditThreshold = static_cast<std::uint32_t>(std::atol(v));
    else if (a == "--read-chunk") opts.session.tcpReadChunk = static_cast<std::size_t>(std::atol(v));
    else if (a == "--first-message") opts.firstMessage = v;
    else if (a == "--max-unacked") opts.session.maxUnacked = static_cast<std::size_t>(std::atol(v));
    else {
      std::fprintf(stderr, "bench-relay: unknown option %s\n", a.c_str());
      return false;
    }
  }
  if (opts.session.creditThreshold == 0 || opts.session.creditThreshold > yamuxWindow ||
      opts.session.tcpReadChunk == 0 || opts.session.maxUnacked == 0) {
    std::fprintf(stderr, "bench-relay: --credit must be 1..%u and --read-chunk above 0\n", yamuxWindow);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  opts.session.role = Role::opener;
  if (!parseArgs(argc, argv, opts)) return 2;

  asio::io_context io(1);
  auto addr = asio::ip::make_address(opts.host);
  tcp::acceptor tunnels(io, tcp::endpoint(addr, opts.port));
  tcp::acceptor publics(io);
  publics.open(addr.is_v6() ? tcp::v6() : tcp::v4());
  publics.set_option(tcp::acceptor::reuse_address(true));
  publics.bind(tcp::endpoint(addr, opts.publicPort));
  publics.listen(65535);  // the kernel caps it at somaxconn

  std::printf("{\"port\":%u,\"publicPort\":%u}\n", tunnels.local_endpoint().port(),
              publics.local_endpoint().port());
  std::fflush(stdout);

  asio::co_spawn(io, acceptTunnels(tunnels, opts), asio::detached);
  asio::co_spawn(io, acceptPublic(publics, opts), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) {
    if (current) current->close("stopped");
    io.stop();
  });
  io.run();
  return 0;
}
