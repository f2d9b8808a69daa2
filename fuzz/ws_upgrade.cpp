// The opening handshake's response checks: the response head reader, fed the
// whole input and its prefixes, then the upgrade checks, extension parsing,
// compression negotiation and body framing on whatever head it accepts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_input.hpp"
#include "ws/handshake.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // RFC 6455's sample key; its accept value is in the dictionary.
  constexpr std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==";

  ws::HeadParse p = ws::parseResponseHead(bytes);
  if (p.status == ws::HeadParse::ok) {
    if (p.consumed == 0 || p.consumed > bytes.size()) std::abort();
    // The head alone parses to the same head; any shorter prefix does not
    // parse as complete.
    ws::HeadParse again = ws::parseResponseHead(bytes.substr(0, p.consumed));
    if (again.status != ws::HeadParse::ok || again.consumed != p.consumed ||
        again.head.status != p.head.status || again.head.fields != p.head.fields) {
      std::abort();
    }
    if (p.consumed > 1 && ws::parseResponseHead(bytes.substr(0, p.consumed - 1)).status == ws::HeadParse::ok) {
      std::abort();
    }
    const ws::ResponseHead& h = p.head;
    (void)ws::checkUpgradeResponse(h, key);
    (void)ws::parseExtensions(h);
    (void)ws::negotiateCompression(h);
    (void)ws::bodyFraming(h);
    (void)ws::headerHasToken(h, "Connection", "upgrade");
    (void)h.values("sec-websocket-accept");
  } else if (p.status == ws::HeadParse::error && p.message.empty()) {
    std::abort();
  }
  (void)ws::acceptValue(bytes.substr(0, 64));
  return 0;
}
