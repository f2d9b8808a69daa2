// bench-slow-server: a local application that accepts connections, reads and
// discards what arrives and never answers, holding every request open until
// its client goes away. Used to count what an idle open request costs.
//
// stdout: one JSON line {"port":N} once it listens; SIGUSR1 prints
// {"open":N,"accepted":M} on stderr; SIGUSR2 closes every open connection.
// Options: --host H (127.0.0.1) --port N (0)
#include <asio.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>

using asio::ip::tcp;

namespace {

std::size_t openCount = 0;
std::size_t acceptedCount = 0;
char sink[4096];
std::unordered_map<tcp::socket*, std::shared_ptr<tcp::socket>> conns;

void forget(const std::shared_ptr<tcp::socket>& sock) {
  if (conns.erase(sock.get())) --openCount;
}

void watch(std::shared_ptr<tcp::socket> sock) {
  sock->async_wait(tcp::socket::wait_read, [sock](const asio::error_code& ec) {
    if (ec) return forget(sock);
    asio::error_code rec;
    std::size_t n = sock->read_some(asio::buffer(sink), rec);
    if (rec == asio::error::would_block || (!rec && n > 0)) {
      watch(sock);
      return;
    }
    forget(sock);  // end of stream or error: let it go
  });
}

void closeAll(asio::signal_set& sig) {
  sig.async_wait([&sig](const asio::error_code& ec, int) {
    if (ec) return;
    auto all = std::move(conns);
    conns.clear();
    openCount = 0;
    for (auto& [raw, sock] : all) {
      asio::error_code ignored;
      sock->close(ignored);
    }
    std::fprintf(stderr, "{\"open\":%zu,\"accepted\":%zu}\n", openCount, acceptedCount);
    closeAll(sig);
  });
}

void acceptLoop(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](const asio::error_code& ec, tcp::socket s) {
    if (!ec) {
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      asio::error_code ignored;
      sock->non_blocking(true, ignored);
      conns.emplace(sock.get(), sock);
      ++openCount;
      ++acceptedCount;
      watch(sock);
    }
    acceptLoop(acceptor);
  });
}

void reportOnSignal(asio::signal_set& sig) {
  sig.async_wait([&sig](const asio::error_code& ec, int) {
    if (ec) return;
    std::fprintf(stderr, "{\"open\":%zu,\"accepted\":%zu}\n", openCount, acceptedCount);
    reportOnSignal(sig);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--host") host = argv[i + 1];
    else if (a == "--port") port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    else return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  auto addr = asio::ip::make_address(host);
  acceptor.open(addr.is_v6() ? tcp::v6() : tcp::v4());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(tcp::endpoint(addr, port));
  acceptor.listen(65535);
  std::printf("{\"port\":%u}\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  acceptLoop(acceptor);
  asio::signal_set report(io, SIGUSR1);
  reportOnSignal(report);
  asio::signal_set release(io, SIGUSR2);
  closeAll(release);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](const asio::error_code&, int) { io.stop(); });
  io.run();
  return 0;
}
