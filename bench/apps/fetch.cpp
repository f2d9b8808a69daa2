// bench-fetch: downloads one URL path from a loopback HTTP/1.1 server as fast
// as it can (1 MiB reads, body discarded) and prints "<body bytes> <seconds>".
// Lighter than curl on the receiving side, so that the receiver is not what a
// throughput figure measures. Needs a Content-Length reply.
// Options: --port N --path P [--host H (127.0.0.1)] [--host-header NAME (the
// Host field; default H)] [--tls CA-FILE (https: TLS with the Host field as
// the server name, the certificate verified against CA-FILE)]
#include <openssl/ssl.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using asio::ip::tcp;

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", path = "/", hostHeader, caFile;
  unsigned short port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--host")
      host = argv[i + 1];
    else if (a == "--port")
      port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    else if (a == "--path")
      path = argv[i + 1];
    else if (a == "--host-header")
      hostHeader = argv[i + 1];
    else if (a == "--tls")
      caFile = argv[i + 1];
    else
      return 2;
  }
  if (port == 0) return 2;
  if (hostHeader.empty()) hostHeader = host;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  tcp::socket& sock = stream.next_layer();
  const bool tls = !caFile.empty();
  asio::error_code ec;
  auto start = std::chrono::steady_clock::now();
  sock.connect(tcp::endpoint(asio::ip::make_address(host), port), ec);
  if (ec) {
    std::fprintf(stderr, "bench-fetch: connect: %s\n", ec.message().c_str());
    return 1;
  }
  sock.set_option(tcp::no_delay(true));
  if (tls) {
    ctx.load_verify_file(caFile);
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(hostHeader));
    SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, hostHeader.data());
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) {
      std::fprintf(stderr, "bench-fetch: TLS handshake: %s\n", ec.message().c_str());
      return 1;
    }
  }
  auto readSome = [&](asio::mutable_buffer b) { return tls ? stream.read_some(b, ec) : sock.read_some(b, ec); };
  std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: " + hostHeader + "\r\nUser-Agent: bench-fetch\r\n\r\n";
  if (tls) {
    asio::write(stream, asio::buffer(req), ec);
  } else {
    asio::write(sock, asio::buffer(req), ec);
  }
  constexpr std::size_t bufSize = 1 << 20;
  std::unique_ptr<char[]> buf(new char[bufSize]);
  std::string head;
  long long want = -1, got = 0;
  for (;;) {
    std::size_t n = readSome(asio::buffer(buf.get(), bufSize));
    if (ec) break;
    if (want < 0) {
      head.append(buf.get(), n);
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto cl = head.find("Content-Length:");
      if (cl == std::string::npos || cl > end) cl = head.find("content-length:");
      if (cl == std::string::npos || cl > end) {
        std::fprintf(stderr, "bench-fetch: reply without Content-Length\n");
        return 1;
      }
      want = std::atoll(head.c_str() + cl + 15);
      got = static_cast<long long>(head.size() - end - 4);
    } else {
      got += static_cast<long long>(n);
    }
    if (want >= 0 && got >= want) break;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%lld %.6f\n", got, secs);
  return want >= 0 && got == want ? 0 : 1;
}
