// Proxy traversal for a dial: proxy selection from the
// environment and the HTTP CONNECT / SOCKS5 negotiation.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/url.hpp"

namespace quorvane::net {

// Proxy selection for a request URL whose scheme is "http" (a ws endpoint) or
// "https" (a wss endpoint): the proxy URL, or nothing for a direct connection.
// The environment is read at the first call and kept for the whole process.
base::Result<std::optional<base::Url>> proxyForRequest(const base::Url& requestUrl);

// Test hook: forgets the settings read so far, so the next proxyForRequest
// reads the environment again. The product never calls it.
void resetProxySettingsForTesting();

// Connects `sock` to host:port under the dial's time limit; the dial's own
// TCP step, which proxy dialling uses to reach the proxy.
using TcpConnectFn = std::function<asio::awaitable<base::Status>(
    asio::ip::tcp::socket& sock, std::string_view host, std::string_view port)>;

// Proxy dialling: connects `sock` to the proxy with `connect`, then negotiates
// a tunnel to targetHost:targetPort. On success `sock` leads to the target.
asio::awaitable<base::Status> dialThroughProxy(asio::ip::tcp::socket& sock, const base::Url& proxy,
                                               std::string_view targetHost,
                                               std::string_view targetPort,
                                               const TcpConnectFn& connect);

}  // namespace quorvane::net
