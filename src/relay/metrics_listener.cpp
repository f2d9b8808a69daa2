// The metrics listener: GET /metrics answers the figures in the Prometheus
// text format; any other path 404. One request per connection.
#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/platform.hpp"
#include "base/socket.hpp"
#include "httpwire/head_reader.hpp"
#include "relay/replies.hpp"
#include "relay/server.hpp"

namespace quorvane::relay {
namespace {

// Completions hand back the error code in a tuple instead of throwing, so the loops below can
// treat a failed accept or read as an ordinary value.
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t maxMetricsHead = 8 * 1024;
// Covers the whole head: the timer is set once and not restarted by a read, so a client that
// trickles bytes gains no extra time.
constexpr auto metricsHeadTimeout = std::chrono::seconds(5);

}  // namespace

// A plain function, not a coroutine: it does not suspend between reading one figure and the next.
// Its cost grows with the number of live tunnels.
std::string Server::renderMetricsNow() const {
  Gauges g;
  g.tunnelsOpen = tunnels_.size();
  g.publicOpen = openPublic_;
  g.bufferedBytes = meter_->bytes();
  g.bufferCap = meter_->cap();
  g.addressesTracked = limits_.size();
  for (const auto& [name, t] : tunnels_) {
    g.streamsOpen += t->session->numStreams();
    g.bytesIn += t->bytesIn;
    g.bytesOut += t->bytesOut;
    if (cfg_.metricsPerTunnel)
      g.tunnels.push_back({name, t->open, t->streams, t->bytesIn, t->bytesOut});
  }
  // Sorting by name keeps the order of the series independent of how tunnels_ iterates.
  std::sort(g.tunnels.begin(), g.tunnels.end(),
            [](const TunnelFigures& a, const TunnelFigures& b) { return a.name < b.name; });
  g.residentBytes = base::platform::residentBytes();
  g.openDescriptors = base::platform::openDescriptors();
  return renderMetrics(metrics_, g);
}

asio::awaitable<void> Server::serveMetrics() {
  // Keeps the server alive while this detached coroutine is suspended.
  auto self = shared_from_this();
  while (!stopping_ && metricsAcceptor_ && metricsAcceptor_->is_open()) {
    auto [ec, sock] = co_await metricsAcceptor_->async_accept(asTuple);
    // Stop closes the acceptor, which ends the pending accept with an error. Testing this before
    // ec leaves at once, without the pause below.
    if (stopping_) break;
    if (ec) {
      // Without the pause, a lasting failure such as running out of descriptors would make this
      // loop spin.
      asio::steady_timer pause(ex_);
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asTuple);
      continue;
    }
    // A task per connection, so a slow scraper does not hold up the next accept.
    asio::co_spawn(ex_, serveMetricsRequest(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> Server::serveMetricsRequest(asio::ip::tcp::socket sock) {
  auto self = shared_from_this();
  httpwire::HeadReader reader(maxMetricsHead);
  std::string bytes;
  asio::steady_timer timer(ex_);
  timer.expires_after(metricsHeadTimeout);
  // On expiry the read under way is cancelled and returns an error. The loop below then ends with
  // status still needMore, and the client gets the 400. A cancelled wait arrives with e set and
  // leaves the socket alone.
  timer.async_wait([&sock](std::error_code e) {
    std::error_code ignored;
    if (!e) sock.cancel(ignored);
  });
  auto status = httpwire::HeadReader::Status::needMore;
  while ((status = reader.feed(bytes)) == httpwire::HeadReader::Status::needMore) {
    std::size_t had = bytes.size();
    // Grown for the read, then cut to what arrived: with 1024 bytes held and 200 read, the size
    // goes to 2048 and back to 1224. The reader is given the whole buffer again, not just the new
    // part.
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
    // With no '?' find gives npos and the whole target is kept; /metrics?x=1 becomes /metrics.
    target = target.substr(0, target.find('?'));
    const std::string& method = reader.head().method;
    // The path is tested before the method, so a POST to another path gets 404, not 405.
    if (target != "/metrics") {
      answer = ownReply(404, "metrics are at /metrics");
    } else if (method != "GET" && method != "HEAD") {
      answer = ownReply(405, "GET only", "Allow: GET, HEAD\r\n");
    } else {
      std::string body = renderMetricsNow();
      // HEAD gets the Content-Length that GET would have, without the body.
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
