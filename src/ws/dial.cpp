#include "ws/dial.hpp"

#include <array>
#include <asio/this_coro.hpp>
#include <string>

#include "base/idna.hpp"
#include "base/url.hpp"
#include "net/dial.hpp"
#include "net/net_stream.hpp"
#include "ws/handshake.hpp"

namespace quorvane::ws {
namespace {

using net::NetStream;

constexpr std::size_t refusedBodyLimit = 1024;

// A ws:// or wss:// URL, checked, with what the dial and the request need.
struct Endpoint {
  net::StreamTarget target;  // where the byte stream goes
  std::string hostHeader;    // the Host field: the URL's host, its name in ASCII form
  std::string requestUri;    // path and query for the request line
};

base::Result<Endpoint> parseEndpoint(std::string_view url) {
  auto u = base::parseUrl(url);
  if (!u) return base::fail(u.error());
  if ((u->scheme != "ws" && u->scheme != "wss") || u->user)
    return base::fail("malformed ws or wss URL");
  Endpoint e;
  e.target.tls = u->scheme == "wss";
  e.target.requestUrl = *u;
  e.target.requestUrl.scheme = e.target.tls ? "https" : "http";

  std::string hostname = u->hostname();
  auto host = base::idnaToAsciiNonTransitional(hostname);
  if (!host) return base::fail(host.error());
  e.hostHeader = u->host;
  if (*host != hostname) e.hostHeader = u->port().empty() ? *host : *host + ":" + u->port();
  e.target.host = std::move(*host);
  e.target.port = u->port();
  if (e.target.port.empty()) e.target.port = e.target.tls ? "443" : "80";
  e.requestUri = u->requestUri();
  return e;
}

// The upgrade request, in one piece.
asio::awaitable<base::Status> sendRequest(NetStream& stream, const net::DialDeadline& deadline,
                                          const std::string& request) {
  if (auto ec = co_await stream.writeAll(
          std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()))) {
    co_return base::fail(deadline.timedOut ? stream.timeoutError("write", true)
                                           : stream.error("write", ec));
  }
  co_return base::Status{};
}

// The response head, read through the connection's buffered reader; the
// bytes behind it stay buffered for the connection.
asio::awaitable<base::Result<ResponseHead>> readResponseHead(NetStream& stream,
                                                             const net::DialDeadline& deadline) {
  std::string headBytes;
  for (;;) {
    auto chunk = stream.buffered();
    headBytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    stream.consume(chunk.size());
    HeadParse parsed = parseResponseHead(headBytes);
    if (parsed.status == HeadParse::error) co_return base::fail(parsed.message);
    if (parsed.status == HeadParse::ok) {
      stream.unconsume(headBytes.size() - parsed.consumed);
      co_return std::move(parsed.head);
    }
    if (auto ec = co_await stream.fill()) {
      if (deadline.timedOut) co_return base::fail(stream.timeoutError("read", true));
      if (net::isEndOfStream(ec)) co_return base::fail("unexpected EOF");
      co_return base::fail(stream.error("read", ec));
    }
  }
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
          int v = b >= '0' && b <= '9'   ? b - '0'
                  : b >= 'a' && b <= 'f' ? b - 'a' + 10
                  : b >= 'A' && b <= 'F' ? b - 'A' + 10
                                         : -1;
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

// The checks on the server's answer and the extensions it turned on:
// whether the connection compresses. A refused upgrade's body is read (up to
// a limit) before the dial fails.
asio::awaitable<base::Result<bool>> acceptResponse(NetStream& net, const ResponseHead& head,
                                                   std::string_view key) {
  if (auto ok = checkUpgradeResponse(head, key); !ok) {
    co_await drainRefusedBody(net, head);
    co_return base::fail(ok.error());
  }
  co_return negotiateCompression(head);
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<Connection>>> dial(std::string_view url) {
  co_return co_await dial(url, DialOptions{});
}

asio::awaitable<base::Result<std::shared_ptr<Connection>>> dial(std::string_view url,
                                                                DialOptions options) {
  RandomSource random = options.random ? options.random : systemRandom();
  std::array<std::uint8_t, 16> keyBytes{};
  random(keyBytes);
  const std::string key = handshakeKey(keyBytes);

  auto endpoint = parseEndpoint(url);
  if (!endpoint) co_return base::fail(endpoint.error());
  const std::string request = upgradeRequest(endpoint->requestUri, endpoint->hostHeader, key);

  // One deadline over the byte stream and the upgrade exchange on it.
  auto ex = co_await asio::this_coro::executor;
  auto deadline = net::startDeadline(ex, options.timeout);
  struct Finish {
    net::DialDeadline& d;
    ~Finish() { d.finish(); }
  } finish{*deadline};

  auto dialed = co_await net::dialStream(*deadline, endpoint->target);
  if (!dialed) co_return base::fail(dialed.error());
  std::unique_ptr<NetStream> stream = std::move(*dialed);
  if (auto sent = co_await sendRequest(*stream, *deadline, request); !sent)
    co_return base::fail(sent.error());
  auto head = co_await readResponseHead(*stream, *deadline);
  if (!head) co_return base::fail(head.error());
  auto compress = co_await acceptResponse(*stream, *head, key);
  if (!compress) co_return base::fail(compress.error());

  // No time limit from here on.
  deadline->finish();
  Connection::Options connOptions;
  connOptions.compress = *compress;
  connOptions.random = std::move(random);
  co_return std::make_shared<Connection>(std::move(stream), std::move(connOptions));
}

}  // namespace quorvane::ws
