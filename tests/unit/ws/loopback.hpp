// Loopback fixtures for the WebSocket tests: a raw server written with plain
// sockets that answers the upgrade and then sends whatever bytes a test
// needs (masked frames, bad opcodes, cut frames), and a reader of the
// client's frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "ws/handshake.hpp"

namespace quorvane::ws::test {

inline constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
using tcp = asio::ip::tcp;

// Runs body on io until it finishes, at most `limit`; fails the test when
// the limit passes first.
template <class F>
void runLoop(asio::io_context& io, F body, std::chrono::seconds limit = std::chrono::seconds(20)) {
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    done = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(limit);
  EXPECT_TRUE(done) << "test body did not finish in time";
}

inline std::string bytesOf(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// A frame as the server sends it (unmasked unless a key is given).
inline std::string serverFrame(int b0, std::string_view payload,
                               std::optional<std::uint32_t> mask = std::nullopt) {
  std::string f(1, static_cast<char>(b0));
  std::uint8_t maskBit = mask ? 0x80 : 0;
  if (payload.size() <= 125) {
    f += static_cast<char>(maskBit | payload.size());
  } else if (payload.size() <= 0xffff) {
    f += static_cast<char>(maskBit | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  }
  std::string p(payload);
  if (mask) {
    char k[4];
    std::memcpy(k, &*mask, 4);
    f.append(k, 4);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] ^= k[i % 4];
  }
  return f + p;
}

struct ClientFrame {
  bool fin = false;
  bool rsv1 = false;
  int opcode = -1;
  bool masked = false;
  std::uint32_t key = 0;
  std::string payload;  // unmasked
};

// Reads one frame the client sent; nothing at the end of the stream.
inline asio::awaitable<std::optional<ClientFrame>> readClientFrame(tcp::socket& s) {
  std::uint8_t h[2];
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(h), asTuple);
  if (ec) co_return std::nullopt;
  ClientFrame f;
  f.fin = h[0] & 0x80;
  f.rsv1 = h[0] & 0x40;
  f.opcode = h[0] & 0x0f;
  f.masked = h[1] & 0x80;
  std::uint64_t len = h[1] & 0x7f;
  if (len >= 126) {
    std::uint8_t ext[8];
    std::size_t k = len == 126 ? 2 : 8;
    std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(ext, k), asTuple);
    if (ec) co_return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < k; ++i) len = (len << 8) | ext[i];
  }
  std::uint8_t key[4] = {};
  if (f.masked) {
    std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(key), asTuple);
    if (ec) co_return std::nullopt;
  }
  f.payload.resize(len);
  std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(f.payload), asTuple);
  if (ec) co_return std::nullopt;
  std::memcpy(&f.key, key, 4);
  for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= static_cast<char>(key[i % 4]);
  co_return f;
}

// A server on 127.0.0.1 that takes one connection at a time.
class RawServer {
 public:
  explicit RawServer(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path = "/") const {
    return "ws://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  tcp::acceptor& acceptor() { return acceptor_; }

  // Accepts a connection and reads nothing.
  asio::awaitable<tcp::socket> acceptAny() {
    auto [ec, s] = co_await acceptor_.async_accept(asTuple);
    EXPECT_FALSE(ec) << ec.message();
    co_return std::move(s);
  }

  // Accepts a connection and reads the request head (kept in `request`).
  asio::awaitable<tcp::socket> acceptRequest() {
    auto [ec, s] = co_await acceptor_.async_accept(asTuple);
    EXPECT_FALSE(ec) << ec.message();
    s.set_option(tcp::no_delay(true));
    asio::streambuf buf;
    auto [rec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", asTuple);
    EXPECT_FALSE(rec) << rec.message();
    request.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    EXPECT_EQ(buf.size(), n) << "client sent bytes behind its request";
    co_return std::move(s);
  }

  // Accepts and answers with 101; the `extra` header lines and then the
  // `tail` bytes leave in the same write as the response head.
  asio::awaitable<tcp::socket> acceptUpgrade() {
    tcp::socket s = co_await acceptRequest();
    std::string key;
    auto pos = request.find("Sec-WebSocket-Key: ");
    if (pos != std::string::npos) key = request.substr(pos + 19, 24);
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + acceptValue(key) + "\r\n" + extra + "\r\n" + tail;
    co_await asio::async_write(s, asio::buffer(answer), asTuple);
    co_return std::move(s);
  }

  std::string request;
  std::string extra;
  std::string tail;

 private:
  tcp::acceptor acceptor_;
};

}  // namespace quorvane::ws::test
