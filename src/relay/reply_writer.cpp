#include "relay/reply_writer.hpp"

#include <array>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "net/tcp_conn.hpp"

namespace quorvane::relay {

asio::awaitable<void> writeOwnReply(net::SocketConn& conn, std::string reply) {
  auto sent = co_await conn.write(std::span<const char>(reply.data(), reply.size()));
  if (sent) {
    conn.shutdownSend();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(lingerAfterReply);
    timer.async_wait([&conn](std::error_code e) {
      if (!e) conn.stopReading();
    });
    std::array<char, 4096> sink{};
    std::size_t total = 0;
    while (total < lingerBytes) {
      auto got = co_await conn.read(sink);
      if (!got) break;
      total += *got;
    }
    timer.cancel();
  }
  (void)co_await conn.close();
}

asio::awaitable<void> writeOwnReply(Link& link, std::string reply) {
  if (auto* sock = link.plain()) {
    net::TcpConn conn(std::move(*sock));
    co_await writeOwnReply(conn, std::move(reply));
  } else {
    co_await writeOwnReply(*link.tls(), std::move(reply));
  }
}

}  // namespace quorvane::relay
