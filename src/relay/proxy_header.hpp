// The PROXY protocol header (versions 1 and 2, as haproxy defines them):
// what an L4 load balancer writes at the start of each connection it
// forwards, to say whom the connection is really from. Pure.
//
// How the intake uses it, on a listener that expects the header from a
// trusted network:
//   - accumulate the connection's first bytes (or peek them with MSG_PEEK)
//     and call parseProxyHeader() on all of them each time more arrive;
//   - needMore: wait for at least `need` bytes in all, never more than
//     maxProxyHeaderBytes (with MSG_PEEK the socket stays readable while the
//     bytes are short of `need`: wait with SO_RCVLOWAT set to `need`, which
//     Linux honours in poll/epoll for TCP, or on a short timer);
//   - done: the first `header.length` bytes were the header; the bytes after
//     them are the connection's own and stay with the caller (when peeking,
//     read exactly `header.length` bytes to drop the header and leave the
//     rest, e.g. a ClientHello, in the socket). Use `header.addresses` as
//     the connection's addresses when set, the socket's own when not;
//   - invalid: close the connection; `reason` is a short constant text for
//     a log line or a metric label.
// The decision depends only on the bytes given: once a prefix of the stream
// gives done or invalid, every longer prefix gives the same answer. A
// stream that is not a PROXY header is invalid within its first bytes
// ("GET /" at its first byte, a TLS hello at its first), so a listener that
// requires the header refuses other traffic at once.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::relay {

// The most bytes a header may take: a version 2 header's 16 fixed bytes and
// at most 1,024 bytes of addresses and TLVs (a v2 length field above 1,024 is
// invalid; haproxy's largest set of TLVs, authority, unique id and SSL ones
// included, stays under 700). A version 1 line takes at most 107.
inline constexpr std::size_t maxProxyHeaderBytes = 16 + 1024;

struct ProxyAddresses {
  asio::ip::tcp::endpoint source;       // the client
  asio::ip::tcp::endpoint destination;  // the address the client connected to
  friend bool operator==(const ProxyAddresses&, const ProxyAddresses&) = default;
};

struct ProxyHeader {
  enum class Command {
    proxy,  // a forwarded connection (every version 1 header)
    local,  // version 2 LOCAL: made by the balancer itself (a health check)
  };

  int version = 0;  // 1 or 2
  Command command = Command::proxy;
  std::size_t length = 0;  // bytes the header takes at the start of the stream
  // Set for a forwarded TCP connection over IPv4 or IPv6 (v1 TCP4 and TCP6,
  // v2 PROXY with family 0x11 or 0x21), an IPv4-mapped IPv6 address given as
  // IPv4. Not set for v1 UNKNOWN, v2 LOCAL and a v2 PROXY header of another
  // family or transport (UNSPEC, UDP, AF_UNIX): the protocol says to use the
  // connection's own addresses then.
  std::optional<ProxyAddresses> addresses;

  friend bool operator==(const ProxyHeader&, const ProxyHeader&) = default;
};

struct ProxyHeaderParse {
  enum class Status { needMore, done, invalid };

  Status status = Status::needMore;
  // needMore: no answer can come before the stream holds this many bytes
  // (more than were given, at most maxProxyHeaderBytes). Every byte of a
  // version 1 line may end or break it, so there it is one more than given;
  // version 2 asks for its 16 fixed bytes after the 14th, then for exactly
  // the header's length.
  std::size_t need = 0;
  ProxyHeader header;       // done
  std::string_view reason;  // invalid: a constant text, e.g. "not a PROXY protocol header"
};

// Reads the header at the start of `bytes`, the first bytes of a
// connection (all of them received so far; bytes past maxProxyHeaderBytes
// are never looked at).
//
// Version 1 is the text line "PROXY TCP4|TCP6 SRC DST SRCPORT DSTPORT\r\n"
// (single spaces, at most 107 bytes with the CRLF) or "PROXY UNKNOWN" and
// anything up to the CRLF. Strict: TCP4 addresses are dotted quads without
// leading zeros, TCP6 addresses any IPv6 text form without zone, both of the
// family named; ports 0-65535 in decimal without sign or leading zero; a
// lone CR or LF ends nothing and is invalid at once.
//
// Version 2 is the 12-byte signature, version 2 with command LOCAL or PROXY,
// a family and transport byte of known values (family UNSPEC, INET, INET6,
// UNIX; transport UNSPEC, STREAM, DGRAM), and a length of at most 1,024.
// For PROXY with a family and a transport given, the address block must be
// long enough for the family (12, 36 or 216 bytes) and the rest of the
// length must be whole TLVs, which are skipped except one: a CRC32C TLV
// (type 0x03) is checked against the header, as the protocol requires of a
// receiver that supports it. LOCAL's block, and the block of a PROXY header
// with family or transport UNSPEC (whose layout is not defined), are skipped
// unread.
ProxyHeaderParse parseProxyHeader(std::string_view bytes);

}  // namespace quorvane::relay
