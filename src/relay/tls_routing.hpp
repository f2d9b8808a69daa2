// What the TLS listener adds to routing by Host: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::relay {

// Whether a request for the tunnel `name` came on a TLS connection opened
// for another name, and so gets 421 Misdirected Request (RFC 9110 section
// 15.5.20): the client sent a server name (SNI) and, normalised as a Host
// is, it does not route to that same tunnel under `domain`. A connection
// without a server name (one made to an IP address) is never misdirected.
bool misdirected(std::string_view name, std::string_view serverName, std::string_view domain);

// Where -redirect-http sends a plain-HTTP request: https://, the host
// (normalised), ":port" unless it is 443, then the path and query of the
// request target as received (origin form, or those of an absolute-form
// target; "/" for any other form).
std::string httpsLocation(std::string_view host, std::uint16_t port, std::string_view target);

}  // namespace quorvane::relay
