// The opening handshake of RFC 6455 for both ends, as far as the bench tools need it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::bench {

// Base64 of SHA-1(key + the RFC 6455 GUID): the Sec-WebSocket-Accept value.
std::string wsAcceptValue(std::string_view key);

// Value of the first header field named `name` (any letter case) in a request
// or response head, trimmed; nothing when absent.
std::optional<std::string> headerValue(std::string_view head, std::string_view name);

// Server side: checks an upgrade request head (up to and including the empty
// line) and returns the 101 response to send, or nothing when the head is no
// WebSocket upgrade.
std::optional<std::string> upgradeResponse(std::string_view requestHead);

// Client side: a random key and the upgrade request for `target` on `host`.
std::string newWsKey();
std::string upgradeRequest(std::string_view host, std::string_view target, std::string_view key);
// True when `responseHead` is a 101 answer with the accept value for `key`.
bool upgradeAccepted(std::string_view responseHead, std::string_view key);

}  // namespace quorvane::bench
