#include "tunnel/handle_stream.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/socket.hpp"
#include "base/spawn.hpp"
#include "net/connect.hpp"
#include "net/tcp_conn.hpp"
#include "httpwire/bad_gateway.hpp"
#include "httpwire/copy.hpp"
#include "httpwire/buf_reader.hpp"
#include "httpwire/request_reader.hpp"
#include "httpwire/request_writer.hpp"
#include "mux/wakeup.hpp"

namespace quorvane::tunnel {
namespace {

using asio::ip::tcp;
using httpwire::BufReader;

auto redirect(asio::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// The connection to the local application as a byte stream.
using LocalConn = net::TcpConn;

// The port as a number when it is written as one (1-65535).
std::optional<unsigned short> numericPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

// A TCP connection to "host:port", trying the resolved addresses in order.
// No time limit beyond the system's own connect time-out.
asio::awaitable<base::Result<tcp::socket>> dialLocal(std::string_view address) {
  if (address.empty()) co_return base::fail("dial tcp: missing address");
  auto hp = base::splitHostPort(address);
  if (!hp) co_return base::fail("dial tcp: " + hp.error().text());
  auto ex = co_await asio::this_coro::executor;
  asio::error_code ec;
  tcp::socket socket(ex);
  // A numeric address with a numeric port needs no lookup: the resolver
  // would hand the work to its own thread and back for every stream.
  asio::ip::address ip = asio::ip::make_address(hp->host, ec);
  auto port = numericPort(hp->port);
  if (!ec && port) {
    // Non-blocking from the start (no ioctl on POSIX): the connect then needs
    // no switch of its own, and the connection keeps the mode.
    const tcp::endpoint ep(ip, *port);
    ec = net::openNonBlocking(socket, ep.protocol());
    if (!ec) ec = co_await net::connectSocket(socket, ep);
  } else {
    ec.clear();
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(hp->host, hp->port, redirect(ec));
    if (ec) {
      co_return base::fail(
          fmt::format("dial tcp: lookup {}: {}", hp->host, base::platform::errorText(ec)));
    }
    co_await asio::async_connect(socket, endpoints, redirect(ec));
  }
  if (ec) {
    co_return base::fail(
        fmt::format("dial tcp {}: connect: {}", address, base::platform::errorText(ec)));
  }
  // Yamux sends each data frame as a header message and a payload message;
  // small replies must not wait for delayed ACKs.
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

// The copier task: stream to local application, the bytes the buffered
// reader already holds first. It never closes the local connection; `done`
// is notified when it ends.
asio::awaitable<void> copyToLocal(std::shared_ptr<BufReader> in, std::shared_ptr<base::Conn> local,
                                  std::shared_ptr<mux::Wakeup> done) {
  bool ok = true;
  if (!in->buffered().empty()) {
    auto held = in->buffered();
    ok = (co_await local->write(std::span<const char>(held.data(), held.size()))).has_value();
    in->consume(held.size());
  }
  in->release();
  if (ok) (void)co_await httpwire::copyStream(*in->conn(), *local);
  done->notify();
}

// Reads the first request from the stream and writes it anew to the local
// application; false when the call is to end. A coroutine of its own, so the
// parsed request is gone before the long relay begins.
asio::awaitable<bool> forwardFirstRequest(BufReader& in, base::Conn& local) {
  httpwire::Request req;
  if (auto read = co_await httpwire::readRequest(in, req); !read) {
    if (!read.error().isEof()) base::logf("Erro ao ler requisição do stream: {}", read.error());
    co_return false;
  }
  auto st = co_await httpwire::writeRequest(req, in, local);
  if (!st) {
    base::logf("Erro ao encaminhar requisição para app local: {}", st.error());
    co_return false;
  }
  co_return true;
}

// Everything between connecting and closing; the caller closes both
// connections whichever way this ends, the stream only if this has not
// closed it already (true when it has).
asio::awaitable<bool> serve(std::shared_ptr<base::Conn> stream, std::shared_ptr<LocalConn> local) {
  auto in = std::make_shared<BufReader>(stream);
  if (!co_await forwardFirstRequest(*in, *local)) co_return false;
  // Once the stream has ended for good (reset, or closed by force with its
  // session), even after the relay's FIN, no byte of the application can
  // reach anyone, so the wait on the application ends too; after a plain FIN
  // alone the application may still answer and is waited for. The handler
  // has not closed the stream yet, so a stream closed for writing now is one
  // that is already gone.
  stream->whenGone([weak = std::weak_ptr<LocalConn>(local)] {
    if (auto l = weak.lock()) l->stopReading();
  });
  if (stream->writeClosed()) local->stopReading();
  auto ex = co_await asio::this_coro::executor;
  // Waited for below, after the handler's own copy has ended, so both copies
  // end before the final closes.
  auto done = std::make_shared<mux::Wakeup>(ex);
  base::spawnDetached(ex, copyToLocal(in, local, done));
  const httpwire::CopyEnd end = co_await httpwire::copyStream(*local, *stream);
  // The application has ended its side: the stream's FIN passes that on at
  // once, since a reply delimited by the end of the connection (HTTP/1.0, no
  // length, a protocol after an upgrade) is complete only then. Bytes from
  // the relay are still copied to the application until the relay ends too.
  bool closed = false;
  if (end == httpwire::CopyEnd::sourceEnded) {
    (void)co_await stream->close();
    closed = true;
  }
  co_await done->wait();
  co_return closed;
}

}  // namespace

asio::awaitable<void> handleStream(std::shared_ptr<base::Conn> stream, std::shared_ptr<const base::Url> localU) {
  const std::string& address = localU->host;
  auto socket = co_await dialLocal(address);
  if (!socket) {
    base::logf("Erro ao conectar na app local ({}): {}", address, socket.error());
    (void)co_await stream->write(std::span<const char>(httpwire::badGatewayReply));
    (void)co_await stream->close();
    co_return;
  }
  auto local = std::make_shared<LocalConn>(std::move(*socket));
  const bool streamClosed = co_await serve(stream, local);
  (void)co_await local->close();
  if (!streamClosed) (void)co_await stream->close();
}

}  // namespace quorvane::tunnel
