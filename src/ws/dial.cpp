#include "ws/dial.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/idna.hpp"
#include "base/socket.hpp"
#include "base/url.hpp"
#include "ws/handshake.hpp"
#include "ws/net_stream.hpp"
#include "ws/proxy.hpp"
#include "ws/tls_trust.hpp"

namespace quorvane::ws {
namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t refusedBodyLimit = 1024;

using tcp = asio::ip::tcp;

// What the one handshake deadline acts on. Shared with the deadline's
// handler, which may run after the dial has returned.
struct DialState {
  explicit DialState(const asio::any_io_executor& ex) : sock(ex), resolver(ex), timer(ex) {}
  tcp::socket sock;
  tcp::resolver resolver;
  asio::steady_timer timer;
  NetStream* net = nullptr;  // once the socket has moved into it
  bool timedOut = false;
  bool done = false;

  void expire() {
    if (done) return;
    timedOut = true;
    resolver.cancel();
    base::closeSocket(net ? net->socket() : sock);
  }
};

bool isIpLiteral(const std::string& host) {
  std::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The TCP step: resolution and connection under the dial's deadline, with
// Nagle's algorithm off (small frames must not wait for delayed ACKs).
asio::awaitable<base::Status> connectTcp(DialState& st, tcp::socket& sock, std::string_view host,
                                         std::string_view port) {
  auto [rec, results] = co_await st.resolver.async_resolve(host, port, asTuple);
  if (st.timedOut) co_return base::fail(base::Error::timeout(fmt::format("dial tcp: lookup {}: i/o timeout", host)));
  if (rec) co_return base::fail(fmt::format("dial tcp: lookup {}: {}", host, errorMessage(rec)));
  std::optional<base::Error> last;
  for (const auto& entry : results) {
    if (st.timedOut) break;
    tcp::endpoint ep = entry.endpoint();
    std::error_code ec;
    sock.close(ec);
    sock.open(ep.protocol(), ec);
    if (!ec) std::tie(ec) = co_await sock.async_connect(ep, asTuple);
    if (st.timedOut) {
      co_return base::fail(base::Error::timeout(fmt::format("dial tcp {}: i/o timeout", endpointText(ep))));
    }
    if (!ec) {
      sock.set_option(tcp::no_delay(true), ec);
      co_return base::Status{};
    }
    last = base::Error(fmt::format("dial tcp {}: connect: {}", endpointText(ep), errorMessage(ec)));
  }
  if (st.timedOut) co_return base::fail(base::Error::timeout("dial tcp: i/o timeout"));
  if (!last) last = base::Error(fmt::format("dial tcp: lookup {}: no such host", host));
  co_return base::fail(*last);
}

std::string tlsErrorText(const std::error_code& ec, SSL* ssl) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
  }
  return fmt::format("tls: {}", errorMessage(ec));
}

base::Result<std::shared_ptr<asio::ssl::context>> tlsContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  if (auto st = loadTrustedRoots(native); !st) return base::fail(st.error());
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// Reads one byte through the buffered reader; false at the end or on error.
asio::awaitable<bool> nextByte(NetStream& net, std::uint8_t& b) {
  // (No co_await inside && or ?: here: GCC 12 miscompiles those.)
  if (net.buffered().empty()) {
    std::error_code ec = co_await net.fill();
    if (ec) co_return false;
  }
  b = net.buffered()[0];
  net.consume(1);
  co_return true;
}

// Reads (and drops) at most refusedBodyLimit bytes of a refused upgrade's
// body, as the response delimits it.
asio::awaitable<void> drainRefusedBody(NetStream& net, const ResponseHead& head) {
  BodyFraming f = bodyFraming(head);
  std::size_t budget = refusedBodyLimit;
  std::uint8_t b = 0;
  switch (f.kind) {
    case BodyFraming::none:
      co_return;
    case BodyFraming::fixed:
      for (std::uint64_t i = 0; i < f.length && budget > 0; ++i, --budget) {
        if (!co_await nextByte(net, b)) co_return;
      }
      co_return;
    case BodyFraming::untilClose:
      for (; budget > 0; --budget) {
        if (!co_await nextByte(net, b)) co_return;
      }
      co_return;
    case BodyFraming::chunked:
      while (budget > 0) {
        // chunk-size [ chunk-ext ] CRLF chunk-data CRLF
        std::uint64_t size = 0;
        bool digits = true;
        std::size_t lineBytes = 0;
        for (;;) {
          bool got = co_await nextByte(net, b);
          if (!got || ++lineBytes > 4096) co_return;
          if (b == '\n') break;
          int v = b >= '0' && b <= '9' ? b - '0' : b >= 'a' && b <= 'f' ? b - 'a' + 10
                : b >= 'A' && b <= 'F' ? b - 'A' + 10 : -1;
          if (v < 0) digits = false;
          if (digits && size < (1ull << 40)) size = size * 16 + static_cast<std::uint64_t>(v);
        }
        if (size == 0) co_return;
        for (; size > 0 && budget > 0; --size, --budget) {
          if (!co_await nextByte(net, b)) co_return;
        }
        if (size > 0) co_return;
        for (int i = 0; i < 2; ++i) {
          if (!co_await nextByte(net, b)) co_return;
        }
      }
      co_return;
  }
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<Connection>>> dial(std::string_view url) {
  co_return co_await dial(url, DialOptions{});
}

asio::awaitable<base::Result<std::shared_ptr<Connection>>> dial(std::string_view url,
                                                                DialOptions options) {
  RandomSource random = options.random ? options.random : systemRandom();

  // 1. The key.
  std::array<std::uint8_t, 16> keyBytes{};
  random(keyBytes);
  std::string key = handshakeKey(keyBytes);

  // 2. The URL.
  auto u = base::parseUrl(url);
  if (!u) co_return base::fail(u.error());
  if ((u->scheme != "ws" && u->scheme != "wss") || u->user) {
    co_return base::fail("malformed ws or wss URL");
  }
  const bool useTls = u->scheme == "wss";
  base::Url requestUrl = *u;
  requestUrl.scheme = useTls ? "https" : "http";

  // 3. The request.
  std::string hostname = u->hostname();
  auto host = base::idnaToAsciiNonTransitional(hostname);
  if (!host) co_return base::fail(host.error());
  std::string hostHeader = u->host;
  if (*host != hostname) hostHeader = u->port().empty() ? *host : *host + ":" + u->port();
  std::string request = upgradeRequest(u->requestUri(), hostHeader, key);

  // 4. The time limit, one deadline over every following step.
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<DialState>(ex);
  st->timer.expires_after(options.timeout);
  st->timer.async_wait([st](std::error_code ec) {
    if (!ec) st->expire();
  });
  struct Finish {
    DialState& s;
    ~Finish() {
      s.done = true;
      s.net = nullptr;
      s.timer.cancel();
    }
  } finish{*st};
  auto timeoutOr = [&](base::Error e, std::string_view step) -> base::Error {
    if (st->timedOut) return base::Error::timeout(fmt::format("{}: i/o timeout", step));
    return e;
  };

  // 5.-7. Proxy, target and TCP.
  auto proxy = proxyForRequest(requestUrl);
  if (!proxy) co_return base::fail(proxy.error());
  std::string port = u->port();
  if (port.empty()) port = useTls ? "443" : "80";
  TcpConnectFn connect = [st](tcp::socket& sock, std::string_view h, std::string_view p) {
    return connectTcp(*st, sock, h, p);
  };
  // Plain if/else: g++ 12 mishandles the lifetime of a co_await result
  // inside a conditional expression (use after free under ASan).
  base::Status connected;
  if (*proxy) {
    connected = co_await dialThroughProxy(st->sock, **proxy, *host, port, connect);
  } else {
    connected = co_await connectTcp(*st, st->sock, *host, port);
  }
  if (!connected) {
    co_return base::fail(st->timedOut && !connected.error().isTimeout()
                             ? base::Error::timeout("proxy: i/o timeout")
                             : connected.error());
  }

  // 8. TLS.
  std::unique_ptr<NetStream> net;
  if (useTls) {
    auto ctx = tlsContext();
    if (!ctx) co_return base::fail(ctx.error());
    net = std::make_unique<NetStream>(std::move(st->sock), *ctx);
    st->net = net.get();
    SSL* ssl = net->tls().native_handle();
    if (isIpLiteral(*host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host->c_str());
    } else {
      // SNI (SSL_set_tlsext_host_name, spelled out to avoid its C cast).
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, host->data());
      SSL_set1_host(ssl, host->c_str());
    }
    auto [ec] = co_await net->tls().async_handshake(asio::ssl::stream_base::client, asTuple);
    if (ec) co_return base::fail(timeoutOr(base::Error(tlsErrorText(ec, ssl)), "tls handshake"));
  } else {
    net = std::make_unique<NetStream>(std::move(st->sock));
    st->net = net.get();
  }

  // 9. The request, in one piece.
  if (auto ec = co_await net->writeAll(std::span(reinterpret_cast<const std::uint8_t*>(request.data()),
                                                 request.size()))) {
    co_return base::fail(st->timedOut ? net->timeoutError("write", true) : net->error("write", ec));
  }

  // 10. The response head, through the connection's buffered reader.
  std::string headBytes;
  HeadParse parsed;
  for (;;) {
    auto chunk = net->buffered();
    headBytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    net->consume(chunk.size());
    parsed = parseResponseHead(headBytes);
    if (parsed.status == HeadParse::error) co_return base::fail(parsed.message);
    if (parsed.status == HeadParse::ok) {
      net->unconsume(headBytes.size() - parsed.consumed);
      break;
    }
    if (auto ec = co_await net->fill()) {
      if (st->timedOut) co_return base::fail(net->timeoutError("read", true));
      if (isEndOfStream(ec)) co_return base::fail("unexpected EOF");
      co_return base::fail(net->error("read", ec));
    }
  }

  // 11. The checks.
  if (auto ok = checkUpgradeResponse(parsed.head, key); !ok) {
    co_await drainRefusedBody(*net, parsed.head);
    co_return base::fail(ok.error());
  }

  // 12. Extensions.
  auto compress = negotiateCompression(parsed.head);
  if (!compress) co_return base::fail(compress.error());

  // 13. No time limit from here on.
  st->done = true;
  st->net = nullptr;
  st->timer.cancel();
  Connection::Options connOptions;
  connOptions.compress = *compress;
  connOptions.random = std::move(random);
  co_return std::make_shared<Connection>(std::move(net), std::move(connOptions));
}

}  // namespace quorvane::ws
