// The server side of a TLS connection as a byte stream, on a real loopback
// connection with a client made of Asio's TLS stream: bytes both ways, the
// half-close (close_notify, then reading goes on) and the end of stream.
#include "net/tls_conn.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "self_signed.hpp"

namespace quorvane::net {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string text(const char* data, std::size_t n) { return std::string(data, n); }

asio::awaitable<base::Result<std::size_t>> writeText(TlsConn& c, std::string_view s) {
  co_return co_await c.write(std::span<const char>(s.data(), s.size()));
}

// Each TLS version: the relay accepts both.
class TlsConnHalfClose : public ::testing::TestWithParam<int> {};

TEST_P(TlsConnHalfClose, AfterItsCloseNotifyTheServerStillReadsUntilThePeerEnds) {
  asio::io_context io;
  auto sctx = testing::selfSignedServerContext();
  SSL_CTX_set_max_proto_version(sctx->native_handle(), GetParam());
  asio::ssl::context cctx(asio::ssl::context::tls_client);
  cctx.set_verify_mode(asio::ssl::verify_none);

  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ssl::stream<tcp::socket> client(tcp::socket(io), cctx);
  client.next_layer().connect(acceptor.local_endpoint());
  auto accepted = std::make_unique<NetStream>(acceptor.accept(), sctx);

  std::string serverSaw, clientSaw;
  bool serverDone = false, clientDone = false;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto hec = co_await accepted->handshake(true);
        if (hec) {
          serverSaw += "handshake failed: " + hec.message();
          co_return;
        }
        auto conn = std::make_shared<TlsConn>(std::move(accepted));
        char buf[8192];
        // The first bytes through waitReadable() and readNow(), as the
        // relay's copy loop takes them.
        co_await conn->waitReadable();
        auto now = conn->readNow(buf);
        if (!now || !*now) co_return;
        serverSaw += text(buf, **now) + "|";
        auto w = co_await writeText(*conn, "down");
        if (!w) co_return;
        conn->shutdownSend();
        // Reading goes on after this end's close_notify.
        for (int i = 0; i < 10; ++i) {
          auto r = co_await conn->read(buf);
          if (!r) {
            serverSaw += r.error().isEof() ? "eof" : "error: " + r.error().text();
            break;
          }
          serverSaw += text(buf, *r) + "|";
        }
        (void)co_await conn->close();
        serverDone = true;
      },
      asio::detached);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [hec] = co_await client.async_handshake(asio::ssl::stream_base::client, asTuple);
        if (hec) co_return;
        auto [w1, n1] =
            co_await asio::async_write(client, asio::buffer(std::string_view("up1")), asTuple);
        if (w1) co_return;
        char buf[64];
        for (int i = 0; i < 10; ++i) {
          auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asTuple);
          clientSaw += text(buf, n);
          if (ec) {
            clientSaw += ec == asio::error::eof ? "|eof" : "|" + ec.message();
            break;
          }
        }
        // The server's close_notify ended only its direction.
        auto [w2, n2] =
            co_await asio::async_write(client, asio::buffer(std::string_view("up2")), asTuple);
        if (w2) co_return;
        auto [sec] = co_await client.async_shutdown(asTuple);
        (void)sec;
        clientDone = true;
      },
      asio::detached);

  io.run_for(10s);
  EXPECT_TRUE(serverDone);
  EXPECT_TRUE(clientDone);
  EXPECT_EQ(clientSaw, "down|eof");
  EXPECT_EQ(serverSaw, "up1|up2|eof");
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsConnHalfClose,
                         ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION));

}  // namespace
}  // namespace quorvane::net
