// The metrics listener: GET /metrics answers the figures in the Prometheus
// text format; any other path 404. One request per connection. It knows
// nothing of the relay but the function that renders the figures (with
// shards: the sum of every shard's counters and gauges).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

namespace quorvane::relay {

class MetricsListener : public std::enable_shared_from_this<MetricsListener> {
 public:
  MetricsListener(asio::ip::tcp::acceptor acceptor, std::function<std::string()> render);

  // Accepts until stop().
  asio::awaitable<void> run();
  void stop();
  std::string address() const;

 private:
  asio::awaitable<void> serveRequest(asio::ip::tcp::socket sock);

  asio::ip::tcp::acceptor acceptor_;
  std::function<std::string()> render_;
  bool stopping_ = false;
};

}  // namespace quorvane::relay
