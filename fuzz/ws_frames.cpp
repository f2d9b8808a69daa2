// The WebSocket frame reader and message assembly of ws::Connection, fed
// frames over a socket pair in pieces of 1 to 32 bytes whose cut points come
// from the input, in the client role (a server's frames) or the server role
// (a client's masked frames, unmasked across the fragments that are
// buffered). The reader either collects whole messages or reads them
// piecewise through a small buffer; pings are answered and close frames
// echoed into the socket, which the harness drains. A piecewise read runs
// twice, the second time taking buffered bytes without waiting (readNow)
// where it can, and both must see the same bytes and the same end.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// What the reader saw, for comparing two ways of reading the same input:
// each message's bytes, then how reading ended.
asio::awaitable<void> reader(std::shared_ptr<ws::Connection> conn, bool piecewise, bool now,
                             std::size_t bufSize, std::string& seen, bool& done) {
  for (int msgs = 0; msgs < 256; ++msgs) {
    if (!piecewise) {
      auto m = co_await conn->readMessage();
      if (!m) break;
      continue;
    }
    // With `now`, what is buffered is taken without waiting first, as the
    // byte-stream adapter does.
    if (!now || !conn->nextReaderNow()) {
      auto t = co_await conn->nextReader();
      if (!t) {
        seen += "end:" + t.error().text();
        break;
      }
    }
    std::vector<char> buf(bufSize);
    bool failed = false;
    for (;;) {
      std::optional<base::Result<std::size_t>> taken;
      if (now) taken = conn->readNow(buf);
      base::Result<std::size_t> n;
      if (taken) {
        n = std::move(*taken);
      } else {
        n = co_await conn->readSome(buf);
      }
      if (!n) {
        failed = !n.error().isEof();
        seen += failed ? "end:" + n.error().text() : std::string("|");
        break;
      }
      if (*n == 0 || *n > buf.size()) std::abort();  // at least one byte, never more than asked
      seen.append(buf.data(), *n);
    }
    if (failed) break;
  }
  done = true;
}

std::string readAll(std::uint8_t opts, bool now, const std::vector<std::string>& pieces) {
  const bool compress = (opts & 1) != 0;
  const bool piecewise = (opts & 2) != 0;
  const std::size_t bufSize = 1 + ((opts >> 2) & 0x1f);
  const bool server = (opts & 0x80) != 0;
  std::string seen;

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
    asio::co_spawn(io, reader(conn, piecewise, now, bufSize, seen, done), asio::detached);
    fuzz::settle(io);
    for (const std::string& piece : pieces) {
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
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t opts = in.control();
  // Data from the front, piece sizes from the back: split first so the two
  // do not overlap.
  std::string bytes = in.take(in.size() / 2 + in.size() % 2);
  const std::vector<std::string> pieces = fuzz::cutPieces(bytes, in);
  const std::string seen = readAll(opts, false, pieces);
  // Read piecewise, taking what is buffered without waiting must see the
  // same bytes and the same end.
  if ((opts & 2) != 0 && readAll(opts, true, pieces) != seen) std::abort();
  return 0;
}
