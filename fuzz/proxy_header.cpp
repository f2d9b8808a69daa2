// The PROXY protocol header parser on growing prefixes of the input (cut in
// pieces of 1 to 32 bytes) against the whole input: the prefixes must agree
// with the whole as fuzz/prefix_check.hpp says. A header that was read must
// hold up: its length within the input and the bound, the header alone
// reading the same, a version 1 line ending in CRLF whose addresses written
// out again give the same line (TCP4, whose form is unique) or the same
// addresses (TCP6), version 2 addresses found at their offsets, and no
// address left in its IPv4-mapped form.
#include "relay/proxy_header.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "prefix_check.hpp"

using namespace quorvane;
using relay::ProxyHeaderParse;

namespace {

bool same(const ProxyHeaderParse& a, const ProxyHeaderParse& b) {
  return a.status == b.status && a.need == b.need && a.header == b.header && a.reason == b.reason;
}

bool mapped(const asio::ip::address& a) { return a.is_v6() && a.to_v6().is_v4_mapped(); }

// An address as a TCP6 line writes it: IPv4 in its mapped form.
std::string v6Text(const asio::ip::address& a) {
  return a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_string()
                   : a.to_string();
}

std::uint16_t be16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) << 8 |
                                    static_cast<unsigned char>(b[at + 1]));
}

void checkHeader(const std::string& bytes, const ProxyHeaderParse& whole) {
  const auto& h = whole.header;
  if (h.length == 0 || h.length > bytes.size() || h.length > relay::maxProxyHeaderBytes)
    std::abort();
  if (!same(relay::parseProxyHeader(std::string_view(bytes).substr(0, h.length)), whole))
    std::abort();
  if (h.addresses &&
      (mapped(h.addresses->source.address()) || mapped(h.addresses->destination.address()))) {
    std::abort();
  }
  if (h.version == 1) {
    if (h.length > 107 || !bytes.starts_with("PROXY ") ||
        bytes.compare(h.length - 2, 2, "\r\n") != 0 ||
        h.command != relay::ProxyHeader::Command::proxy) {
      std::abort();
    }
    const std::string proto = bytes.substr(6, 4);
    if (!h.addresses) {
      if (bytes.compare(6, 7, "UNKNOWN") != 0) std::abort();
      return;
    }
    const auto& a = *h.addresses;
    if (proto == "TCP4") {
      const std::string line =
          fmt::format("PROXY TCP4 {} {} {} {}\r\n", a.source.address().to_string(),
                      a.destination.address().to_string(), a.source.port(), a.destination.port());
      if (line != bytes.substr(0, h.length)) std::abort();
    } else if (proto == "TCP6") {
      const std::string line =
          fmt::format("PROXY TCP6 {} {} {} {}\r\n", v6Text(a.source.address()),
                      v6Text(a.destination.address()), a.source.port(), a.destination.port());
      const auto again = relay::parseProxyHeader(line);
      if (again.status != ProxyHeaderParse::Status::done || again.header.addresses != h.addresses)
        std::abort();
    } else {
      std::abort();
    }
    return;
  }
  if (h.version != 2 || h.length < 16) std::abort();
  const bool local = (static_cast<unsigned char>(bytes[12]) & 0x0f) == 0;
  if (local != (h.command == relay::ProxyHeader::Command::local)) std::abort();
  const auto fam = static_cast<unsigned char>(bytes[13]);
  if (h.addresses.has_value() != (!local && (fam == 0x11 || fam == 0x21))) std::abort();
  if (!h.addresses) return;
  const std::size_t n = fam == 0x11 ? 4 : 16;
  if (h.addresses->source.port() != be16(bytes, 16 + 2 * n) ||
      h.addresses->destination.port() != be16(bytes, 16 + 2 * n + 2)) {
    std::abort();
  }
  auto raw = [&](const asio::ip::address& a) {
    if (n == 4 || a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      return std::string(b.begin(), b.end());
    }
    const auto b = a.to_v6().to_bytes();
    return std::string(b.begin(), b.end());
  };
  const std::string src = raw(h.addresses->source.address());
  const std::string dst = raw(h.addresses->destination.address());
  // An IPv4-mapped IPv6 address was given as IPv4: its last four bytes.
  if (bytes.compare(16 + n - src.size(), src.size(), src) != 0 ||
      bytes.compare(16 + 2 * n - dst.size(), dst.size(), dst) != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string bytes = in.take(in.size() - in.size() / 4);
  const auto pieces = fuzz::cutPieces(bytes, in);
  const auto whole =
      fuzz::checkPrefixes(bytes, pieces, relay::maxProxyHeaderBytes, relay::parseProxyHeader, same);
  if (whole.status == ProxyHeaderParse::Status::done) checkHeader(bytes, whole);
  return 0;
}
