// The TCP stream's errors on a real loopback connection: a reset by the peer
// carries its identity (the Yamux session ends quietly on it), other failures
// carry none, and both texts name the two endpoints.
#include "net/net_stream.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/socket_base.hpp>
#include <asio/write.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::net {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected loopback pair: the stream under test and the peer's socket.
struct Pair {
  asio::io_context io;
  std::unique_ptr<NetStream> stream;
  std::optional<tcp::socket> peer;

  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    peer.emplace(acceptor.accept());
    stream = std::make_unique<NetStream>(std::move(client));
  }

  // The error of one fill() on the stream, the loop bounded in time.
  std::error_code fillOnce() {
    std::optional<std::error_code> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await stream->fill(); }, asio::detached);
    io.run_for(5s);
    EXPECT_TRUE(got.has_value()) << "fill did not complete";
    return got.value_or(std::error_code());
  }

  std::string endpoints() const {
    return endpointText(stream->socket().local_endpoint()) + "->" +
           endpointText(stream->socket().remote_endpoint());
  }
};

TEST(NetStreamError, ResetByThePeerHasItsIdentity) {
  Pair p;
  const std::string names = p.endpoints();
  // A zero linger time makes the close send RST instead of FIN.
  p.peer->set_option(asio::socket_base::linger(true, 0));
  p.peer->close();
  std::error_code ec = p.fillOnce();
  ASSERT_TRUE(ec);
#ifdef _WIN32
  // Under wine, where the Windows tests run, a zero-linger close still sends
  // FIN: there is no reset to observe.
  if (isEndOfStream(ec)) GTEST_SKIP() << "the peer's close arrived as FIN, not RST (wine)";
#endif
  base::Error e = p.stream->error("read", ec);
  EXPECT_TRUE(e.isConnectionReset());
  EXPECT_EQ(e.text(), "read tcp " + names + ": connection reset by peer");
  // Wrapping keeps it.
  EXPECT_TRUE(e.wrap("sessão").isConnectionReset());
}

TEST(NetStreamError, OtherFailuresAndTheEndOfStreamHaveNone) {
  Pair p;
  const std::string names = p.endpoints();
  p.peer->close();  // FIN
  std::error_code ec = p.fillOnce();
  EXPECT_TRUE(isEndOfStream(ec)) << ec.message();
  base::Error refused =
      p.stream->error("write", asio::error::connection_refused);
  EXPECT_FALSE(refused.isConnectionReset());
  EXPECT_EQ(refused.text(), "write tcp " + names + ": connection refused");
}

// Addresses as text: the same as asio's own to_string(), digits of every
// width in every place; IPv6 as it is; endpoints with their port.
TEST(NetStreamError, AddressesReadAsAsioWritesThem) {
  for (const char* text : {"0.0.0.0", "255.255.255.255", "127.0.0.1", "10.0.100.9", "1.20.3.40",
                           "99.100.199.200", "9.10.99.101", "::1", "2001:db8::ff00:42:8329",
                           "::ffff:192.0.2.1"}) {
    const auto a = asio::ip::make_address(text);
    EXPECT_EQ(addressText(a), a.to_string()) << text;
  }
  EXPECT_EQ(endpointText(tcp::endpoint(asio::ip::make_address("192.0.2.10"), 8080)), "192.0.2.10:8080");
  EXPECT_EQ(endpointText(tcp::endpoint(asio::ip::make_address("::1"), 443)), "[::1]:443");
}

// A server's stream with the large buffer: bytes that come in bursts, with
// the stream idle (its buffer let go) in between, arrive whole and in order,
// and a preload is read first.
TEST(NetStreamLargeBuffer, BurstsAndIdleGapsKeepEveryByteInOrder) {
  Pair p;
  p.stream->useLargeBuffer(64 * 1024);
  ASSERT_TRUE(p.stream->preload(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>("pre"), 3)));
  std::string sent = "pre";
  std::string got;
  bool failed = false;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> out(5000);
        for (int burst = 0; burst < 3; ++burst) {
          std::string chunk;
          for (int i = 0; i < 40000; ++i) chunk += static_cast<char>('a' + (i * 7 + burst) % 26);
          sent += chunk;
          // Small enough for the socket buffers of every platform: the
          // blocking write cannot wait for this same thread to read.
          asio::write(*p.peer, asio::buffer(chunk));
          while (got.size() < sent.size()) {
            std::size_t n = 0;
            if (co_await p.stream->readSome(out, n)) {
              failed = true;
              co_return;
            }
            got.append(reinterpret_cast<const char*>(out.data()), n);
          }
          // Nothing to read now: the next read waits with the buffer let go.
          asio::steady_timer pause(p.io, 20ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  p.io.run_for(10s);
  EXPECT_FALSE(failed);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

}  // namespace
}  // namespace quorvane::net
