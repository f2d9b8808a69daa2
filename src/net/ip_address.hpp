// IP address text read strictly, and IPv4 as one form. Pure.
//
// These are for text that machines or operators write (a PROXY protocol
// line, a list of trusted networks), where a lenient reading would let a
// typo or a forged field through: "010.1.1.1" is not 8.1.1.1 nor 10.1.1.1
// here, it is nothing.
#pragma once

#include <asio/ip/address.hpp>
#include <optional>
#include <string_view>

namespace quorvane::net {

// An IPv4 address in dotted-quad form: exactly four decimal numbers 0-255
// separated by single dots, no leading zeros ("0" itself is fine), no signs,
// blanks or anything else. Nothing for any other text.
std::optional<asio::ip::address_v4> parseDottedQuad(std::string_view text);

// An IPv6 address in one of the text forms of RFC 4291 section 2.2 (groups
// of 1-4 hex digits in either case, one "::", a dotted-quad tail), without a
// zone ("%eth0") or brackets. Nothing for any other text. An IPv4-mapped
// address stays IPv6 here; see unmapped().
std::optional<asio::ip::address_v6> parseIpv6(std::string_view text);

// a, with an IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address
// it maps: the one form under which an IPv4 client of a dual-stack socket,
// of a PROXY header or of a configuration entry is compared and shown.
asio::ip::address unmapped(const asio::ip::address& a);

}  // namespace quorvane::net
