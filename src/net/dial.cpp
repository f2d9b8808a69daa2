/*
 * Runs a dial as a chain of coroutines over one shared DialDeadline: proxy choice, resolution, TCP
 * connection, then TLS or a plain stream. Expiry sets timedOut and cancels or closes what the
 * current step waits on; the step then fails and reads the flag to report a timeout. The socket
 * starts in the deadline and moves into the NetStream, after which net tells expiry what to close.
 * That pointer does not own the stream, so finish() must run before the returned stream is
 * destroyed.
 */
#include "net/dial.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/ssl/context.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <tuple>

#include "base/socket.hpp"
#include "net/proxy.hpp"
#include "net/tls_trust.hpp"

namespace quorvane::net {
namespace {

// Completions arrive as a tuple with the error code first, so a failed await is a value to
// inspect, not an exception.
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

using tcp = asio::ip::tcp;

bool isIpLiteral(const std::string& host) {
  std::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// The TCP step: resolution and connection under the dial's deadline, with
// Nagle's algorithm off (small frames must not wait for delayed ACKs).
asio::awaitable<base::Status> connectTcp(DialDeadline& st, tcp::socket& sock, std::string_view host,
                                         std::string_view port) {
  auto [rec, results] = co_await st.resolver.async_resolve(host, port, asTuple);
  // Checked before rec: expiry cancels the resolver, and the resulting abort error would otherwise
  // be reported as a failed lookup.
  if (st.timedOut)
    co_return base::fail(
        base::Error::timeout(fmt::format("dial tcp: lookup {}: i/o timeout", host)));
  if (rec) co_return base::fail(fmt::format("dial tcp: lookup {}: {}", host, errorMessage(rec)));
  std::optional<base::Error> last;
  for (const auto& entry : results) {
    if (st.timedOut) break;
    tcp::endpoint ep = entry.endpoint();
    std::error_code ec;
    // Each address gets a fresh socket of its own family, since a failed attempt leaves this one
    // open; open() overwrites any error from the close.
    sock.close(ec);
    sock.open(ep.protocol(), ec);
    if (!ec) std::tie(ec) = co_await sock.async_connect(ep, asTuple);
    // Looked at even when the connect succeeded, because expiry has closed the socket by then.
    if (st.timedOut) {
      co_return base::fail(
          base::Error::timeout(fmt::format("dial tcp {}: i/o timeout", endpointText(ep))));
    }
    if (!ec) {
      sock.set_option(tcp::no_delay(true), ec);
      co_return base::Status{};
    }
    last = base::Error(fmt::format("dial tcp {}: connect: {}", endpointText(ep), errorMessage(ec)));
  }
  if (st.timedOut) co_return base::fail(base::Error::timeout("dial tcp: i/o timeout"));
  // Only an empty result list gets here without an error; otherwise the last address's failure is
  // reported.
  if (!last) last = base::Error(fmt::format("dial tcp: lookup {}: no such host", host));
  co_return base::fail(*last);
}

// The proxy for the request, then TCP to it or straight to the target.
asio::awaitable<base::Status> connectDirectOrThroughProxy(DialDeadline& st,
                                                          const StreamTarget& target) {
  if (target.direct) co_return co_await connectTcp(st, st.sock, target.host, target.port);
  auto proxy = proxyForRequest(target.requestUrl);
  if (!proxy) co_return base::fail(proxy.error());
  // Plain if/else: g++ 12 mishandles the lifetime of a co_await result
  // inside a conditional expression (use after free under ASan).
  base::Status connected;
  if (*proxy) {
    // Lets the proxy code make its TCP connection under the same deadline and with the same error
    // wording.
    TcpConnectFn connect = [&st](tcp::socket& sock, std::string_view h, std::string_view p) {
      return connectTcp(st, sock, h, p);
    };
    connected = co_await dialThroughProxy(st.sock, **proxy, target.host, target.port, connect);
  } else {
    connected = co_await connectTcp(st, st.sock, target.host, target.port);
  }
  if (!connected) {
    // A proxy exchange cut off by expiry sees just a closed socket, so its error is replaced; one
    // that is already a timeout keeps its more precise text.
    co_return base::fail(st.timedOut && !connected.error().isTimeout()
                             ? base::Error::timeout("proxy: i/o timeout")
                             : connected.error());
  }
  co_return base::Status{};
}

std::string tlsErrorText(const std::error_code& ec, SSL* ssl) {
  long verify = SSL_get_verify_result(ssl);
  // The verification result comes first because it names the reason, where the handshake's own
  // error is more general.
  if (verify != X509_V_OK) {
    return fmt::format("tls: failed to verify certificate: {}",
                       X509_verify_cert_error_string(verify));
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

// TLS over the connected socket, the certificate checked against the host
// (its name, sent as SNI too, or its IP address).
asio::awaitable<base::Result<std::unique_ptr<NetStream>>> startTls(
    DialDeadline& st, const std::string& host, std::shared_ptr<asio::ssl::context> given) {
  auto ctx = given ? base::Result<std::shared_ptr<asio::ssl::context>>(std::move(given))
                   : tlsContext();
  if (!ctx) co_return base::fail(ctx.error());
  auto net = std::make_unique<NetStream>(std::move(st.sock), *ctx);
  // Has to precede the handshake: the size changes only while the buffer is empty.
  net->useLargeBuffer(NetStream::tlsRecordSize);
  // From here expiry must close the stream's socket, as st.sock has been moved from.
  st.net = net.get();
  SSL* ssl = net->tlsHandle();
  if (isIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    // SNI (SSL_set_tlsext_host_name, spelled out to avoid its C cast).
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(host.data()));
    SSL_set1_host(ssl, host.c_str());
  }
  std::error_code ec = co_await net->handshake(false);
  if (ec) {
    if (st.timedOut) co_return base::fail(base::Error::timeout("tls handshake: i/o timeout"));
    co_return base::fail(tlsErrorText(ec, ssl));
  }
  co_return net;
}

}  // namespace

void DialDeadline::expire() {
  // Cancelling the timer cannot recall a handler already queued with success, so done stops it
  // from closing a stream now in use.
  if (done) return;
  timedOut = true;
  resolver.cancel();
  base::closeSocket(net ? net->socket() : sock);
}

void DialDeadline::finish() {
  done = true;
  net = nullptr;
  timer.cancel();
}

std::shared_ptr<DialDeadline> startDeadline(const asio::any_io_executor& ex,
                                            std::chrono::steady_clock::duration timeout) {
  auto st = std::make_shared<DialDeadline>(ex);
  st->timer.expires_after(timeout);
  // The handler's copy of st keeps the state alive until the wait ends; a cancelled wait brings an
  // error and expires nothing.
  st->timer.async_wait([st](std::error_code ec) {
    if (!ec) st->expire();
  });
  return st;
}

asio::awaitable<base::Result<std::unique_ptr<NetStream>>> dialStream(DialDeadline& deadline,
                                                                     const StreamTarget& target) {
  // Success leaves the timer running, so the limit also covers the caller's first exchange until
  // finish() is called.
  if (auto connected = co_await connectDirectOrThroughProxy(deadline, target); !connected) {
    co_return base::fail(connected.error());
  }
  if (target.tls) co_return co_await startTls(deadline, target.host, target.tlsContext);
  auto net = std::make_unique<NetStream>(std::move(deadline.sock));
  deadline.net = net.get();
  co_return net;
}

}  // namespace quorvane::net
