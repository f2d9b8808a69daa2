/*
 * Decides whether a client's request may become a WebSocket connection and builds the 101 answer.
 * The checks run in a fixed order and the first that fails sets the refusal, so a request with
 * several faults reports just one. An accepted verdict carries the client's key, which the caller
 * hands to the response builder.
 */
#include "ws/server_handshake.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "ws/handshake.hpp"

namespace quorvane::ws {
namespace {

// An absent field gives a shared empty list, static so that the returned reference stays valid.
const base::FieldValues& valuesOf(const RequestFields& fields, std::string_view name) {
  static const base::FieldValues none;
  auto it = fields.find(name);
  return it == fields.end() ? none : it->values;
}

// A field may arrive on several lines, so each line's list is searched; an absent field gives
// false.
bool anyHasToken(const RequestFields& fields, std::string_view name, std::string_view token) {
  for (const std::string& v : valuesOf(fields, name)) {
    if (listHasToken(v, token)) return true;
  }
  return false;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Whether key is padded base64 of exactly 16 bytes: 22 characters of the
// alphabet and "==" (21 whole characters and 2 bits of the 22nd carry the
// last byte).
bool isKeyOf16Bytes(std::string_view key) {
  // The size test must come first: substr(22) throws on a key shorter than 22 characters.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    if (!isBase64Char(c)) return false;
  }
  return true;
}

UpgradeVerdict refuse(int status, std::string reason, std::string extraFields = {}) {
  UpgradeVerdict v;
  v.status = status;
  v.reason = std::move(reason);
  v.extraFields = std::move(extraFields);
  return v;
}

}  // namespace

UpgradeVerdict checkUpgradeRequest(std::string_view method, int major, int minor,
                                   const RequestFields& fields) {
  if (method != "GET") {
    return refuse(400, "a WebSocket upgrade must use GET, not " + base::quoteCut(method));
  }
  if (major != 1 || minor != 1) return refuse(400, "a WebSocket upgrade must use HTTP/1.1");
  if (!anyHasToken(fields, "Upgrade", "websocket")) {
    return refuse(400, "not a WebSocket upgrade: no \"Upgrade: websocket\"");
  }
  if (!anyHasToken(fields, "Connection", "upgrade")) {
    return refuse(400, "not a WebSocket upgrade: no \"Connection: upgrade\"");
  }
  const auto& versions = valuesOf(fields, "Sec-Websocket-Version");
  // The size is tested before front(), which needs a value. Two lines of "13" are refused too, as
  // is one line "13, 8", since the whole value is compared.
  if (versions.size() != 1 || versions.front() != "13") {
    return refuse(426, "unsupported WebSocket version: only 13 is spoken here",
                  "Sec-WebSocket-Version: 13\r\n");
  }
  const auto& keys = valuesOf(fields, "Sec-Websocket-Key");
  if (keys.empty()) return refuse(400, "missing Sec-WebSocket-Key");
  if (keys.size() > 1) return refuse(400, "more than one Sec-WebSocket-Key");
  if (!isKeyOf16Bytes(keys.front())) {
    return refuse(400, "bad Sec-WebSocket-Key: not 16 bytes in base64");
  }
  // The status keeps its default of 101, which is what makes accepted() true.
  UpgradeVerdict v;
  v.key = keys.front();
  return v;
}

// The key is not checked again here, so pass one from an accepted verdict.
std::string switchingProtocolsResponse(std::string_view key) {
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n"
      "\r\n",
      acceptValue(key));
}

}  // namespace quorvane::ws
