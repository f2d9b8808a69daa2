// The server's upgrade checks on whatever request head the head reader takes
// from the input: every verdict is 101, 400 or 426; an accepted key is the
// base64 form of 16 bytes and the 101 answer carries its accept value; a
// refusal is one line of English.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "httpwire/head_reader.hpp"
#include "ws/handshake.hpp"
#include "ws/server_handshake.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  httpwire::HeadReader reader;
  if (reader.feed(bytes) != httpwire::HeadReader::Status::done) return 0;
  const httpwire::RequestHead& h = reader.head();
  ws::UpgradeVerdict v = ws::checkUpgradeRequest(h.method, h.major, h.minor, h.fields);
  switch (v.status) {
    case 101: {
      if (!v.reason.empty() || !v.extraFields.empty() || v.key.size() != 24) std::abort();
      if (h.method != "GET" || h.minor != 1) std::abort();
      std::string answer = ws::switchingProtocolsResponse(v.key);
      if (answer.find("Sec-WebSocket-Accept: " + ws::acceptValue(v.key) + "\r\n") ==
          std::string::npos) {
        std::abort();
      }
      if (!answer.starts_with("HTTP/1.1 101 ") || !answer.ends_with("\r\n\r\n")) std::abort();
      break;
    }
    case 426:
      if (v.extraFields != "Sec-WebSocket-Version: 13\r\n") std::abort();
      [[fallthrough]];
    case 400:
      if (v.reason.empty() || v.reason.find_first_of("\r\n") != std::string::npos ||
          !v.key.empty()) {
        std::abort();
      }
      break;
    default:
      std::abort();
  }
  return 0;
}
