// WebSocket client throughput: sends 1 GiB of binary messages to the npm ws
// test peer (tests/peers/ws_server.js, counting only) over loopback, plain
// and TLS, and prints frames/s and MB/s.
//
//   ws_throughput [message-bytes ...]   (default: 4096 16384 65536)
//
// The peer is a Node.js process; it is often the slower side, so the figures
// are a lower bound for the client.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "ws/dial.hpp"
#include "ws/ws_peer.hpp"

namespace {

using quorvane::ws::Connection;
using quorvane::ws::MessageType;

constexpr std::size_t total = std::size_t(1) << 30;

// Measures one message size over one connection: dials, sends the payload as binary messages, then
// polls the peer until its count matches. A failed dial or write prints a line and ends this run
// only, so the remaining sizes still go ahead.
asio::awaitable<void> run(std::string url, std::size_t messageSize, const char* label) {
  auto c = co_await quorvane::ws::dial(url);
  if (!c) {
    fmt::print(stderr, "{}: dial failed: {}\n", label, c.error().text());
    co_return;
  }
  Connection& conn = **c;
  std::string sink = "sink";
  (void)co_await conn.writeMessage(MessageType::text, sink);
  std::string data(messageSize, 'q');
  // Division rounds down: 3000-byte messages give 357913 of them, 1073739000 bytes, so later sums
  // use messages * messageSize rather than total.
  std::size_t messages = total / messageSize;
  // Both clocks start after the dial, which keeps the TCP and TLS handshakes out of the figures.
  auto start = std::chrono::steady_clock::now();
  std::clock_t cpuStart = std::clock();
  for (std::size_t i = 0; i < messages; ++i) {
    auto st = co_await conn.writeMessage(MessageType::binary, data);
    if (!st) {
      fmt::print(stderr, "{}: write failed: {}\n", label, st.error().text());
      co_return;
    }
  }
  // Wait until the peer has counted everything.
  std::string stats = "stats";
  // The closing comma makes the match exact; without it 1073741824 would also match the start of
  // 10737418240. One peer serves several runs, so its count has to be per connection.
  std::string want = fmt::format("\"received\":{},", messages * messageSize);
  for (int i = 0; i < 100000; ++i) {
    (void)co_await conn.writeMessage(MessageType::text, stats);
    auto m = co_await conn.readMessage();
    if (!m) break;
    if (m->data.find(want) != std::string::npos) break;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // std::clock covers this process alone, so the peer's CPU time stays out.
  double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  // Rounds up to frames of 4096 bytes: a 16384-byte message counts as 4, a 5000-byte one as 2.
  double frames = static_cast<double>(messages * ((messageSize + 4095) / 4096));
  double bytes = static_cast<double>(messages * messageSize);
  // The client's own CPU time shows its cost apart from the peer's speed.
  fmt::print("{:<4} message {:>6} B: {:>8.0f} frames/s {:>7.1f} MB/s, {:.2f} s for 1 GiB; "
             "client CPU {:.2f} s ({:.0f} MB per CPU-second)\n",
             label, messageSize, frames / secs, bytes / secs / 1e6, secs, cpu, bytes / cpu / 1e6);
  conn.close();
}

std::string makeCert(std::string& dir) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/quorvane-ws-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return {};
  // Set before openssl runs, because the caller also needs the directory to find key.pem and to
  // delete it.
  dir = tmpl;
  std::string cmd = "cd " + dir +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout key.pem -out cert.pem -days 1 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return dir + "/cert.pem";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {4096, 16384, 65536};

  std::string dir;
  std::string cert = makeCert(dir);
  if (cert.empty()) {
    fmt::print(stderr, "openssl could not make a certificate\n");
    return 1;
  }
  // OpenSSL takes its default CA file from this variable; set before the first wss dial, it lets
  // the self-signed certificate verify.
  setenv("SSL_CERT_FILE", cert.c_str(), 1);

  for (bool tls : {false, true}) {
    std::vector<std::string> args;
    if (tls) args = {"--cert", cert, "--key", dir + "/key.pem"};
    quorvane::ws::NodePeer peer(args);
    if (peer.port() == 0) {
      fmt::print(stderr, "the ws peer did not start\n");
      return 1;
    }
    for (std::size_t size : sizes) {
      // A fresh context per size avoids the restart() that a finished one needs before it can run
      // again.
      asio::io_context io;
      std::string url = fmt::format("{}://localhost:{}/", tls ? "wss" : "ws", peer.port());
      asio::co_spawn(io, run(url, size, tls ? "wss" : "ws"), asio::detached);
      io.run();
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
