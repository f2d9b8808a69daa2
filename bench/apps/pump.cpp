// bench-pump: the least a forwarder between a local application and one
// downstream connection can do, for the floor of a tunnel client's CPU per
// GiB: no framing, no masking, one poll() per round. Accepts one connection at a
// time on --port, connects to --app-port, passes the client's first read
// (and whatever it sends later) to the application, and copies the
// application's bytes to the client until either side ends: reads of --read
// bytes, as many as are there at once up to --gather of them, then one write
// of all of them. POSIX only (poll).
// Prints nothing; its CPU time is read from /proc by the caller.
// Options: --port N --app-port N [--read BYTES (32768)] [--gather N (4)]
#include <poll.h>
#include <sys/socket.h>

#include <asio.hpp>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

using asio::ip::tcp;

int main(int argc, char** argv) {
  unsigned short port = 0, appPort = 0;
  std::size_t readSize = 32768, gather = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port")
      port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    else if (a == "--app-port")
      appPort = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    else if (a == "--read")
      readSize = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (a == "--gather")
      gather = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else
      return 2;
  }
  if (port == 0 || appPort == 0 || readSize == 0 || gather == 0) return 2;
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  tcp::acceptor acceptor(io, tcp::endpoint(loopback, port));
  std::vector<char> buf(readSize * gather);
  for (;;) {
    tcp::socket client(io);
    acceptor.accept(client);
    tcp::socket app(io);
    asio::error_code ec;
    app.connect(tcp::endpoint(loopback, appPort), ec);
    if (ec) continue;
    client.set_option(tcp::no_delay(true));
    app.set_option(tcp::no_delay(true));
    // A round starts when either side has bytes (or has ended); from the
    // application, the first read of a round takes what is there and further
    // reads only while they fill up; the client's bytes go up as they come.
    const int fd = app.native_handle();
    pollfd both[2] = {{fd, POLLIN, 0}, {client.native_handle(), POLLIN, 0}};
    for (bool ended = false; !ended;) {
      if (::poll(both, 2, -1) < 0) break;
      if (both[1].revents != 0) {
        const std::size_t n = client.read_some(asio::buffer(buf), ec);
        if (ec || asio::write(app, asio::buffer(buf.data(), n), ec) != n) break;
      }
      if (both[0].revents == 0) continue;
      std::size_t have = 0;
      for (std::size_t k = 0; k < gather; ++k) {
        const ssize_t got = ::recv(fd, buf.data() + have, readSize, MSG_DONTWAIT);
        if (got <= 0) {
          ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
        have += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < readSize) break;
      }
      if (have > 0 && asio::write(client, asio::buffer(buf.data(), have), ec) != have) break;
    }
  }
}
