// Reads that are skipped on a guess: after reads that found nothing, a read
// that no readiness event announced is not tried, and the wait that follows
// must still see bytes that were already there when it started (they raised
// no new event). A wait that missed them would hang the connection.
#include "net/read_guess.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/net_stream.hpp"
#include "net/tcp_conn.hpp"

namespace quorvane::net {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(ReadGuess, SkipsAfterMissesProbesNowAndThenAndTrustsAHit) {
  ReadGuess g;
  for (int i = 0; i < ReadGuess::missLimit; ++i) {
    ASSERT_TRUE(g.worthTrying());
    g.record(false);
  }
  int tried = 0;
  for (int i = 0; i < 3 * ReadGuess::probeEvery; ++i) {
    if (g.worthTrying()) {
      ++tried;
      g.record(false);
    }
  }
  EXPECT_EQ(tried, 3);  // one probe in every probeEvery
  // A probe that finds bytes makes every read worth trying again.
  while (!g.worthTrying()) {
  }
  g.record(true);
  for (int i = 0; i < ReadGuess::probeEvery; ++i) EXPECT_TRUE(g.worthTrying());
}

struct Loopback {
  asio::io_context io;
  std::optional<tcp::socket> ours;
  std::optional<tcp::socket> peer;

  Loopback() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ours.emplace(io);
    ours->connect(acceptor.local_endpoint());
    peer.emplace(acceptor.accept());
  }

  // Writes text and waits (bounded) until `at` has that much to read.
  void send(const std::string& text, tcp::socket& at) {
    asio::write(*peer, asio::buffer(text));
    for (int i = 0; i < 200 && at.available() < text.size(); ++i) {
      asio::steady_timer t(io, 1ms);
      t.wait();
    }
    ASSERT_GE(at.available(), text.size());
  }
};

// The connection is written to after reads found nothing, so the next read
// is skipped although the bytes are there; the wait must end at once, and
// the read after it is tried whatever the guess.
TEST(ReadGuess, TcpConnWaitSeesBytesThatCameBeforeASkippedRead) {
  Loopback l;
  TcpConn conn(std::move(*l.ours));
  l.ours.reset();
  std::vector<char> buf(64);
  TcpConn::readGuess() = ReadGuess{};
  for (int i = 0; i < ReadGuess::missLimit; ++i) ASSERT_FALSE(conn.readNow(buf).has_value());
  l.send("hello", conn.socket());
  ASSERT_FALSE(conn.readNow(buf).has_value()) << "the read was not skipped";
  ASSERT_EQ(conn.socket().available(), 5u);

  std::optional<std::string> got;
  asio::co_spawn(
      l.io,
      [&]() -> asio::awaitable<void> {
        co_await conn.waitReadable();
        auto n = conn.readNow(buf);
        got = n && *n ? std::string(buf.data(), **n) : std::string("no read");
      },
      asio::detached);
  l.io.run_for(2s);
  ASSERT_TRUE(got.has_value()) << "the wait did not end";
  EXPECT_EQ(*got, "hello");
}

// The relay's large-buffer stream waits without a buffer once a read found
// nothing. Rounds that leave it waiting before the peer writes teach it to
// skip the read before the wait; the later rounds write first, so a wait
// after a skipped read starts with the bytes already there.
TEST(ReadGuess, LargeBufferStreamLosesNoBytesAroundSkippedReads) {
  Loopback l;
  NetStream stream(std::move(*l.ours));
  l.ours.reset();
  stream.useLargeBuffer(64 * 1024);
  std::string sent;
  std::string got;
  bool failed = false;
  asio::co_spawn(
      l.io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> out(256);
        for (int round = 0; round < 4 * ReadGuess::probeEvery && !failed; ++round) {
          const std::string piece = "round " + std::to_string(round) + ";";
          sent += piece;
          const bool writeFirst = round >= 4;
          if (writeFirst) l.send(piece, stream.socket());
          asio::steady_timer later(l.io, 2ms);
          if (!writeFirst) {
            later.async_wait([&](std::error_code) { asio::write(*l.peer, asio::buffer(piece)); });
          }
          while (got.size() < sent.size()) {
            std::size_t n = 0;
            if (co_await stream.readSome(out, n)) {
              failed = true;
              co_return;
            }
            got.append(reinterpret_cast<const char*>(out.data()), n);
          }
        }
      },
      asio::detached);
  l.io.run_for(10s);
  EXPECT_FALSE(failed);
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace quorvane::net
