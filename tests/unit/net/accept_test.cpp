// Accepting with net::accept: connections already waiting and one that comes
// later, each socket non-blocking from the start, with the client's address,
// usable by Asio's operations; a closed listener ends the wait.
#include "net/accept.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace quorvane::net {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
// With this token async_read hands back its error as a value. A failed read then turns into text
// in seen instead of an exception leaving the coroutine.
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

TEST(Accept, WaitingAndLaterConnectionsComeNonBlockingWithTheirAddress) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, so the clients must ask local_endpoint() for the real
  // one.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back(io);
    // The blocking connect returns before anything calls accept, because the system completes
    // connections into the listen queue. The first two rounds of the loop find these two there.
    clients.back().connect(acceptor.local_endpoint());
  }
  std::vector<std::string> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          if (i == 2) {
            // Nobody waiting: the accept waits for the third client.
            asio::steady_timer later(io, 20ms);
            later.async_wait([&](std::error_code) {
              // Growing the vector here may move the sockets, which is harmless: the coroutine
              // looks up clients[i] afresh after its accept returns.
              clients.emplace_back(io);
              clients.back().connect(acceptor.local_endpoint());
            });
          }
          tcp::endpoint remote;
          auto [ec, sock] = co_await accept(acceptor, remote);
          if (ec) {
            seen.push_back("failed: " + ec.message());
            co_return;
          }
          // Clients connect one after another, so the accept of round i is matched with client i.
          // The address the server side sees must be that client's local one.
          const bool sameAddress = remote == clients[static_cast<std::size_t>(i)].local_endpoint();
          // This blocks the only thread running io, but two bytes fit the socket's send buffer, so
          // it returns without a reader.
          asio::write(clients[static_cast<std::size_t>(i)], asio::buffer(std::string_view("hi")));
          char buf[2];
          auto [rec, n] = co_await asio::async_read(sock, asio::buffer(buf), asTuple);
          seen.push_back(std::string(sock.non_blocking() ? "non-blocking" : "blocking") +
                         (sameAddress ? ", its address, " : ", another address, ") +
                         (rec ? rec.message() : std::string(buf, n)));
        }
        // A closed listener ends a waiting accept.
        asio::steady_timer later(io, 20ms);
        later.async_wait([&](std::error_code) { acceptor.close(); });
        tcp::endpoint remote;
        auto [ec, sock] = co_await accept(acceptor, remote);
        seen.push_back(ec == asio::error::operation_aborted ? "aborted"
                                                            : "not aborted: " + ec.message());
      },
      asio::detached);
  // The run ends early once the coroutine is through. A wait that never ends shows up after five
  // seconds as missing entries in seen, not as a hanging test.
  io.run_for(5s);
  EXPECT_EQ(seen, (std::vector<std::string>{"non-blocking, its address, hi",
                                            "non-blocking, its address, hi",
                                            "non-blocking, its address, hi", "aborted"}));
}

}  // namespace
}  // namespace quorvane::net
