// The TLS engine under NetStream, against Asio's own TLS stream as the peer
// on a real loopback connection: bulk bytes both ways through its batched
// writes and read-ahead, with idle gaps in which its buffers go, and the two
// ends a peer can make (close_notify, and TCP without it). Also the wait
// that follows a read that found nothing (asyncWaitArmed).
#include "net/tls_engine.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/armed_wait.hpp"
#include "net/net_stream.hpp"
#include "self_signed.hpp"

namespace quorvane::net {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  std::uint32_t x = 2166136261u ^ static_cast<std::uint32_t>(seed);
  for (auto& c : s) {
    x = x * 16777619u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The server end (engine) and the client end (Asio's TLS stream), both
// handshaken.
struct TlsPair {
  asio::io_context io;
  std::shared_ptr<asio::ssl::context> sctx = testing::selfSignedServerContext();
  asio::ssl::context cctx{asio::ssl::context::tls_client};
  std::unique_ptr<NetStream> server;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> client;

  explicit TlsPair(int version) {
    SSL_CTX_set_min_proto_version(cctx.native_handle(), version);
    SSL_CTX_set_max_proto_version(cctx.native_handle(), version);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client = std::make_unique<asio::ssl::stream<tcp::socket>>(tcp::socket(io), cctx);
    client->next_layer().connect(acceptor.local_endpoint());
    server = std::make_unique<NetStream>(acceptor.accept(), sctx);
    std::error_code sec, cec;
    bool sdone = false, cdone = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { sec = co_await server->handshake(true), sdone = true; },
        asio::detached);
    client->async_handshake(asio::ssl::stream_base::client,
                            [&](std::error_code ec) { cec = ec, cdone = true; });
    io.run_for(10s);
    io.restart();
    EXPECT_TRUE(sdone && cdone);
    EXPECT_FALSE(sec) << sec.message();
    EXPECT_FALSE(cec) << cec.message();
  }
};

// Reads from the server's stream until `want` bytes or an error; the error.
asio::awaitable<std::error_code> readAll(NetStream& s, std::string& got, std::size_t want) {
  while (got.size() < want) {
    if (auto ec = co_await s.fill()) co_return ec;
    auto b = s.buffered();
    got.append(reinterpret_cast<const char*>(b.data()), b.size());
    s.consume(b.size());
  }
  co_return std::error_code();
}

class TlsEngineBulk : public ::testing::TestWithParam<int> {};

TEST_P(TlsEngineBulk, BytesBothWaysWholeAndInOrderAcrossIdleGaps) {
  TlsPair p(GetParam());
  p.server->useLargeBuffer(256 * 1024);
  const std::string up = pattern(3 * 1024 * 1024 + 17, 1);
  const std::string down = pattern(2 * 1024 * 1024 + 5, 2);
  std::string gotUp, gotDown;
  std::error_code upEc, downEc, writeEc;
  bool done = false;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        // The client writes in pieces of many sizes, pausing now and then so
        // that the server's reads find the socket empty and wait.
        std::size_t pos = 0, step = 1;
        while (pos < up.size()) {
          const std::size_t n = std::min(up.size() - pos, step);
          auto [ec, w] =
              co_await asio::async_write(*p.client, asio::buffer(up.data() + pos, n), asTuple);
          if (ec) co_return;
          pos += w;
          step = step * 3 % 70001 + 1;
          if (step % 5 == 0) {
            asio::steady_timer pause(p.io, 2ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
        }
      },
      asio::detached);
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        upEc = co_await readAll(*p.server, gotUp, up.size());
        // One write of many records.
        writeEc = co_await p.server->writeAll(
            std::span(reinterpret_cast<const std::uint8_t*>(down.data()), down.size()));
      },
      asio::detached);
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        gotDown.resize(down.size());
        auto [ec, n] = co_await asio::async_read(*p.client, asio::buffer(gotDown), asTuple);
        downEc = ec;
        gotDown.resize(n);
        done = true;
      },
      asio::detached);
  p.io.run_for(30s);
  EXPECT_TRUE(done);
  EXPECT_FALSE(upEc) << upEc.message();
  EXPECT_FALSE(writeEc) << writeEc.message();
  EXPECT_FALSE(downEc) << downEc.message();
  EXPECT_EQ(gotUp.size(), up.size());
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsEngineBulk,
                         ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION));

// The peer's ends: after close_notify the read gives eof, after a TCP end
// without it stream_truncated; both count as the end of the stream, and the
// bytes before the end arrive first.
TEST(TlsEngineEnd, CloseNotifyIsEofAndABareTcpEndIsTruncated) {
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "close_notify" : "bare TCP end");
    TlsPair p(TLS1_3_VERSION);
    std::string got;
    std::error_code end;
    bool done = false;
    asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
          auto [ec, n] = co_await asio::async_write(
              *p.client, asio::buffer(std::string_view("last words")), asTuple);
          (void)n;
          if (ec) co_return;
          if (notify) {
            auto [sec] = co_await p.client->async_shutdown(asTuple);
            (void)sec;  // it waits for the server's alert, which never comes
          } else {
            // A FIN (a close would reset: the server's tickets are unread).
            p.client->next_layer().shutdown(tcp::socket::shutdown_send);
          }
        },
        asio::detached);
    asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
          end = co_await readAll(*p.server, got, 1 << 20);
          done = true;
          p.server->closeSocket();
        },
        asio::detached);
    p.io.run_for(10s);
    EXPECT_TRUE(done);
    EXPECT_EQ(got, "last words");
    EXPECT_EQ(end, notify ? std::error_code(asio::error::eof)
                          : std::error_code(asio::ssl::error::stream_truncated))
        << end.message();
    EXPECT_TRUE(isEndOfStream(end));
  }
}

// A wait right after a read found the socket empty completes when bytes
// come, and ends with operation_aborted when cancelled, alone or as the
// loser of `||`.
TEST(AsyncWaitArmed, CompletesAtTheNextBytesAndCancels) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  tcp::socket b = acceptor.accept();
  b.non_blocking(true);
  std::vector<std::string> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char buf[16];
        for (int round = 0; round < 3; ++round) {
          std::error_code rec;
          b.read_some(asio::buffer(buf), rec);
          if (rec != asio::error::would_block) {
            seen.push_back("read: " + rec.message());
            co_return;
          }
          if (round == 0) {
            asio::steady_timer later(io, 20ms);
            later.async_wait(
                [&](std::error_code) { asio::write(a, asio::buffer(std::string_view("x"))); });
            auto [ec] = co_await asyncWaitArmed(b, asio::socket_base::wait_read, true, asTuple);
            const std::size_t n = b.read_some(asio::buffer(buf), rec);
            seen.push_back("woken: " + (ec ? ec.message() : std::string("ok")) + ", read " +
                           std::to_string(n));
          } else if (round == 1) {
            asio::steady_timer later(io, 20ms);
            later.async_wait([&](std::error_code) { b.cancel(); });
            auto [ec] = co_await asyncWaitArmed(b, asio::socket_base::wait_read, true, asTuple);
            seen.push_back(ec == asio::error::operation_aborted ? "cancelled"
                                                                : "not cancelled: " + ec.message());
          } else {
            asio::steady_timer limit(io, 20ms);
            auto r = co_await (
                asyncWaitArmed(b, asio::socket_base::wait_read, true, asio::use_awaitable) ||
                limit.async_wait(asio::use_awaitable));
            seen.push_back(r.index() == 1 ? "timed out" : "woken without bytes");
          }
        }
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_EQ(seen, (std::vector<std::string>{"woken: ok, read 1", "cancelled", "timed out"}));
}

}  // namespace
}  // namespace quorvane::net
