// Where the body of an HTTP/1.x message ends (RFC 9112 section 6, RFC 9110
// sections 6.4.1, 7.8, 8.6 and 9.3.6), as an intermediary that passes
// messages on must know it: from the fields of a request head, and from the
// fields and status of a response together with what the request asked.
// Pure rules over field values; nothing is held but a few flags and one
// number, so the fields can be given as they are found and then dropped.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace quorvane::httpwire {

enum class BodyKind : std::uint8_t {
  none,        // no body: the next message starts right after the head
  length,      // exactly Framing::length bytes (Content-Length; 0 is possible)
  chunked,     // the chunked transfer coding (ChunkedScanner finds its end)
  untilClose,  // to the end of the connection (responses only)
  tunnel,      // not HTTP any more: from the end of the head on, the connection
               // carries raw bytes both ways (responses only: a 2xx to CONNECT,
               // a 101 to a request that asked for an upgrade)
};

struct Framing {
  BodyKind body = BodyKind::none;
  std::uint64_t length = 0;  // the Content-Length, when body is length (below 2^63)

  friend bool operator==(const Framing&, const Framing&) = default;
};

// What of a request decides how its response is framed.
struct RequestKind {
  bool head = false;     // method HEAD: no response has a body
  bool connect = false;  // method CONNECT: a 2xx answer opens a tunnel
  bool upgrade = false;  // asked for another protocol (FramingFields::upgrade)

  friend bool operator==(const RequestKind&, const RequestKind&) = default;
};

// The framing fields of one message head, given one field line at a time.
// Usage: add() every field line of the head (the order of the lines does
// not matter, the order of the values of one name does), then ask request()
// or response(); clear() before the next head.
//
// Invalid framing (each refusal is one short line of English):
//   "Content-Length together with Transfer-Encoding"
//   "invalid Content-Length"             an element of a Content-Length value
//                                        (values are comma lists: "5, 5" is
//                                        one value) that is not 1*DIGIT
//                                        below 2^63, an empty one included
//   "differing Content-Length values"    elements with different numbers
//   "malformed Transfer-Encoding"        no coding at all, or a coding whose
//                                        name is not a token, or chunked
//                                        with parameters
//   "chunked applied more than once"
//   "Transfer-Encoding does not end in chunked"   (requests only: a response
//                                        so coded runs until the close)
//   "Transfer-Encoding in an HTTP/1.0 message"    (RFC 9112 section 6.1)
//   "CONNECT request with content"       a CONNECT request with any
//                                        Transfer-Encoding or a nonzero
//                                        Content-Length (its bytes would be
//                                        tunnel data to some servers, a body
//                                        to others)
//   "101 response to a request that asked for no upgrade"
class FramingFields {
 public:
  // One field line: its name in any letter case and its value without the
  // spaces and tabs around it. Only Content-Length, Transfer-Encoding,
  // Connection and Upgrade are looked at; any other name costs a length
  // comparison.
  void add(std::string_view name, std::string_view value);

  // The framing of a request head with these fields. minor: the version's
  // minor digit (0 for HTTP/1.0, 1 for HTTP/1.1); connect: the method is
  // CONNECT. Without Content-Length and Transfer-Encoding a request has no
  // body.
  base::Result<Framing> request(int minor, bool connect) const;

  // The framing of a response head with these fields, of version 1.minor
  // and status 100..599, answering a request of kind `req`:
  //   1xx other than 101: none (an interim response; the final one follows)
  //   101: tunnel when req.upgrade, else invalid
  //   2xx to CONNECT: tunnel
  //   to HEAD, 204, 304: none, whatever the fields say
  //   else: chunked, length, or untilClose (no Content-Length and no
  //   Transfer-Encoding, or a Transfer-Encoding that does not end in chunked)
  base::Result<Framing> response(int minor, int status, RequestKind req) const;

  // Whether a request head with these fields asks for an upgrade: HTTP/1.1,
  // an Upgrade field, and "upgrade" among the Connection options (RFC 9110
  // section 7.8: a sender of Upgrade lists it in Connection; an HTTP/1.0
  // Upgrade is ignored).
  bool upgrade(int minor) const { return minor >= 1 && upgradeField_ && connectionUpgrade_; }

  void clear() { *this = FramingFields(); }

 private:
  base::Result<Framing> body(int minor, bool response) const;
  void addLength(std::string_view value);
  void addCodings(std::string_view value);

  std::uint64_t length_ = 0;  // the first Content-Length element's number
  bool hasLength_ = false;
  bool badLength_ = false;
  bool differentLengths_ = false;
  bool hasCodingField_ = false;  // a Transfer-Encoding field, even an empty one
  bool badCoding_ = false;
  bool lastChunked_ = false;  // the last coding so far is chunked
  std::uint32_t codings_ = 0;
  std::uint32_t chunked_ = 0;  // how many of them are chunked
  bool upgradeField_ = false;
  bool connectionUpgrade_ = false;
};

}  // namespace quorvane::httpwire
