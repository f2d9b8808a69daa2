// The server name (SNI, RFC 6066 section 3) of a TLS ClientHello, read from
// the first bytes of a connection before any handshake: so a server can
// decide where a TLS connection belongs while its bytes are still unread in
// the socket (recv with MSG_PEEK). Pure; it reads the records of TLS 1.0 to
// 1.3 (RFC 8446 sections 4.1.2 and 5.1) and consumes nothing.
//
// How a caller uses it:
//   - peek the connection's first bytes (at most maxClientHelloBytes) and
//     call peekClientHello() on all of them each time more have arrived;
//   - needMore: wait until at least `need` bytes in all are there (with
//     MSG_PEEK the socket stays readable meanwhile: wait with SO_RCVLOWAT set
//     to `need`, which Linux honours in poll/epoll for TCP, or on a short
//     timer), under the connection's head deadline;
//   - done: `serverName` is the host_name the client sent, or none when the
//     hello has no server_name extension (a client that dialled an address).
//     The name is returned exactly as sent: not lower-cased, a trailing dot
//     kept, any byte but NUL; normalise it as a Host is (as
//     relay::misdirected does) before comparing. Then hand the untouched
//     connection to whoever does the handshake;
//   - notTls: the first bytes are not a TLS handshake record (plain HTTP on
//     the TLS port, an SSL 2.0-format hello): decided from the first bytes;
//   - malformed: a TLS record or ClientHello whose lengths do not hold, or one
//     that does not fit in maxClientHelloBytes; `reason` is a constant text.
// The answer depends only on the bytes given: once a prefix gives done,
// notTls or malformed, every longer prefix gives the same.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::net {

// The most bytes examined: one record of the largest size TLS allows
// (2^14 bytes and its 5-byte header). A ClientHello split over several
// records counts their headers too; one that has not ended within this many
// bytes is malformed. Hellos of today's browsers take about 0.5-2 KiB (with
// post-quantum key shares), so the bound leaves room for padding and many
// extensions.
inline constexpr std::size_t maxClientHelloBytes = 16384 + 5;

struct ClientHelloPeek {
  enum class Status { needMore, done, notTls, malformed };

  Status status = Status::needMore;
  // needMore: the stream holds at least this many bytes before an answer
  // (more than were given, at most maxClientHelloBytes; a lower bound).
  std::size_t need = 0;
  // done: bytes from the start of the stream to the end of the ClientHello
  // (records' headers included; the rest of its last record, if any, is not
  // counted or looked at).
  std::size_t length = 0;
  std::optional<std::string> serverName;  // done: 1-255 bytes, as sent
  std::string_view reason;                // notTls and malformed: constant text
};

// Reads the ClientHello at the start of `bytes`. What is checked:
//   - records: content type handshake (22), legacy version major 3, length
//     1-16384, every record of the hello a handshake record;
//   - the first handshake message is a ClientHello (type 1) whose body ends
//     where its length says (no bytes over or short);
//   - the body's vectors: session id at most 32 bytes, cipher suites an even
//     number of at least 2 bytes, at least one compression method, then
//     nothing or an extensions block that fills the rest exactly, each
//     extension within it;
//   - server_name at most once, holding a list that fills it and has exactly
//     one entry, of type host_name, 1 to 255 bytes without a NUL.
// Other extensions are skipped by their length, unread (Encrypted Client
// Hello included: the name found is then the outer, public one).
ClientHelloPeek peekClientHello(std::string_view bytes);

}  // namespace quorvane::net
