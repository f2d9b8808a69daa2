// The opening handshake of RFC 6455 section 4 as pure byte functions: the
// key and its accept value, the upgrade request, the response head reader and
// the checks on the server's answer, and Sec-WebSocket-Extensions parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quorvane::ws {

// Sec-WebSocket-Key from 16 random bytes.
std::string handshakeKey(std::span<const std::uint8_t, 16> random);

// Base64 of SHA-1(key + the RFC 6455 GUID).
std::string acceptValue(std::string_view key);

// The upgrade request, byte for byte.
std::string upgradeRequest(std::string_view requestTarget, std::string_view host,
                           std::string_view key);

struct ResponseHead {
  int status = 0;
  int protoMajor = 1;
  int protoMinor = 1;
  std::vector<std::pair<std::string, std::string>> fields;  // in order, names as sent

  // Values of every field line with this name (any letter case).
  std::vector<std::string_view> values(std::string_view name) const;
};

inline constexpr std::size_t maxResponseHead = 1 << 20;

// Reads a response head from the start of `bytes`: the status line and the
// field lines up to the empty line ("\r\n" or "\n" line ends).
struct HeadParse {
  enum Status : std::uint8_t { needMore, ok, error } status = needMore;
  std::size_t consumed = 0;  // bytes of the head, when ok
  ResponseHead head;
  std::string message;       // the reader's error text, when error
};
HeadParse parseResponseHead(std::string_view bytes);

// Whether the comma-separated token list `list` (one field line's value)
// holds the token `wanted`, ASCII case ignored; the scan stops at the first
// element that is not a plain token.
bool listHasToken(std::string_view list, std::string_view wanted);

// Whether any field line `name` contains the token `wanted` (ASCII case
// ignored), scanning each line as a comma-separated token list.
bool headerHasToken(const ResponseHead& head, std::string_view name, std::string_view wanted);

// Status 101, Upgrade: websocket, Connection: upgrade and the accept value;
// fails with "websocket: bad handshake".
base::Status checkUpgradeResponse(const ResponseHead& head, std::string_view key);

// Extensions of Sec-WebSocket-Extensions: the name under key "" and each
// parameter under its name (value "" when it has none).
using Extension = std::map<std::string, std::string>;
std::vector<Extension> parseExtensions(const ResponseHead& head);

// Whether the response turns permessage-deflate on; fails with
// "websocket: invalid compression negotiation".
base::Result<bool> negotiateCompression(const ResponseHead& head);

// How the body of a refused upgrade is delimited.
struct BodyFraming {
  enum Kind : std::uint8_t { none, fixed, chunked, untilClose } kind = untilClose;
  std::uint64_t length = 0;
};
BodyFraming bodyFraming(const ResponseHead& head);

}  // namespace quorvane::ws
