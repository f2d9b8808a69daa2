#include "relay/proxy_header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "net/net_stream.hpp"
#include "prefix_grind.hpp"

namespace quorvane::relay {
namespace {

// "needMore 16", "invalid: why", "done v2 proxy 28 192.0.2.1:56460 > 198.51.100.7:443"
// ("-" for no addresses).
std::string describe(const ProxyHeaderParse& p) {
  using S = ProxyHeaderParse::Status;
  if (p.status == S::needMore) return "needMore " + std::to_string(p.need);
  if (p.status == S::invalid) return "invalid: " + std::string(p.reason);
  const auto& h = p.header;
  std::string out = "done v" + std::to_string(h.version) +
                    (h.command == ProxyHeader::Command::local ? " local " : " proxy ") +
                    std::to_string(h.length);
  if (!h.addresses) return out + " -";
  return out + " " + net::endpointText(h.addresses->source) + " > " +
         net::endpointText(h.addresses->destination);
}

// Bytes from hex digits; blanks are ignored.
std::string hex(std::string_view digits) {
  std::string out;
  int high = -1;
  for (char c : digits) {
    if (c == ' ') continue;
    const int v = c <= '9' ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

const std::string sig = hex("0d0a0d0a000d0a515549540a");

struct Case {
  std::string input;
  std::string want;
};

void runTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(base::quote(c.input.substr(0, 60)));
    EXPECT_EQ(describe(parseProxyHeader(c.input)), c.want);
    test::expectEveryPrefix(c.input, parseProxyHeader, describe);
  }
}

TEST(ProxyHeaderV1, ReadsTheLinesOfTheProtocolText) {
  const std::string ff6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  runTable({
      // The example of the protocol's text, with the request behind it.
      {"PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\nGET / HTTP/1.1\r\nHost: "
       "192.168.0.11\r\n\r\n",
       "done v1 proxy 47 192.168.0.1:56324 > 192.168.0.11:443"},
      // Its longest lines: 56 bytes for TCP4, 104 for TCP6, 107 for UNKNOWN.
      {"PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n",
       "done v1 proxy 56 255.255.255.255:65535 > 255.255.255.255:65535"},
      {"PROXY TCP6 " + ff6 + " " + ff6 + " 65535 65535\r\n",
       "done v1 proxy 104 [" + ff6 + "]:65535 > [" + ff6 + "]:65535"},
      {"PROXY UNKNOWN " + ff6 + " " + ff6 + " 65535 65535\r\n", "done v1 proxy 107 -"},
      {"PROXY UNKNOWN\r\n", "done v1 proxy 15 -"},
      // After UNKNOWN anything up to the CRLF is ignored.
      {"PROXY UNKNOWN \x01 whatever\t\r\n\x16\x03\x01", "done v1 proxy 27 -"},
      {"PROXY TCP4 0.0.0.0 10.0.0.1 0 80\r\n", "done v1 proxy 34 0.0.0.0:0 > 10.0.0.1:80"},
      {"PROXY TCP6 2001:DB8::1 ::1 40000 443\r\n",
       "done v1 proxy 38 [2001:db8::1]:40000 > [::1]:443"},
      // IPv4-mapped IPv6 (as a dual-stack balancer writes an IPv4 client) is IPv4.
      {"PROXY TCP6 ::ffff:192.0.2.1 ::ffff:198.51.100.7 1234 443\r\n",
       "done v1 proxy 58 192.0.2.1:1234 > 198.51.100.7:443"},
  });
}

TEST(ProxyHeaderV1, RefusesWhatDoesNotMatchExactly) {
  const std::string line = "PROXY TCP4 192.0.2.1 198.51.100.7 1234 443";
  const std::string bad = "invalid: PROXY v1 line with a bad ";
  runTable({
      // Not a PROXY header: decided by the first byte that differs.
      {"GET / HTTP/1.1\r\n", "invalid: not a PROXY protocol header"},
      {"PUT / HTTP/1.1\r\n", "invalid: not a PROXY protocol header"},
      {"proxy TCP4 ", "invalid: not a PROXY protocol header"},
      {"PROXY\r\n", "invalid: not a PROXY protocol header"},
      {"\x16\x03\x01\x02\x00", "invalid: not a PROXY protocol header"},
      // The line's end: only CRLF, within 107 bytes.
      {line + "\n", "invalid: PROXY v1 line not ended by CRLF"},
      {line + "\rX", "invalid: PROXY v1 line not ended by CRLF"},
      {"PROXY UNKNOWN\n", "invalid: PROXY v1 line not ended by CRLF"},
      {"PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", "done v1 proxy 107 -"},
      {"PROXY UNKNOWN " + std::string(92, 'x') + "\r\n",
       "invalid: PROXY v1 line longer than 107 bytes"},
      {"PROXY UNKNOWN " + std::string(200, 'x'), "invalid: PROXY v1 line longer than 107 bytes"},
      // Protocols.
      {"PROXY TCP5 1.2.3.4 1.2.3.4 1 2\r\n", "invalid: PROXY v1 line with an unknown protocol"},
      {"PROXY tcp4 1.2.3.4 1.2.3.4 1 2\r\n", "invalid: PROXY v1 line with an unknown protocol"},
      {"PROXY UNKNOWNX\r\n", "invalid: PROXY v1 line with an unknown protocol"},
      {"PROXY \r\n", "invalid: PROXY v1 line with an unknown protocol"},
      // Single spaces, four fields.
      {"PROXY TCP4  192.0.2.1 198.51.100.7 1234 443\r\n", bad + "field layout"},
      {line + " \r\n", bad + "field layout"},
      {"PROXY TCP4 192.0.2.1 198.51.100.7 1234\r\n", bad + "field layout"},
      {line + " 80\r\n", bad + "field layout"},
      {"PROXY TCP4\r\n", bad + "field layout"},
      // Addresses of the family named, in their strict form.
      {"PROXY TCP4 192.0.2.01 198.51.100.7 1234 443\r\n", bad + "address"},
      {"PROXY TCP4 192.0.2.256 198.51.100.7 1234 443\r\n", bad + "address"},
      {"PROXY TCP4 192.0.2 198.51.100.7 1234 443\r\n", bad + "address"},
      {"PROXY TCP4 ::1 ::1 1234 443\r\n", bad + "address"},
      {"PROXY TCP6 192.0.2.1 198.51.100.7 1234 443\r\n", bad + "address"},
      {"PROXY TCP6 fe80::1%eth0 ::1 1234 443\r\n", bad + "address"},
      {"PROXY TCP6 [::1] ::1 1234 443\r\n", bad + "address"},
      {"PROXY TCP6 1:2:3:4:5:6:7:8:9 ::1 1234 443\r\n", bad + "address"},
      // Ports in decimal, 0-65535, no sign or leading zero.
      {"PROXY TCP4 192.0.2.1 198.51.100.7 65536 443\r\n", bad + "port"},
      {"PROXY TCP4 192.0.2.1 198.51.100.7 01234 443\r\n", bad + "port"},
      {"PROXY TCP4 192.0.2.1 198.51.100.7 +1234 443\r\n", bad + "port"},
      {"PROXY TCP4 192.0.2.1 198.51.100.7 1234 -1\r\n", bad + "port"},
      {"PROXY TCP4 192.0.2.1 198.51.100.7 1234 0x1bb\r\n", bad + "port"},
      // Cut short, the parser waits: every byte of the line may decide.
      {"", "needMore 1"},
      {"PROX", "needMore 5"},
      {line, "needMore 43"},
      {line + "\r", "needMore 44"},
  });
}

TEST(ProxyHeaderV2, ReadsTheBinaryHeader) {
  const std::string tcp4 = hex("21 11 000c c0000201 c6336407 dc8c 01bb");
  runTable({
      // PROXY, TCP over IPv4: 192.0.2.1:56460 to 198.51.100.7:443.
      {sig + tcp4 + "GET /", "done v2 proxy 28 192.0.2.1:56460 > 198.51.100.7:443"},
      // TCP over IPv6, and an IPv4-mapped client given as IPv4.
      {sig + hex("21 21 0024 20010db8000000000000000000000001 00000000000000000000000000000001 "
                 "9c40 0050"),
       "done v2 proxy 52 [2001:db8::1]:40000 > [::1]:80"},
      {sig + hex("21 21 0024 00000000000000000000ffffc0000201 20010db8000000000000000000000002 "
                 "0001 0002"),
       "done v2 proxy 52 192.0.2.1:1 > [2001:db8::2]:2"},
      // TLVs after the addresses are skipped: NOOP, ALPN "h2", an AWS-style
      // custom one; an empty value is fine.
      {sig + hex("21 11 0024 c0000201 c6336407 dc8c 01bb 04 0003 000000 01 0002 6832 ea 0007 "
                 "01767063652d31 05 0000"),
       "done v2 proxy 52 192.0.2.1:56460 > 198.51.100.7:443"},
      // A correct CRC32C (computed over the header with the field zeroed).
      {sig + hex("21 11 0013 c0000201 c6336407 dc8c 01bb 03 0004 e89f9193"),
       "done v2 proxy 35 192.0.2.1:56460 > 198.51.100.7:443"},
      // LOCAL (a health check): the block, whatever it holds, is skipped.
      {sig + hex("20 00 0000") + "GET /healthz", "done v2 local 16 -"},
      {sig + hex("20 11 0005 0102030405"), "done v2 local 21 -"},
      {sig + hex("20 11 0000"), "done v2 local 16 -"},
      // PROXY for families and transports without a client address here:
      // UNSPEC, UDP over IPv4, UNIX stream; the connection's own address is used.
      {sig + hex("21 00 0003 010203"), "done v2 proxy 19 -"},
      {sig + hex("21 12 000c c0000201 c6336407 dc8c 01bb"), "done v2 proxy 28 -"},
      {sig + hex("21 31 00d8") + std::string(216, 'u'), "done v2 proxy 232 -"},
      // The largest header taken: 1,024 bytes after the fixed 16.
      {sig + hex("21 11 0400 c0000201 c6336407 dc8c 01bb 04 03f1") + std::string(1009, '\0'),
       "done v2 proxy 1040 192.0.2.1:56460 > 198.51.100.7:443"},
      // Cut short: byte by byte to the 14th, the fixed part, then exactly
      // the length it gives.
      {sig, "needMore 13"},
      {sig + hex("21 11"), "needMore 16"},
      {sig + tcp4.substr(0, 5), "needMore 28"},
  });
}

TEST(ProxyHeaderV2, RefusesBadFieldsAsSoonAsTheyArrive) {
  const std::string addrs = hex("c0000201 c6336407 dc8c 01bb");
  runTable({
      {hex("0d0a0d0a0a"), "invalid: not a PROXY protocol header"},
      {sig.substr(0, 11) + "X", "invalid: not a PROXY protocol header"},
      {sig + hex("11"), "invalid: PROXY v2 header of an unknown version"},
      {sig + hex("31 11 000c"), "invalid: PROXY v2 header of an unknown version"},
      {sig + hex("22 11 000c"), "invalid: PROXY v2 header with an unknown command"},
      {sig + hex("21 41"), "invalid: PROXY v2 header with an unknown family or transport"},
      {sig + hex("21 13"), "invalid: PROXY v2 header with an unknown family or transport"},
      // The length field is not trusted past the bound, nor below the family's
      // address size; both are known before the block arrives.
      {sig + hex("21 11 0401"), "invalid: PROXY v2 header longer than 1040 bytes"},
      {sig + hex("20 00 ffff"), "invalid: PROXY v2 header longer than 1040 bytes"},
      {sig + hex("21 11 000b"), "invalid: PROXY v2 address block too short for its family"},
      {sig + hex("21 21 0023"), "invalid: PROXY v2 address block too short for its family"},
      {sig + hex("21 31 00d7"), "invalid: PROXY v2 address block too short for its family"},
      // TLVs must fill the block exactly.
      {sig + hex("21 11 000e") + addrs + hex("04 00"), "invalid: PROXY v2 TLV cut short"},
      {sig + hex("21 11 0010") + addrs + hex("04 0002 00"), "invalid: PROXY v2 TLV cut short"},
      {sig + hex("21 11 0012") + addrs + hex("03 0003 000000"),
       "invalid: PROXY v2 CRC32C TLV not 4 bytes long"},
      {sig + hex("21 11 0013") + addrs + hex("03 0004 e89f9192"),
       "invalid: PROXY v2 header fails its CRC32C check"},
      {sig + hex("21 11 001a") + addrs + hex("03 0004 e89f9193 03 0004 e89f9193"),
       "invalid: PROXY v2 header with two CRC32C TLVs"},
  });
}

}  // namespace
}  // namespace quorvane::relay
