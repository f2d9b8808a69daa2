#include "net/client_hello.hpp"

#include <algorithm>
#include <cstdint>

namespace quorvane::net {
namespace {

using Status = ClientHelloPeek::Status;

constexpr unsigned char contentHandshake = 22;
constexpr unsigned char handshakeClientHello = 1;
constexpr std::size_t recordHeader = 5;
constexpr std::size_t maxRecord = 16384;  // 2^14, RFC 8446 section 5.1
constexpr std::size_t handshakeHeader = 4;
constexpr std::uint16_t extServerName = 0;
constexpr unsigned char nameTypeHostName = 0;

ClientHelloPeek answer(Status s, std::string_view reason) {
  ClientHelloPeek p;
  p.status = s;
  p.reason = reason;
  return p;
}

ClientHelloPeek malformed(std::string_view reason) { return answer(Status::malformed, reason); }

unsigned byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Reads a ClientHello body front to back; every read is checked against
// what is left.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool empty() const { return s_.empty(); }
  std::size_t left() const { return s_.size(); }
  bool take(std::size_t n, std::string_view& out) {
    if (n > s_.size()) return false;
    out = s_.substr(0, n);
    s_.remove_prefix(n);
    return true;
  }
  bool skip(std::size_t n) {
    std::string_view ignored;
    return take(n, ignored);
  }
  bool u8(std::size_t& v) {
    std::string_view b;
    if (!take(1, b)) return false;
    v = byteAt(b, 0);
    return true;
  }
  bool u16(std::size_t& v) {
    std::string_view b;
    if (!take(2, b)) return false;
    v = byteAt(b, 0) << 8 | byteAt(b, 1);
    return true;
  }
  // A vector with a one- or two-byte length in front.
  bool vec8(std::string_view& out) {
    std::size_t n = 0;
    return u8(n) && take(n, out);
  }
  bool vec16(std::string_view& out) {
    std::size_t n = 0;
    return u16(n) && take(n, out);
  }

 private:
  std::string_view s_;
};

// The server_name extension's data: a ServerNameList with exactly one
// HostName (RFC 6066 section 3).
ClientHelloPeek readServerName(std::string_view data) {
  Cursor c(data);
  std::string_view list;
  if (!c.vec16(list) || !c.empty() || list.empty())
    return malformed("malformed server_name extension");
  Cursor entries(list);
  std::size_t type = 0;
  std::string_view name;
  if (!entries.u8(type) || !entries.vec16(name) || !entries.empty()) {
    return malformed("malformed server_name extension");
  }
  if (type != nameTypeHostName) return malformed("server_name of a type other than host_name");
  if (name.empty()) return malformed("empty server name");
  if (name.size() > 255) return malformed("server name longer than 255 bytes");
  if (name.find('\0') != std::string_view::npos) return malformed("server name with a NUL byte");
  ClientHelloPeek p;
  p.status = Status::done;
  p.serverName = std::string(name);
  return p;
}

// The body of a whole ClientHello (RFC 8446 section 4.1.2; TLS 1.0 to 1.2
// have the same layout, their extensions optional).
ClientHelloPeek readHello(std::string_view body) {
  constexpr std::string_view cut = "ClientHello cut short";
  Cursor c(body);
  std::string_view sessionId, suites, compression;
  if (!c.skip(2 + 32)) return malformed(cut);  // legacy_version, random
  if (!c.vec8(sessionId)) return malformed(cut);
  if (sessionId.size() > 32) return malformed("ClientHello session id longer than 32 bytes");
  if (!c.vec16(suites)) return malformed(cut);
  if (suites.size() < 2 || suites.size() % 2 != 0)
    return malformed("ClientHello with a bad cipher suite list");
  if (!c.vec8(compression)) return malformed(cut);
  if (compression.empty()) return malformed("ClientHello without a compression method");
  ClientHelloPeek out;
  out.status = Status::done;
  if (c.empty()) return out;  // no extensions at all
  std::string_view extensions;
  if (!c.vec16(extensions) || !c.empty())
    return malformed("ClientHello extensions do not fill the message");
  Cursor e(extensions);
  bool sawName = false;
  while (!e.empty()) {
    std::size_t type = 0;
    std::string_view data;
    if (!e.u16(type) || !e.vec16(data))
      return malformed("ClientHello extension runs past its block");
    if (type != extServerName) continue;
    if (sawName) return malformed("ClientHello with two server_name extensions");
    sawName = true;
    auto name = readServerName(data);
    if (name.status != Status::done) return name;
    out.serverName = std::move(name.serverName);
  }
  return out;
}

}  // namespace

ClientHelloPeek peekClientHello(std::string_view bytes) {
  bytes = bytes.substr(0, std::min(bytes.size(), maxClientHelloBytes));
  std::string joined;   // the handshake bytes once the hello spans records
  std::string_view hs;  // the handshake bytes so far
  std::size_t pos = 0;  // where the current record starts
  // Past this position in the stream an answer is sure; needMore asks for
  // the byte after the next place where one could be given.
  auto needAt = [&](std::size_t index) {
    if (index >= maxClientHelloBytes) {
      return malformed("ClientHello longer than 16389 bytes");
    }
    ClientHelloPeek p;
    p.need = index + 1;
    return p;
  };
  for (;;) {
    const std::size_t avail = bytes.size() - pos;
    // A record that does not start as TLS: at the start of the stream, it
    // is not TLS at all; later, the hello's records are broken.
    if (avail >= 1 && byteAt(bytes, pos) != contentHandshake) {
      return pos == 0 ? answer(Status::notTls, "not a TLS handshake record")
                      : malformed("record of another type inside the ClientHello");
    }
    if (avail >= 2 && byteAt(bytes, pos + 1) != 3) {
      return pos == 0 ? answer(Status::notTls, "not a TLS handshake record")
                      : malformed("record of an unknown version inside the ClientHello");
    }
    if (avail < recordHeader) return needAt(avail < 2 ? pos + avail : pos + recordHeader - 1);
    const std::size_t recLen = byteAt(bytes, pos + 3) << 8 | byteAt(bytes, pos + 4);
    if (recLen == 0) return malformed("empty handshake record");
    if (recLen > maxRecord) return malformed("record longer than 16384 bytes");
    const std::size_t fragStart = pos + recordHeader;
    const std::size_t hsBefore = hs.size();
    const std::string_view fragment =
        bytes.substr(fragStart, std::min(recLen, bytes.size() - fragStart));
    if (pos == 0) {
      hs = fragment;
    } else {
      if (joined.empty()) joined = hs;
      joined += fragment;
      hs = joined;
    }
    // Where in the stream the handshake byte at index i lies, when it is in
    // this record.
    auto streamAt = [&](std::size_t i) { return fragStart + (i - hsBefore); };
    if (!hs.empty() && byteAt(hs, 0) != handshakeClientHello) {
      return malformed("first handshake message is not a ClientHello");
    }
    std::size_t decideAt = 0;  // handshake index of the next byte that decides
    if (hs.size() >= handshakeHeader) {
      const std::size_t total =
          handshakeHeader + (byteAt(hs, 1) << 16 | byteAt(hs, 2) << 8 | byteAt(hs, 3));
      // Every later record adds its header, so this is the least it takes.
      if (total > hsBefore + recLen &&
          streamAt(hsBefore + recLen) + recordHeader + (total - hsBefore - recLen) >
              maxClientHelloBytes) {
        return malformed("ClientHello longer than 16389 bytes");
      }
      if (total <= hsBefore + recLen && streamAt(total) > maxClientHelloBytes) {
        return malformed("ClientHello longer than 16389 bytes");
      }
      if (hs.size() >= total) {
        auto p = readHello(hs.substr(handshakeHeader, total - handshakeHeader));
        if (p.status == Status::done) p.length = streamAt(total);
        return p;
      }
      decideAt = total - 1;
    } else {
      decideAt = hs.empty() ? 0 : handshakeHeader - 1;
    }
    if (fragment.size() < recLen) {
      // The deciding byte is in this record, or else the next record's
      // first byte decides.
      return needAt(decideAt < hsBefore + recLen ? streamAt(decideAt) : fragStart + recLen);
    }
    pos = fragStart + recLen;
  }
}

}  // namespace quorvane::net
