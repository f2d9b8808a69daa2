// Connections to this machine that are made by the time connect() returns.
// The first of a turn of the event loop goes on at once; the others of the
// same turn go on after the turn, so that a burst is all connected before any
// of it goes on. And the non-blocking socket openNonBlocking makes.
#include "net/connect.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/spawn.hpp"

namespace quorvane::net {
namespace {

#if !defined(_WIN32)  // Windows: Asio's connect, which always completes through the event loop

using asio::ip::tcp;
using ::testing::ElementsAre;

asio::awaitable<void> connectAndLog(tcp::endpoint ep, std::vector<std::string>* log, std::string name) {
  tcp::socket sock(co_await asio::this_coro::executor);
  sock.open(tcp::v4());
  sock.non_blocking(true);
  std::error_code ec = co_await connectSocket(sock, ep);
  log->push_back(ec ? name + ": " + ec.message() : name);
}

TEST(ConnectSocket, TheFirstConnectionOfATurnGoesOnAtOnceTheOthersAfterTheTurn) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint ep = acceptor.local_endpoint();  // the backlog takes the connections
  std::vector<std::string> log;
  std::vector<std::vector<std::string>> seen;  // the log right after each start
  auto start = [&](const char* name) {
    base::spawnDetached(io.get_executor(), connectAndLog(ep, &log, name));
    seen.push_back(log);
  };
  asio::post(io, [&] {
    start("a");
    start("b");
    start("c");
    // The next turn: "b" and "c" have gone on; the first connection of this
    // turn goes on at once again.
    asio::post(io, [&] { asio::post(io, [&] { start("d"); }); });
  });
  io.run_for(std::chrono::seconds(10));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_THAT(seen[0], ElementsAre("a"));
  EXPECT_THAT(seen[1], ElementsAre("a"));
  EXPECT_THAT(seen[2], ElementsAre("a"));
  EXPECT_THAT(seen[3], ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(log, ElementsAre("a", "b", "c", "d"));
}
#endif

// A socket opened by openNonBlocking is non-blocking, connects, carries
// bytes both ways through Asio's operations, and closes.
TEST(OpenNonBlocking, ConnectsAndCarriesBytes) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io,
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string seen;
  // (Named: the coroutine refers to its captures for as long as it runs.)
  auto run = [&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket sock(io);
    if (auto ec = openNonBlocking(sock, asio::ip::tcp::v4())) {
      seen = "open: " + ec.message();
      co_return;
    }
    seen = sock.non_blocking() ? "non-blocking" : "blocking";
    if (auto ec = co_await connectSocket(sock, acceptor.local_endpoint())) {
      seen += ", connect: " + ec.message();
      co_return;
    }
    asio::ip::tcp::socket peer = acceptor.accept();
    asio::write(peer, asio::buffer(std::string_view("up")));
    char buf[2];
    auto [ec, n] = co_await asio::async_read(sock, asio::buffer(buf),
                                             asio::experimental::as_tuple(asio::use_awaitable));
    seen += ", read " + (ec ? ec.message() : std::string(buf, n));
    sock.close();
    char end[1];
    std::error_code pec;
    peer.read_some(asio::buffer(end), pec);
    seen += pec == asio::error::eof ? ", closed" : ", not closed: " + pec.message();
  };
  base::spawnDetached(io.get_executor(), run());
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(seen, "non-blocking, read up, closed");
}

}  // namespace
}  // namespace quorvane::net
