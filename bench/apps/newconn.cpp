// bench-newconn: small GETs with a new TCP connection for every request, which
// wrk cannot do (wrk keeps its connections). Each of --conns workers loops:
// connect, send one GET (with "Connection: close"), read the whole reply by its
// Content-Length, close, and start over, until --duration has passed. All on
// one thread. The latency of a request runs from the start of its connect to
// the last byte of its reply.
//
// stdout, one line: "<req/s> <p50 us> <p99 us> <requests> <errors>".
// stderr: the first few errors, and the number of requests still unfinished
// --timeout seconds after the end (those are closed and counted as errors).
// Options: --port N --path P (/) [--host H (127.0.0.1)] [--host-header NAME
//          (the Host field; default H)] [--conns N (1)] [--duration S (3)]
//          [--timeout S (5)] [--tls CA-FILE (https: a full TLS handshake on
//          every connection, the Host field as the server name, the
//          certificate verified against CA-FILE)]
// Exit status: 0 when every request got a complete 2xx reply, 1 otherwise.
#include <openssl/ssl.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Run {
  tcp::endpoint target;
  std::string request;
  std::string serverName;
  asio::ssl::context* tls = nullptr;
  Clock::time_point deadline;
  std::vector<std::uint32_t> latenciesNs;  // saturates at about 4 s
  std::uint64_t errors = 0;
  unsigned errorsShown = 0;
  std::vector<tcp::socket*> current;  // each worker's socket while a request is on it

  void error(const std::string& what) {
    ++errors;
    if (errorsShown < 5) {
      ++errorsShown;
      std::fprintf(stderr, "bench-newconn: %s\n", what.c_str());
    }
  }
};

// Position of the Content-Length value in `head` (any letter case), or npos.
std::size_t contentLengthAt(const std::string& head) {
  static const std::string name = "\r\ncontent-length:";
  auto it = std::search(head.begin(), head.end(), name.begin(), name.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return it == head.end() ? std::string::npos
                          : static_cast<std::size_t>(it - head.begin()) + name.size();
}

// One request on a new connection; true when a complete 2xx reply came.
// `stream` is the socket itself, or the TLS stream over it.
template <class Stream>
asio::awaitable<bool> oneRequest(Run& run, tcp::socket& sock, Stream& stream, char* buf, std::size_t bufSize) {
  auto [cec] = co_await sock.async_connect(run.target, asTuple);
  if (cec) {
    run.error("connect: " + cec.message());
    co_return false;
  }
  asio::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, run.serverName.data());
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(run.serverName));
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asTuple);
    if (hec) {
      run.error("TLS handshake: " + hec.message());
      co_return false;
    }
  }
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(run.request), asTuple);
  if (wec) {
    run.error("write: " + wec.message());
    co_return false;
  }
  std::string head;
  long long want = -1, got = 0;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf, bufSize), asTuple);
    if (ec) {
      run.error(want < 0 ? "reply head cut short: " + ec.message()
                         : "reply body cut short at " + std::to_string(got) + " of " +
                               std::to_string(want) + " bytes: " + ec.message());
      co_return false;
    }
    if (want >= 0) {
      got += static_cast<long long>(n);
    } else {
      head.append(buf, n);
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (head.size() > 65536) {
          run.error("reply head over 64 KiB");
          co_return false;
        }
        continue;
      }
      if (head.compare(0, 10, "HTTP/1.1 2") != 0 && head.compare(0, 10, "HTTP/1.0 2") != 0) {
        run.error("reply: " + head.substr(0, head.find("\r\n")));
        co_return false;
      }
      auto cl = contentLengthAt(head);
      if (cl == std::string::npos || cl > end) {
        run.error("reply without Content-Length");
        co_return false;
      }
      want = std::atoll(head.c_str() + cl);
      got = static_cast<long long>(head.size() - end - 4);
    }
    if (got >= want) break;
  }
  if (got > want) {
    run.error("reply longer than its Content-Length");
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> worker(Run& run, std::size_t index) {
  auto ex = co_await asio::this_coro::executor;
  constexpr std::size_t bufSize = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[bufSize]);
  while (Clock::now() < run.deadline) {
    auto start = Clock::now();
    bool ok = false;
    asio::error_code ignored;
    if (run.tls != nullptr) {
      asio::ssl::stream<tcp::socket> stream(ex, *run.tls);
      run.current[index] = &stream.next_layer();
      ok = co_await oneRequest(run, stream.next_layer(), stream, buf.get(), bufSize);
      run.current[index] = nullptr;
      stream.next_layer().close(ignored);
    } else {
      tcp::socket sock(ex);
      run.current[index] = &sock;
      ok = co_await oneRequest(run, sock, sock, buf.get(), bufSize);
      run.current[index] = nullptr;
      sock.close(ignored);
    }
    if (!ok) continue;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    run.latenciesNs.push_back(static_cast<std::uint32_t>(std::min<long long>(ns, UINT32_MAX)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", path = "/", hostHeader, caFile;
  unsigned short port = 0;
  std::size_t conns = 1;
  double duration = 3, timeout = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--host")
      host = v;
    else if (a == "--host-header")
      hostHeader = v;
    else if (a == "--port")
      port = static_cast<unsigned short>(std::atoi(v));
    else if (a == "--path")
      path = v;
    else if (a == "--conns")
      conns = static_cast<std::size_t>(std::atol(v));
    else if (a == "--duration")
      duration = std::atof(v);
    else if (a == "--timeout")
      timeout = std::atof(v);
    else if (a == "--tls")
      caFile = v;
    else
      return 2;
  }
  if (port == 0 || conns == 0 || duration <= 0) return 2;
  if (hostHeader.empty()) hostHeader = host;

  asio::io_context io(1);
  Run run;
  run.target = tcp::endpoint(asio::ip::make_address(host), port);
  run.request = "GET " + path + " HTTP/1.1\r\nHost: " + hostHeader +
                "\r\nUser-Agent: bench-newconn\r\nConnection: close\r\n\r\n";
  run.current.assign(conns, nullptr);
  run.serverName = hostHeader;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  if (!caFile.empty()) {
    tls.load_verify_file(caFile);
    run.tls = &tls;
  }
  run.latenciesNs.reserve(1 << 20);
  auto start = Clock::now();
  run.deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
  std::size_t running = conns;
  Clock::time_point last = start;
  asio::steady_timer watchdog(io);
  for (std::size_t i = 0; i < conns; ++i) {
    asio::co_spawn(io, worker(run, i), [&](std::exception_ptr) {
      last = Clock::now();
      if (--running == 0) watchdog.cancel();
    });
  }
  // Requests still unfinished well after the end are stuck: close them.
  std::size_t stuck = 0;
  watchdog.expires_at(run.deadline + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(timeout)));
  watchdog.async_wait([&](const asio::error_code& ec) {
    if (ec) return;
    for (auto* s : run.current) {
      if (!s) continue;
      ++stuck;
      asio::error_code ignored;
      s->close(ignored);
    }
  });
  io.run();
  if (stuck)
    std::fprintf(stderr, "bench-newconn: %zu request(s) unfinished %.0f s after the end\n", stuck,
                 timeout);

  auto& v = run.latenciesNs;
  std::sort(v.begin(), v.end());
  auto pct = [&](double p) -> double {
    if (v.empty()) return 0;
    auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[at] / 1000.0;
  };
  double secs = std::chrono::duration<double>(last - start).count();
  std::printf("%.1f %.1f %.1f %zu %llu\n", secs > 0 ? static_cast<double>(v.size()) / secs : 0.0,
              pct(0.50), pct(0.99), v.size(), static_cast<unsigned long long>(run.errors));
  return run.errors == 0 ? 0 : 1;
}
