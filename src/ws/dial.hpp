// Opening a WebSocket client connection (RFC 6455 section 4.1): URL checks,
// TCP (directly or through a proxy from the environment), TLS for wss, the
// upgrade request and the checks on the server's answer, all under one
// handshake time limit.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "ws/connection.hpp"

namespace quorvane::ws {

// The time limit over resolution, TCP, proxy, TLS and the upgrade exchange.
inline constexpr std::chrono::seconds handshakeTimeout{45};

struct DialOptions {
  std::chrono::steady_clock::duration timeout = handshakeTimeout;
  RandomSource random;  // handshake key and masking keys; systemRandom() when empty
};

// Dials a ws:// or wss:// endpoint on the current coroutine's executor.
asio::awaitable<base::Result<std::shared_ptr<Connection>>> dial(std::string_view url);

// The same with settings that tests shorten or make deterministic.
asio::awaitable<base::Result<std::shared_ptr<Connection>>> dial(std::string_view url,
                                                                DialOptions options);

}  // namespace quorvane::ws
