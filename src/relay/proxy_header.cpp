#include "relay/proxy_header.hpp"

#include <algorithm>
#include <array>

#include "net/ip_address.hpp"

namespace quorvane::relay {
namespace {

using Status = ProxyHeaderParse::Status;

constexpr std::string_view v1Prefix = "PROXY ";
constexpr std::size_t v1MaxLine = 107;  // CRLF included
constexpr std::string_view v2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t v2Fixed = 16;

constexpr std::string_view notProxy = "not a PROXY protocol header";

ProxyHeaderParse needMore(std::size_t need) {
  ProxyHeaderParse p;
  p.need = need;
  return p;
}

ProxyHeaderParse invalid(std::string_view reason) {
  ProxyHeaderParse p;
  p.status = Status::invalid;
  p.reason = reason;
  return p;
}

ProxyHeaderParse done(ProxyHeader h) {
  ProxyHeaderParse p;
  p.status = Status::done;
  p.header = h;
  return p;
}

// Whether the first bytes given match the start of `prefix`.
bool matchesSoFar(std::string_view bytes, std::string_view prefix) {
  const std::size_t n = std::min(bytes.size(), prefix.size());
  return bytes.substr(0, n) == prefix.substr(0, n);
}

// ---------------------------------------------------------------- version 1

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0'))
    return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<asio::ip::address> parseV1Address(std::string_view text, bool v6) {
  if (v6) {
    auto a = net::parseIpv6(text);
    if (!a) return std::nullopt;
    return net::unmapped(*a);
  }
  auto a = net::parseDottedQuad(text);
  if (!a) return std::nullopt;
  return asio::ip::address(*a);
}

// The line without "PROXY " and CRLF; `length` counts both.
ProxyHeaderParse parseV1Line(std::string_view line, std::size_t length) {
  const auto space = line.find(' ');
  const std::string_view proto = line.substr(0, space);
  ProxyHeader h;
  h.version = 1;
  h.length = length;
  if (proto == "UNKNOWN") return done(h);  // what follows is to be ignored
  if (proto != "TCP4" && proto != "TCP6") return invalid("PROXY v1 line with an unknown protocol");
  std::array<std::string_view, 4> fields;
  std::string_view rest = line.substr(proto.size());
  for (auto& f : fields) {
    if (rest.empty() || rest.front() != ' ')
      return invalid("PROXY v1 line with a bad field layout");
    rest.remove_prefix(1);
    const auto end = std::min(rest.find(' '), rest.size());
    f = rest.substr(0, end);
    if (f.empty()) return invalid("PROXY v1 line with a bad field layout");
    rest.remove_prefix(end);
  }
  if (!rest.empty()) return invalid("PROXY v1 line with a bad field layout");
  const bool v6 = proto == "TCP6";
  auto src = parseV1Address(fields[0], v6);
  auto dst = parseV1Address(fields[1], v6);
  if (!src || !dst) return invalid("PROXY v1 line with a bad address");
  auto srcPort = parsePort(fields[2]);
  auto dstPort = parsePort(fields[3]);
  if (!srcPort || !dstPort) return invalid("PROXY v1 line with a bad port");
  h.addresses = ProxyAddresses{{*src, *srcPort}, {*dst, *dstPort}};
  return done(h);
}

ProxyHeaderParse parseV1(std::string_view bytes) {
  if (!matchesSoFar(bytes, v1Prefix)) return invalid(notProxy);
  const std::size_t end = std::min(bytes.size(), v1MaxLine);
  for (std::size_t i = v1Prefix.size(); i < end; ++i) {
    if (bytes[i] == '\n') return invalid("PROXY v1 line not ended by CRLF");
    if (bytes[i] != '\r') continue;
    if (i + 1 >= v1MaxLine) return invalid("PROXY v1 line longer than 107 bytes");
    if (i + 1 == bytes.size()) return needMore(bytes.size() + 1);
    if (bytes[i + 1] != '\n') return invalid("PROXY v1 line not ended by CRLF");
    return parseV1Line(bytes.substr(v1Prefix.size(), i - v1Prefix.size()), i + 2);
  }
  if (bytes.size() >= v1MaxLine) return invalid("PROXY v1 line longer than 107 bytes");
  return needMore(bytes.size() + 1);
}

// ---------------------------------------------------------------- version 2

std::uint16_t be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) << 8 |
                                    static_cast<unsigned char>(b[at + 1]));
}

// CRC32C (Castagnoli, RFC 4960 appendix B) of h with the 4 bytes at `zeroAt`
// counted as zero.
std::uint32_t crc32cZeroing(std::string_view h, std::size_t zeroAt) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < h.size(); ++i) {
    const bool zero = i >= zeroAt && i < zeroAt + 4;
    crc ^= zero ? 0u : static_cast<unsigned char>(h[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Walks the TLVs of h (the whole header) from `at`, then checks a CRC32C TLV.
std::string_view checkTlvs(std::string_view h, std::size_t at) {
  constexpr unsigned char typeCrc32c = 0x03;
  std::size_t crcAt = 0;  // where the CRC32C value is, when there is one
  while (at < h.size()) {
    if (h.size() - at < 3) return "PROXY v2 TLV cut short";
    const auto type = static_cast<unsigned char>(h[at]);
    const std::size_t len = be16(h, at + 1);
    const std::size_t value = at + 3;
    if (h.size() - value < len) return "PROXY v2 TLV cut short";
    if (type == typeCrc32c) {
      if (len != 4) return "PROXY v2 CRC32C TLV not 4 bytes long";
      if (crcAt != 0) return "PROXY v2 header with two CRC32C TLVs";
      crcAt = value;
    }
    at = value + len;
  }
  if (crcAt != 0) {
    const std::uint32_t sent = std::uint32_t{be16(h, crcAt)} << 16 | be16(h, crcAt + 2);
    if (crc32cZeroing(h, crcAt) != sent) return "PROXY v2 header fails its CRC32C check";
  }
  return {};
}

asio::ip::tcp::endpoint v2Endpoint(std::string_view addr, std::string_view port) {
  std::uint16_t p = be16(port, 0);
  if (addr.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(addr.begin(), addr.end(), b.begin());
    return {asio::ip::address_v4(b), p};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(addr.begin(), addr.end(), b.begin());
  return {net::unmapped(asio::ip::address_v6(b)), p};
}

ProxyHeaderParse parseV2(std::string_view bytes) {
  if (!matchesSoFar(bytes, v2Signature)) return invalid(notProxy);
  if (bytes.size() > 12) {
    const auto verCmd = static_cast<unsigned char>(bytes[12]);
    if (verCmd >> 4 != 2) return invalid("PROXY v2 header of an unknown version");
    if ((verCmd & 0x0f) > 1) return invalid("PROXY v2 header with an unknown command");
  }
  if (bytes.size() > 13) {
    const auto fam = static_cast<unsigned char>(bytes[13]);
    if (fam >> 4 > 3 || (fam & 0x0f) > 2)
      return invalid("PROXY v2 header with an unknown family or transport");
  }
  // Each of the first 14 bytes may refuse the header; then the length.
  if (bytes.size() < 14) return needMore(bytes.size() + 1);
  if (bytes.size() < v2Fixed) return needMore(v2Fixed);

  const bool proxy = (static_cast<unsigned char>(bytes[12]) & 0x0f) == 1;
  const auto family = static_cast<unsigned char>(bytes[13]) >> 4;
  const auto transport = static_cast<unsigned char>(bytes[13]) & 0x0f;
  const std::size_t blockLength = be16(bytes, 14);
  const std::size_t length = v2Fixed + blockLength;
  if (length > maxProxyHeaderBytes) return invalid("PROXY v2 header longer than 1040 bytes");
  // The size of the address block when its layout is known: both
  // addresses, then both ports for IP.
  std::size_t addrBlock = 0;
  const bool layoutKnown = family != 0 && transport != 0;
  if (layoutKnown) addrBlock = family == 1 ? 12 : family == 2 ? 36 : 216;
  if (proxy && blockLength < addrBlock)
    return invalid("PROXY v2 address block too short for its family");
  if (bytes.size() < length) return needMore(length);

  ProxyHeader h;
  h.version = 2;
  h.length = length;
  if (!proxy) {
    h.command = ProxyHeader::Command::local;
    return done(h);
  }
  const std::string_view whole = bytes.substr(0, length);
  if (layoutKnown) {
    auto why = checkTlvs(whole, v2Fixed + addrBlock);
    if (!why.empty()) return invalid(why);
  }
  if (transport == 1 && (family == 1 || family == 2)) {
    const std::size_t n = family == 1 ? 4 : 16;
    const std::string_view a = whole.substr(v2Fixed);
    h.addresses = ProxyAddresses{v2Endpoint(a.substr(0, n), a.substr(2 * n, 2)),
                                 v2Endpoint(a.substr(n, n), a.substr(2 * n + 2, 2))};
  }
  return done(h);
}

}  // namespace

ProxyHeaderParse parseProxyHeader(std::string_view bytes) {
  bytes = bytes.substr(0, std::min(bytes.size(), maxProxyHeaderBytes));
  if (bytes.empty()) return needMore(1);
  if (bytes.front() == v1Prefix.front()) return parseV1(bytes);
  if (bytes.front() == v2Signature.front()) return parseV2(bytes);
  return invalid(notProxy);
}

}  // namespace quorvane::relay
