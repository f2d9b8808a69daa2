// bench-stub-client: a stand-in for the tunnel client, used to check the bench
// relay (and to measure the relay on its own). It dials the relay with
// WebSocket, reads the first message, then takes every Yamux stream that the
// relay opens and relays it raw to a local TCP address, sending its frames the
// way the tunnel client does: each Yamux header in a binary message of its
// own, each Data payload in another, cut into masked frames of 4096 bytes.
// It does not rebuild the first HTTP request.
//
// Options: --host H (127.0.0.1) --port N (relay port) --local-port N
//          --local-host H (127.0.0.1) --quiet
// Exits 0 when the relay ends the session, 1 when it cannot connect.
#include "handshake.hpp"
#include "session.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

using asio::ip::tcp;
using namespace quorvane::bench;

namespace {

int status = 1;

asio::awaitable<void> run(std::string host, unsigned short port, SessionOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  tcp::endpoint relay(asio::ip::make_address(host), port);
  auto [cec] = co_await sock.async_connect(relay, asio::experimental::as_tuple(asio::use_awaitable));
  if (cec) {
    std::fprintf(stderr, "bench-stub: connect: %s\n", cec.message().c_str());
    co_return;
  }
  std::string key = newWsKey();
  std::string req = upgradeRequest(host + ":" + std::to_string(port), "/connect?subdomain=bench", key);
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), asio::experimental::as_tuple(asio::use_awaitable));
  if (wec) co_return;
  std::string head;
  char buf[4096];
  std::size_t end;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      std::fprintf(stderr, "bench-stub: handshake: %s\n", ec.message().c_str());
      co_return;
    }
    head.append(buf, n);
    end = head.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (head.size() > 16384) co_return;
  }
  std::string pending = head.substr(end + 4);
  head.resize(end + 4);
  if (!upgradeAccepted(head, key)) {
    std::fprintf(stderr, "bench-stub: bad handshake\n");
    co_return;
  }
  status = 0;
  auto session = std::make_shared<Session>(std::move(sock), opts);
  session->start(pending);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string localHost = "127.0.0.1";
  unsigned short port = 0, localPort = 0;
  SessionOptions opts;
  opts.role = Role::acceptor;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quiet") {
      opts.quiet = true;
      continue;
    }
    if (i + 1 >= argc) return 2;
    const char* v = argv[++i];
    if (a == "--host") host = v;
    else if (a == "--port") port = static_cast<unsigned short>(std::atoi(v));
    else if (a == "--local-host") localHost = v;
    else if (a == "--local-port") localPort = static_cast<unsigned short>(std::atoi(v));
    else return 2;
  }
  if (port == 0 || localPort == 0) {
    std::fprintf(stderr, "usage: bench-stub-client --port N --local-port N [--host H] [--local-host H]\n");
    return 2;
  }
  opts.local = tcp::endpoint(asio::ip::make_address(localHost), localPort);
  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (!ec) io.stop();
  });
  opts.onClose = [&] { signals.cancel(); };
  asio::co_spawn(io, run(host, port, opts), [&](std::exception_ptr) {
    if (status != 0) signals.cancel();
  });
  io.run();
  return status;
}
