// The WebSocket frame reader and message assembly of ws::Connection, fed
// frames over a socket pair in pieces of 1 to 32 bytes whose cut points come
// from the input, in the client role (a server's frames) or the server role
// (a client's masked frames, unmasked across the fragments that are
// buffered). The reader either collects whole messages or reads them
// piecewise through a small buffer; pings are answered and close frames
// echoed into the socket, which the harness drains.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>

#include "fuzz_input.hpp"
#include "ws/connection.hpp"
#include "net/net_stream.hpp"

using namespace quorvane;

namespace {

void drain(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

asio::awaitable<void> reader(std::shared_ptr<ws::Connection> conn, bool piecewise, std::size_t bufSize,
                             bool& done) {
  for (int msgs = 0; msgs < 256; ++msgs) {
    if (!piecewise) {
      auto m = co_await conn->readMessage();
      if (!m) break;
      continue;
    }
    auto t = co_await conn->nextReader();
    if (!t) break;
    std::vector<char> buf(bufSize);
    bool failed = false;
    for (;;) {
      auto n = co_await conn->readSome(buf);
      if (!n) {
        failed = !n.error().isEof();
        break;
      }
      if (*n == 0 || *n > buf.size()) std::abort();  // at least one byte, never more than asked
    }
    if (failed) break;
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t opts = in.control();
  const bool compress = (opts & 1) != 0;
  const bool piecewise = (opts & 2) != 0;
  const std::size_t bufSize = 1 + ((opts >> 2) & 0x1f);
  const bool server = (opts & 0x80) != 0;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.assign(asio::ip::tcp::v4(), fds[0]);
    ws::Connection::Options o;
    o.compress = compress;
    if (server) o.role = ws::Connection::Role::server;
    o.random = [](std::span<std::uint8_t> out) {
      for (auto& b : out) b = 0x5a;
    };
    auto conn = std::make_shared<ws::Connection>(std::make_unique<net::NetStream>(std::move(sock)), o);
    bool done = false;
    asio::co_spawn(io, reader(conn, piecewise, bufSize, done), asio::detached);
    fuzz::settle(io);

    // Data from the front, piece sizes from the back: split first so the
    // two do not overlap.
    std::string bytes = in.take(in.size() / 2 + in.size() % 2);
    for (const std::string& piece : fuzz::cutPieces(bytes, in)) {
      if (done) break;
      if (::send(fds[1], piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
      fuzz::settle(io);
      drain(fds[1]);
    }
    ::shutdown(fds[1], SHUT_WR);
    for (int i = 0; i < 1000 && !done; ++i) {
      fuzz::settle(io);
      drain(fds[1]);
      if (!done) io.run_one_for(std::chrono::milliseconds(1));
    }
    if (!done) std::abort();  // the end of the stream must end the reader
    conn->close();
    fuzz::settle(io);
  }
  ::close(fds[1]);
  return 0;
}
