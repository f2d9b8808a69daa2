// The ClientHello server-name peek on growing prefixes of the input (cut in
// pieces of 1 to 32 bytes) against the whole input: the prefixes must agree
// with the whole as fuzz/prefix_check.hpp says, and "not TLS" is decided by
// the first two bytes. A hello that was read must hold up: its length within
// the input and the bound, the hello alone reading the same, a server name
// of 1 to 255 bytes without NUL, found in the input when the hello is in one
// record; and the same handshake message framed again in records of another
// size (from a control byte) gives the same name, or is refused for size
// when the added record headers take it past the bound.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "net/client_hello.hpp"
#include "prefix_check.hpp"

using namespace quorvane;
using net::ClientHelloPeek;

namespace {

bool same(const ClientHelloPeek& a, const ClientHelloPeek& b) {
  return a.status == b.status && a.need == b.need && a.length == b.length &&
         a.serverName == b.serverName && a.reason == b.reason;
}

std::size_t be16(const std::string& b, std::size_t at) {
  return static_cast<std::size_t>(static_cast<unsigned char>(b[at]) << 8 |
                                  static_cast<unsigned char>(b[at + 1]));
}

void checkHello(const std::string& bytes, const ClientHelloPeek& whole, std::size_t recordSize) {
  if (whole.length == 0 || whole.length > bytes.size() || whole.length > net::maxClientHelloBytes)
    std::abort();
  const std::string hello = bytes.substr(0, whole.length);
  if (!same(net::peekClientHello(hello), whole)) std::abort();
  if (whole.serverName) {
    const std::string& name = *whole.serverName;
    if (name.empty() || name.size() > 255 || name.find('\0') != std::string::npos) std::abort();
    if (5 + be16(bytes, 3) >= whole.length && hello.find(name) == std::string::npos) std::abort();
  }
  // The handshake message: the records' fragments up to the hello's end.
  std::string msg;
  for (std::size_t pos = 0; pos < hello.size();) {
    const std::size_t n = be16(hello, pos + 3);
    msg += hello.substr(pos + 5, n);
    pos += 5 + n;
  }
  std::string again;
  for (std::size_t at = 0; at < msg.size(); at += recordSize) {
    const std::string part = msg.substr(at, recordSize);
    again += "\x16\x03\x03";
    again += static_cast<char>(part.size() >> 8);
    again += static_cast<char>(part.size() & 0xff);
    again += part;
  }
  const auto p = net::peekClientHello(again);
  if (again.size() > net::maxClientHelloBytes) {
    if (p.status != ClientHelloPeek::Status::malformed) std::abort();
    return;
  }
  if (p.status != ClientHelloPeek::Status::done || p.serverName != whole.serverName ||
      p.length != again.size()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  // Control: the record size for the framing again (1 to 255 bytes, or 16384).
  const std::uint8_t c = in.control();
  const std::size_t recordSize = c == 0 ? 16384 : c;
  const std::string bytes = in.take(in.size() - in.size() / 4);
  const auto pieces = fuzz::cutPieces(bytes, in);
  const auto whole =
      fuzz::checkPrefixes(bytes, pieces, net::maxClientHelloBytes, net::peekClientHello, same);
  if (whole.status == ClientHelloPeek::Status::done) checkHello(bytes, whole, recordSize);
  if (whole.status == ClientHelloPeek::Status::notTls &&
      !same(net::peekClientHello(std::string_view(bytes).substr(0, 2)), whole)) {
    std::abort();
  }
  return 0;
}
