/*
 * Serves the metrics text over HTTP, one request per connection. run() accepts in a loop and
 * spawns serveRequest for each socket, which reads a head under a deadline, calls render_ if path
 * and method fit, writes the answer and closes. Both coroutines hold a shared pointer to the
 * listener, so a shared_ptr must own it before run() starts. stop() ends the accept loop but not
 * the requests under way.
 */
#include "relay/metrics_listener.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>

#include "base/socket.hpp"
#include "httpwire/head_reader.hpp"
#include "net/net_stream.hpp"
#include "relay/replies.hpp"

namespace quorvane::relay {
namespace {

// Errors come back as the first value of the result instead of being thrown out of the coroutine.
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t maxMetricsHead = 8 * 1024;
constexpr auto metricsHeadTimeout = std::chrono::seconds(5);

}  // namespace

MetricsListener::MetricsListener(asio::ip::tcp::acceptor acceptor,
                                 std::function<std::string()> render)
    : acceptor_(std::move(acceptor)), render_(std::move(render)) {}

void MetricsListener::stop() {
  // Set before the close, so that the accept it aborts finds the flag and leaves the loop without
  // the pause.
  stopping_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
}

std::string MetricsListener::address() const {
  std::error_code ec;
  return net::endpointText(acceptor_.local_endpoint(ec));
}

asio::awaitable<void> MetricsListener::run() {
  auto self = shared_from_this();
  while (!stopping_ && acceptor_.is_open()) {
    auto [ec, sock] = co_await acceptor_.async_accept(asTuple);
    if (stopping_) break;
    if (ec) {
      // An accept that keeps failing at once, as when descriptors run out, would otherwise spin
      // this loop.
      asio::steady_timer pause(acceptor_.get_executor());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asTuple);
      continue;
    }
    asio::co_spawn(acceptor_.get_executor(), serveRequest(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> MetricsListener::serveRequest(asio::ip::tcp::socket sock) {
  auto self = shared_from_this();
  httpwire::HeadReader reader(maxMetricsHead);
  std::string bytes;
  asio::steady_timer timer(sock.get_executor());
  // One deadline for the whole head; reads do not extend it.
  timer.expires_after(metricsHeadTimeout);
  timer.async_wait([&sock](std::error_code e) {
    std::error_code ignored;
    if (!e) sock.cancel(ignored);
  });
  auto status = httpwire::HeadReader::Status::needMore;
  while ((status = reader.feed(bytes)) == httpwire::HeadReader::Status::needMore) {
    std::size_t had = bytes.size();
    // Grown for the read, then cut to what came: with 300 bytes held and 200 read, the size goes
    // to 1324 and then 500.
    bytes.resize(had + 1024);
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(bytes.data() + had, 1024), asTuple);
    bytes.resize(had + n);
    if (rec) break;
  }
  timer.cancel();
  std::string answer;
  if (status != httpwire::HeadReader::Status::done) {
    answer = ownReply(400, "malformed request");
  } else {
    std::string_view target = reader.head().target;
    target = target.substr(0, target.find('?'));
    const std::string& method = reader.head().method;
    if (target != "/metrics") {
      answer = ownReply(404, "metrics are at /metrics");
    } else if (method != "GET" && method != "HEAD") {
      answer = ownReply(405, "GET only", "Allow: GET, HEAD\r\n");
    } else {
      // Rendered for HEAD too, as Content-Length tells the size a GET would get.
      std::string body = render_();
      answer = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
          "Content-Length: {}\r\nConnection: close\r\n\r\n",
          body.size());
      if (method == "GET") answer += body;
    }
  }
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(answer), asTuple);
  (void)ec;
  (void)n;
  std::error_code ignored;
  sock.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  base::closeSocket(sock);
}

}  // namespace quorvane::relay
