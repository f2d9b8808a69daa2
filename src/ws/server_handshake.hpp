// The server's side of the RFC 6455 opening handshake (section 4.2) as pure
// functions: the checks on a client's upgrade request, and the 101 answer.
// The request head is read elsewhere (httpwire's head reader); what these
// functions look at is its method, version and field lines.
#pragma once

#include <string>
#include <string_view>

#include "base/field_map.hpp"

namespace quorvane::ws {

// A request's field lines: name -> values in arrival order, names in the
// canonical form httpwire gives them ("Sec-Websocket-Key"); the same shape as
// httpwire::Header.
using RequestFields = base::FieldMap;

// What to answer an upgrade request with.
struct UpgradeVerdict {
  int status = 101;         // 101, or the refusal's status: 400 or 426
  std::string reason;       // a refusal's one line of English; empty for 101
  std::string extraFields;  // field lines a refusal carries, each ending in CRLF
                            // ("Sec-WebSocket-Version: 13\r\n" with 426)
  std::string key;          // the client's Sec-WebSocket-Key, when accepted

  bool accepted() const { return status == 101; }
};

// Checks a request as an RFC 6455 server must: method GET, HTTP/1.1, an
// Upgrade field holding the token "websocket" and a Connection field holding
// "upgrade" (any letter case), exactly one Sec-WebSocket-Version with the
// value 13 (else 426), and exactly one Sec-WebSocket-Key that is the base64
// form of 16 bytes (else 400).
UpgradeVerdict checkUpgradeRequest(std::string_view method, int major, int minor,
                                   const RequestFields& fields);

// The 101 answer that accepts a checked request with `key`, byte for byte:
// no subprotocol and no extension.
std::string switchingProtocolsResponse(std::string_view key);

}  // namespace quorvane::ws
