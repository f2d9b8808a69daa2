/*
 * Picks the proxy for a request and turns a TCP socket into a tunnel through it. dialThroughProxy
 * chooses the negotiation by the proxy's scheme; both kinds reach the proxy through the caller's
 * connect function and then talk to it on the same socket. A failure after that connection is made
 * closes the socket before the error is returned, while an error from connect is passed on as it
 * came. No step here has a time limit of its own, so a silent proxy is waited for until something
 * outside closes or cancels the socket.
 */
#include "net/proxy.hpp"

#include <array>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <string>

#include "base/platform.hpp"
#include "base/socket.hpp"
#include "net/proxy_http.hpp"
#include "net/proxy_select.hpp"
#include "net/proxy_socks5.hpp"

namespace quorvane::net {
namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The settings of this process, read at the first dial and kept for every
// later one (reconnections included).
std::optional<ProxyConfig>& processProxyConfig() {
  static std::optional<ProxyConfig> config;
  return config;
}

// The text of a failed read of an exact number of bytes: the end of the
// stream reads "EOF" before the first byte and "unexpected EOF" after it.
std::string readErrorText(const std::error_code& ec, std::size_t got) {
  // With 10 bytes asked for, a stream that ends after 0 of them gives "EOF", and one that ends
  // after 3 gives "unexpected EOF".
  if (ec == asio::error::eof) return got == 0 ? "EOF" : "unexpected EOF";
  return base::platform::errorText(ec);
}

asio::awaitable<base::Status> dialHttpConnect(asio::ip::tcp::socket& sock, const base::Url& proxy,
                                              std::string_view targetHost,
                                              std::string_view targetPort,
                                              const TcpConnectFn& connect) {
  std::string port = proxy.port();
  if (port.empty()) port = "80";
  std::string target = base::joinHostPort(targetHost, targetPort);
  // Built before connecting, so a target that cannot go in a request line fails without any
  // network traffic.
  auto request = connectRequest(target, proxy);
  if (!request) co_return std::unexpected(request.error());

  if (auto st = co_await connect(sock, proxy.hostname(), port); !st) co_return st;

  auto [wec, written] = co_await asio::async_write(sock, asio::buffer(*request), asTuple);
  if (wec) {
    base::closeSocket(sock);
    co_return base::fail(base::platform::errorText(wec));
  }

  // The head is read through a 4096-byte buffer that is then dropped.
  std::string head;
  std::array<char, connectReadBufferSize> buf;
  for (;;) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asTuple);
    if (rec) {
      base::closeSocket(sock);
      co_return base::fail(rec == asio::error::eof ? std::string("unexpected EOF")
                                                   : base::platform::errorText(rec));
    }
    // The head may arrive in pieces, with even its closing empty line split between two reads, so
    // the search runs over everything gathered so far.
    head.append(buf.data(), n);
    if (auto len = connectResponseHeadLength(head)) {
      head.resize(*len);
      break;
    }
    // Tested only while the head is incomplete: 65536 bytes without an end still get another read,
    // 65537 fail.
    if (head.size() > maxConnectResponseHead) {
      base::closeSocket(sock);
      co_return base::fail("proxy: CONNECT response head too long");
    }
  }
  auto st = checkConnectResponse(head);
  if (!st) base::closeSocket(sock);
  co_return st;
}

asio::awaitable<base::Status> dialSocks5(asio::ip::tcp::socket& sock, const base::Url& proxy,
                                         std::string_view targetHost, std::string_view targetPort,
                                         const TcpConnectFn& connect) {
  // No default port: the address is used exactly as written.
  std::string port = proxy.port();
  if (port.empty()) {
    co_return base::fail("dial tcp: address " + proxy.host + ": missing port in address");
  }
  if (auto st = co_await connect(sock, proxy.hostname(), port); !st) co_return st;

  // The handshake object decides what to send and how many reply bytes come next; this loop does
  // the socket work. A step whose need is 0 ends the exchange successfully, an error in step ends
  // it as a failure.
  Socks5Handshake hs(proxy.host, proxy.user, std::string(targetHost), std::string(targetPort));
  auto step = hs.start();
  std::array<char, 256> buf;
  // At most: greeting, authentication, connect, domain length, address, port.
  for (int round = 0; step && step->need > 0 && round < 8; ++round) {
    if (step->need > buf.size()) break;  // no reply field is longer than 255 bytes
    // A step with nothing to send only reads on, as when a reply's length becomes known from its
    // earlier bytes.
    if (!step->send.empty()) {
      auto [wec, written] = co_await asio::async_write(sock, asio::buffer(step->send), asTuple);
      if (wec) {
        base::closeSocket(sock);
        co_return std::unexpected(hs.writeError(step->sendWhat, base::platform::errorText(wec)));
      }
    }
    // Reads exactly the bytes the step needs, unlike the CONNECT path, so whatever follows them
    // stays in the socket for the next reader.
    auto [rec, got] =
        co_await asio::async_read(sock, asio::buffer(buf.data(), step->need), asTuple);
    if (rec) {
      base::closeSocket(sock);
      co_return std::unexpected(hs.readError(step->readWhat, readErrorText(rec, got)));
    }
    step = hs.onReply(std::string_view(buf.data(), got));
  }
  // Leaving the loop is not success in itself: the round limit and the size check both leave with
  // need still above 0.
  if (!step || step->need > 0) {
    base::closeSocket(sock);
    co_return std::unexpected(step ? base::Error("proxy: SOCKS5 handshake did not finish")
                                   : step.error());
  }
  co_return base::Status{};
}

}  // namespace

base::Result<std::optional<base::Url>> proxyForRequest(const base::Url& requestUrl) {
  auto& config = processProxyConfig();
  if (!config) config.emplace(proxySettingsFromEnvironment());
  return config->proxyFor(requestUrl);
}

void resetProxySettingsForTesting() { processProxyConfig().reset(); }

asio::awaitable<base::Status> dialThroughProxy(asio::ip::tcp::socket& sock, const base::Url& proxy,
                                               std::string_view targetHost,
                                               std::string_view targetPort,
                                               const TcpConnectFn& connect) {
  if (proxy.scheme == "http")
    co_return co_await dialHttpConnect(sock, proxy, targetHost, targetPort, connect);
  if (proxy.scheme == "socks5")
    co_return co_await dialSocks5(sock, proxy, targetHost, targetPort, connect);
  // Reached before connect is called, so the socket is still as the caller passed it.
  co_return base::fail("proxy: unknown scheme: " + proxy.scheme);
}

}  // namespace quorvane::net
