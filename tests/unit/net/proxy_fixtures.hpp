// Loopback fixtures for the proxy tests: a scripted one-connection proxy, a
// TCP connect function for the dial's TCP step, and a driver that runs one
// proxy dial on a fresh io_context with a bounded run time.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/url.hpp"
#include "net/proxy.hpp"

namespace quorvane::net::proxytest {

using asio::ip::tcp;
using namespace std::chrono_literals;
inline constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Runs the loop until `done` holds, at most `limit` (every loop is bounded).
template <class Pred>
bool runUntil(asio::io_context& io, Pred done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_one_for(10ms);
  }
  return done();
}

// The dial's TCP step for tests: resolves and connects, recording each call.
// With `refuse` set it records the call and fails without connecting.
struct Connector {
  std::vector<std::string> calls;  // "host port"
  bool refuse = false;

  TcpConnectFn fn() {
    return [this](tcp::socket& sock, std::string_view host,
                  std::string_view port) -> asio::awaitable<base::Status> {
      calls.push_back(std::string(host) + " " + std::string(port));
      if (refuse) co_return base::fail("dial tcp: refused by the test");
      tcp::resolver resolver(sock.get_executor());
      auto [rec, results] =
          co_await resolver.async_resolve(std::string(host), std::string(port), asTuple);
      if (rec) co_return base::fail("dial tcp: lookup " + std::string(host) + ": " + rec.message());
      auto [cec, ep] = co_await asio::async_connect(sock, results, asTuple);
      if (cec)
        co_return base::fail("dial tcp " + std::string(host) + ":" + std::string(port) + ": " +
                             cec.message());
      sock.set_option(tcp::no_delay(true));
      co_return base::Status{};
    };
  }
};

// A proxy stand-in on 127.0.0.1 that takes one connection, writes `reply` at
// once (ahead of the client's requests; TCP keeps it until the client reads),
// optionally ends its sending side, and records everything the client sends
// until the client closes.
class CannedProxy {
 public:
  CannedProxy(asio::io_context& io, std::string reply, bool endAfterReply)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port_(std::to_string(acceptor_.local_endpoint().port())),
        reply_(std::move(reply)),
        endAfterReply_(endAfterReply) {
    asio::co_spawn(io, serve(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }

  std::string port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + port(); }
  const std::string& received() const { return received_; }
  bool finished() const { return finished_; }

 private:
  asio::awaitable<void> serve() {
    auto [aec, sock] = co_await acceptor_.async_accept(asTuple);
    if (aec) co_return;
    acceptor_.close();
    if (!reply_.empty()) co_await asio::async_write(sock, asio::buffer(reply_), asTuple);
    std::error_code ignored;
    if (endAfterReply_) sock.shutdown(tcp::socket::shutdown_send, ignored);
    char buf[4096];
    for (int i = 0; i < 100000; ++i) {
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asTuple);
      if (rec) break;
      received_.append(buf, n);
    }
    finished_ = true;
  }

  tcp::acceptor acceptor_;
  std::string port_;
  std::string reply_;
  bool endAfterReply_;
  std::string received_;
  bool finished_ = false;
};

// A loopback TCP echo server for one connection: the target behind a real proxy.
class EchoTarget {
 public:
  explicit EchoTarget(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port_(std::to_string(acceptor_.local_endpoint().port())) {
    asio::co_spawn(io, serve(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  std::string port() const { return port_; }
  int connections() const { return connections_; }

 private:
  asio::awaitable<void> serve() {
    auto [aec, sock] = co_await acceptor_.async_accept(asTuple);
    if (aec) co_return;
    ++connections_;
    acceptor_.close();
    char buf[4096];
    for (int i = 0; i < 100000; ++i) {
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asTuple);
      if (rec) break;
      auto [wec, w] = co_await asio::async_write(sock, asio::buffer(buf, n), asTuple);
      if (wec) break;
    }
  }

  tcp::acceptor acceptor_;
  std::string port_;
  int connections_ = 0;
};

struct DialOutcome {
  std::optional<base::Status> status;  // nothing when the time limit won
  std::string tunnel;                  // bytes read through the tunnel afterwards
  bool socketOpenAfter = false;        // the socket's state when the dial returned
};

struct DialPlan {
  explicit DialPlan(std::string url) : proxyUrl(std::move(url)) {}
  std::string proxyUrl;
  std::string targetHost = "relay.example";
  std::string targetPort = "443";
  std::string send;                      // written through the tunnel after success
  std::size_t readAfter = 0;             // bytes read through the tunnel after success
  std::chrono::milliseconds limit = 5s;  // stands in for the dial's time limit
};

// Runs one proxy dial with the plan's time limit and closes the socket.
inline DialOutcome runDial(asio::io_context& io, Connector& connector, const DialPlan& plan) {
  using namespace asio::experimental::awaitable_operators;
  DialOutcome out;
  bool done = false;
  auto url = base::parseUrl(plan.proxyUrl);
  if (!url) {
    out.status = std::unexpected(url.error());
    return out;
  }
  auto client = [&]() -> asio::awaitable<void> {
    tcp::socket sock(io);
    asio::steady_timer timer(io, plan.limit);
    auto connectFn = connector.fn();
    auto which =
        co_await (dialThroughProxy(sock, *url, plan.targetHost, plan.targetPort, connectFn) ||
                  timer.async_wait(asTuple));
    if (which.index() == 0) {
      out.status = std::get<0>(which);
      out.socketOpenAfter = sock.is_open();
      if (*out.status && sock.is_open()) {
        if (!plan.send.empty()) co_await asio::async_write(sock, asio::buffer(plan.send), asTuple);
        if (plan.readAfter > 0) {
          out.tunnel.resize(plan.readAfter);
          auto [rec, n] = co_await asio::async_read(sock, asio::buffer(out.tunnel), asTuple);
          out.tunnel.resize(n);
        }
      }
    }
    std::error_code ignored;
    sock.close(ignored);
    done = true;
  };
  asio::co_spawn(io, client(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  runUntil(
      io, [&] { return done; }, plan.limit + 5s);
  return out;
}

// The error text of a failed dial, "ok", or "time limit".
inline std::string outcomeText(const DialOutcome& o) {
  if (!o.status) return "time limit";
  return *o.status ? std::string("ok") : o.status->error().text();
}

}  // namespace quorvane::net::proxytest
