/*
 * Checks peekClientHello on two kinds of input: ClientHellos that OpenSSL writes into memory, and
 * byte strings put together by hand. Results are turned into one line of text by describe, so that
 * status, reason, length and name can be compared in one go. The OpenSSL hellos also go through
 * OpenSSL's server side, as a second opinion on the server name. The handmade ones are nested as
 * body, handshake message and records, so a case can spoil one layer while the lengths around it
 * still fit. No sockets are used and no handshake is completed.
 */
#include "net/client_hello.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "prefix_grind.hpp"

namespace quorvane::net {
namespace {

// "needMore 6", "done 517 \"app.tunnel.test\"", "done 90 -", "notTls: why", "malformed: why".
std::string describe(const ClientHelloPeek& p) {
  using S = ClientHelloPeek::Status;
  switch (p.status) {
    case S::needMore:
      // The number counts from the start of the input, not from what has already arrived: after 5
      // bytes of a record, "needMore 6" asks for one more.
      return "needMore " + std::to_string(p.need);
    case S::notTls:
      return "notTls: " + std::string(p.reason);
    case S::malformed:
      return "malformed: " + std::string(p.reason);
    case S::done:
      break;
  }
  // A missing name prints as a bare dash while a present one is quoted, so the two cannot be
  // confused.
  return "done " + std::to_string(p.length) + " " +
         (p.serverName ? base::quote(*p.serverName) : "-");
}

// ------------------------------------------------ hellos written by OpenSSL

struct ClientOptions {
  // Left empty, the client sends no server_name extension at all.
  std::optional<std::string> serverName;
  // The lower limit is fixed at TLS 1.2 in opensslHello, so TLS1_2_VERSION here leaves the client
  // that one version.
  int maxVersion = TLS1_3_VERSION;
  std::size_t alpnBytes = 0;    // an ALPN list of about this size, to make a large hello
  std::size_t maxFragment = 0;  // records of at most this size (OpenSSL allows 512 and up)
};

// The first flight of an OpenSSL client: its ClientHello records.
std::string opensslHello(const ClientOptions& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, o.maxVersion);
  SSL* s = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL object takes over both memory BIOs, so SSL_free below releases them too. They must not
  // be freed separately.
  SSL_set_bio(s, in, out);
  SSL_set_connect_state(s);
  if (o.serverName) {
    SSL_ctrl(s, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(o.serverName->c_str()));
  }
  if (o.maxFragment != 0) SSL_set_max_send_fragment(s, static_cast<long>(o.maxFragment));
  if (o.alpnBytes != 0) {
    std::string protos;
    // Each entry is a length byte of 200 and 200 equal letters, 201 bytes in all, and the loop
    // stops once the list reaches the wanted size. Asking for 14000 gives 70 entries, or 14070
    // bytes.
    for (char c = 'a'; protos.size() < o.alpnBytes; c = c == 'z' ? 'a' : static_cast<char>(c + 1)) {
      protos += static_cast<char>(200);
      protos += std::string(200, c);
    }
    SSL_set_alpn_protos(s, reinterpret_cast<const unsigned char*>(protos.data()),
                        static_cast<unsigned>(protos.size()));
  }
  SSL_do_handshake(s);  // wants to read the server's answer
  // The handshake has stopped for input, so out holds the complete first flight. The string must
  // be sized before the read drains the BIO.
  std::string bytes(static_cast<std::size_t>(BIO_ctrl_pending(out)), '\0');
  BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
  SSL_free(s);
  SSL_CTX_free(ctx);
  return bytes;
}

// The server name OpenSSL's server side reads from the same bytes (its
// server-name callback runs while it processes the hello), or none.
std::optional<std::string> opensslServerName(const std::string& hello) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  std::optional<std::string> seen;
  // SSL_CTX_set_tlsext_servername_callback and _arg, spelled out to avoid
  // their C casts.
  int (*callback)(SSL*, int*, void*) = [](SSL* s, int*, void* arg) {
    // The result is null when the hello names no server, and seen then stays empty, which is how
    // "none" is reported.
    const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
    if (name != nullptr) *static_cast<std::optional<std::string>*>(arg) = name;
    return SSL_TLSEXT_ERR_OK;
  };
  SSL_CTX_callback_ctrl(ctx, SSL_CTRL_SET_TLSEXT_SERVERNAME_CB,
                        reinterpret_cast<void (*)()>(callback));
  // OpenSSL keeps just the address of seen. That is enough because the callback runs inside
  // SSL_do_handshake below, while this frame is alive.
  SSL_CTX_ctrl(ctx, SSL_CTRL_SET_TLSEXT_SERVERNAME_ARG, 0, &seen);
  SSL* s = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(s, in, out);
  SSL_set_accept_state(s);
  BIO_write(in, hello.data(), static_cast<int>(hello.size()));
  SSL_do_handshake(s);  // fails later for want of a certificate, after the callback
  SSL_free(s);
  SSL_CTX_free(ctx);
  return seen;
}

// The name is held against two references, the option the client was given and what OpenSSL's
// server reads. An error in how the hello was made would thus not pass for an error of the parser.
TEST(ClientHelloPeek, FindsTheServerNameOfRealHellos) {
  struct Case {
    std::string what;
    ClientOptions options;
  };
  for (const auto& c : std::vector<Case>{
           {"TLS 1.3 with SNI", {"app.tunnel.test"}},
           {"TLS 1.2 with SNI", {"app.tunnel.test", TLS1_2_VERSION}},
           {"TLS 1.3 without SNI", {}},
           {"TLS 1.2 without SNI", {std::nullopt, TLS1_2_VERSION}},
           // As sent: case and a trailing dot are the caller's to normalise.
           {"name as sent", {"Demo.Example.COM."}},
           {"a long name", {std::string(63, 'a') + "." + std::string(63, 'b') + ".tunnel.test"}},
           // About 14 KiB of ALPN in records of 512 bytes: the hello spans 28.
           {"split over records", {"big.tunnel.test", TLS1_3_VERSION, 14000, 512}},
           {"split, TLS 1.2", {"big.tunnel.test", TLS1_2_VERSION, 3000, 512}},
       }) {
    SCOPED_TRACE(c.what);
    // Made once per case and used for every check: OpenSSL puts fresh random bytes in each hello,
    // so a second call would not give the same input.
    const std::string hello = opensslHello(c.options);
    // Stops the case if OpenSSL wrote nothing, since opensslHello returns an empty string then and
    // does not report the failure itself.
    ASSERT_GT(hello.size(), 100u);
    const auto p = peekClientHello(hello);
    ASSERT_EQ(p.status, ClientHelloPeek::Status::done) << describe(p);
    EXPECT_EQ(p.serverName, c.options.serverName);
    EXPECT_EQ(p.serverName, opensslServerName(hello));
    // The flight holds nothing but the hello, so the length must cover all of it, record headers
    // included.
    EXPECT_EQ(p.length, hello.size());
    // What follows the hello (here a second copy) changes nothing.
    EXPECT_EQ(describe(peekClientHello(hello + hello)), describe(p));
    test::expectEveryPrefix(hello, peekClientHello, describe);
  }
}

TEST(ClientHelloPeek, RefusesAHelloPastTheBound) {
  // About 17 KiB of ALPN: OpenSSL writes the hello in two records, and it
  // cannot end within maxClientHelloBytes; that is known from its length.
  const std::string hello = opensslHello({"big.tunnel.test", TLS1_3_VERSION, 17000});
  ASSERT_GT(hello.size(), maxClientHelloBytes);
  EXPECT_EQ(describe(peekClientHello(hello)), "malformed: ClientHello longer than 16389 bytes");
  // Nine bytes are the 5-byte record header and the 4-byte handshake header, whose last three
  // bytes give the message length. The refusal must come from these alone, without waiting for the
  // rest.
  EXPECT_EQ(describe(peekClientHello(hello.substr(0, 9))), describe(peekClientHello(hello)));
}

// ------------------------------------------------ hellos made by hand

std::string u16(std::size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
// The length is a single byte, so s may hold at most 255 bytes; a longer one would get a wrapped
// length.
std::string vec8(const std::string& s) { return static_cast<char>(s.size()) + s; }
std::string vec16(const std::string& s) { return u16(s.size()) + s; }
std::string ext(std::size_t type, const std::string& data) { return u16(type) + vec16(data); }
std::string sniData(const std::string& name) { return vec16(std::string(1, '\0') + vec16(name)); }

// The defaults make a hello that is accepted, so a case names just the field it changes. They give
// a body of 75 bytes: 2 version, 32 random, 33 session id, 6 suites and 2 compression. With 4
// bytes of handshake header and 5 of record header that is the 84 expected for hello({}).
struct Body {
  std::string sessionId = std::string(32, 's');
  std::string suites = "\x13\x01\xc0\x2f";
  std::string compression = std::string(1, '\0');
  // No value and an empty string differ: the first writes nothing, the second writes a length of
  // zero, which makes the hello 86 bytes instead of 84.
  std::optional<std::string> extensions = std::nullopt;  // the block, without its length
};

std::string body(const Body& b) {
  std::string out =
      "\x03\x03" + std::string(32, 'r') + vec8(b.sessionId) + vec16(b.suites) + vec8(b.compression);
  if (b.extensions) out += vec16(*b.extensions);
  return out;
}

// The length takes three bytes, high byte first. The type can be changed so that a well-formed
// message of another kind can be sent through the same path.
std::string handshake(const std::string& body, std::size_t type = 1) {
  const std::size_t n = body.size();
  return std::string{static_cast<char>(type), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8 & 0xff), static_cast<char>(n & 0xff)} +
         body;
}

// msg in handshake records of at most `size` bytes each.
std::string records(const std::string& msg, std::size_t size = 16384) {
  std::string out;
  // The message is cut without regard to its fields, so with a small size even the 4-byte
  // handshake header is spread over records. An empty msg gives no record at all.
  for (std::size_t at = 0; at < msg.size(); at += size) {
    const std::string part = msg.substr(at, size);
    out += "\x16\x03\x01" + u16(part.size()) + part;
  }
  return out;
}

std::string hello(const Body& b, std::size_t size = 16384) {
  return records(handshake(body(b)), size);
}

// The wanted result is the text describe gives, so one table can mix accepted, refused and
// unfinished inputs.
struct Case {
  std::string what;
  std::string input;
  std::string want;
};

void runTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(peekClientHello(c.input)), c.want);
    test::expectEveryPrefix(c.input, peekClientHello, describe);
  }
}

TEST(ClientHelloPeek, ReadsTheLayoutStrictly) {
  // Two extensions of 8 and 7 bytes that the parser has to step over to reach the server name. The
  // first is built with an explicit length because its data contains a NUL, at which a plain
  // literal would end.
  const std::string others =
      ext(0x000a, std::string("\x00\x02\x00\x1d", 4)) + ext(0x002b, "\x02\x03\x04");
  const std::string name = "app.tunnel.test";
  // The 84 bytes of the plain hello grow by 2 for the block's length, 15 for the others and 24 for
  // the server_name extension (9 bytes of headers and a 15-byte name), which gives the 125
  // expected below.
  const std::string withName = hello({.extensions = others + ext(0, sniData(name))});
  const std::string bad = "malformed: ";
  // Split hellos count every record header. The one with just the server name is a message of 105
  // bytes: in records of one byte it takes 105 * 6 = 630, in records of 7 it takes 15 headers and
  // comes to 180.
  runTable({
      {"no extensions block", hello({}), "done 84 -"},
      {"no session id", hello({.sessionId = ""}), "done 52 -"},
      {"extensions without SNI", hello({.extensions = others}), "done 101 -"},
      {"an empty extensions block", hello({.extensions = ""}), "done 86 -"},
      {"SNI after others", withName, "done 125 \"app.tunnel.test\""},
      {"in records of one byte", hello({.extensions = ext(0, sniData(name))}, 1),
       "done 630 \"app.tunnel.test\""},
      {"in records of 7 bytes", hello({.extensions = ext(0, sniData(name))}, 7),
       "done 180 \"app.tunnel.test\""},
      // Bytes after the hello are not looked at, in its record or after it.
      {"more in the record",
       records(handshake(body({.extensions = ext(0, sniData(name))})) + "\x14zz"),
       "done 110 \"app.tunnel.test\""},
      {"another record after", withName + std::string("\x17\x03\x03\x00\x01x", 6),
       "done 125 \"app.tunnel.test\""},
      {"a name of 255 bytes", hello({.extensions = ext(0, sniData(std::string(255, 'n')))}),
       "done 350 " + base::quote(std::string(255, 'n'))},
      // The server name's own rules (RFC 6066 section 3).
      {"a name of 256 bytes", hello({.extensions = ext(0, sniData(std::string(256, 'n')))}),
       bad + "server name longer than 255 bytes"},
      {"an empty name", hello({.extensions = ext(0, sniData(""))}), bad + "empty server name"},
      {"a NUL in the name", hello({.extensions = ext(0, sniData(std::string("a\0b.test", 8)))}),
       bad + "server name with a NUL byte"},
      {"two names",
       hello({.extensions = ext(0, vec16(std::string(1, '\0') + vec16("a.test") +
                                         std::string(1, '\0') + vec16("b.test")))}),
       bad + "malformed server_name extension"},
      {"a name of another type", hello({.extensions = ext(0, vec16("\x01" + vec16("a.test")))}),
       bad + "server_name of a type other than host_name"},
      {"a list shorter than its extension", hello({.extensions = ext(0, sniData("a.test") + "x")}),
       bad + "malformed server_name extension"},
      {"a list longer than its extension",
       hello({.extensions = ext(0, u16(12) + std::string(1, '\0') + vec16("a.test"))}),
       bad + "malformed server_name extension"},
      {"an empty list", hello({.extensions = ext(0, u16(0))}),
       bad + "malformed server_name extension"},
      {"no list", hello({.extensions = ext(0, "")}), bad + "malformed server_name extension"},
      {"two server_name extensions",
       hello({.extensions = ext(0, sniData("a.test")) + ext(0, sniData("a.test"))}),
       bad + "ClientHello with two server_name extensions"},
      // The vectors of the body.
      {"an extension past the block",
       hello({.extensions = others + u16(0x0010) + u16(40) + "short"}),
       bad + "ClientHello extension runs past its block"},
      {"half an extension header", hello({.extensions = others + std::string(1, '\0')}),
       bad + "ClientHello extension runs past its block"},
      {"a byte after the extensions", records(handshake(body({.extensions = others}) + "x")),
       bad + "ClientHello extensions do not fill the message"},
      {"one byte where extensions go", records(handshake(body({}) + "x")),
       bad + "ClientHello extensions do not fill the message"},
      {"a session id of 33 bytes", hello({.sessionId = std::string(33, 's')}),
       bad + "ClientHello session id longer than 32 bytes"},
      {"an odd cipher suite list", hello({.suites = "\x13\x01\xc0"}),
       bad + "ClientHello with a bad cipher suite list"},
      {"no cipher suites", hello({.suites = ""}), bad + "ClientHello with a bad cipher suite list"},
      {"no compression method", hello({.compression = ""}),
       bad + "ClientHello without a compression method"},
      {"a body cut short", records(handshake(body({}).substr(0, 60))),
       bad + "ClientHello cut short"},
      {"no body", records(handshake("")), bad + "ClientHello cut short"},
  });
}

TEST(ClientHelloPeek, ChecksTheRecordsAndSaysWhatItWaitsFor) {
  // The message is 96 bytes: 4 of handshake header, 75 of body, 2 for the block's length and 15
  // for the extension.
  const std::string msg = handshake(body({.extensions = ext(0, sniData("a.test"))}));
  const std::string two = records(msg, 40);  // records of 40, 40 and 16 bytes
  // In two, the records end at bytes 45, 90 and 111. Cutting at 45 therefore leaves a whole first
  // record, after which a case can put a foreign one. It also explains the last waits: the message
  // goes on past the first record, so 9 bytes ask for 46, and 52 bytes, inside the second record,
  // ask for 91.
  runTable({
      // Not TLS: decided by the first or second byte.
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "notTls: not a TLS handshake record"},
      {"a PROXY header", "PROXY TCP4 192.0.2.1 198.51.100.7 1 2\r\n",
       "notTls: not a TLS handshake record"},
      {"an SSL 2.0 hello", "\x80\x2e\x01\x03\x01", "notTls: not a TLS handshake record"},
      {"application data", std::string("\x17\x03\x03\x00\x10", 5),
       "notTls: not a TLS handshake record"},
      {"major version 2", std::string("\x16\x02\x00\x00\x10", 5),
       "notTls: not a TLS handshake record"},
      // Records.
      {"an empty record", std::string("\x16\x03\x01\x00\x00", 5) + two,
       "malformed: empty handshake record"},
      {"a record over 2^14", "\x16\x03\x01\x40\x01" + msg,
       "malformed: record longer than 16384 bytes"},
      {"an alert between records",
       two.substr(0, 45) + std::string("\x15\x03\x03\x00\x02\x02\x28", 7),
       "malformed: record of another type inside the ClientHello"},
      {"a bad version in the second", two.substr(0, 45) + "\x16\x04\x03",
       "malformed: record of an unknown version inside the ClientHello"},
      {"a server hello", records(handshake(body({}), 2)),
       "malformed: first handshake message is not a ClientHello"},
      {"a length past the bound", std::string("\x16\x03\x01\x00\x04\x01\xff\xff\xff", 9),
       "malformed: ClientHello longer than 16389 bytes"},
      // Waiting: for the record header's bytes that decide, then for the
      // handshake type and length, then for the message's end, or the next
      // record's first byte when the message goes on.
      {"nothing yet", "", "needMore 1"},
      {"one byte", "\x16", "needMore 2"},
      {"two bytes", "\x16\x03", "needMore 5"},
      {"a record header", two.substr(0, 5), "needMore 6"},
      {"the handshake type", two.substr(0, 6), "needMore 9"},
      {"the handshake length", two.substr(0, 9), "needMore 46"},
      {"the second record's header", two.substr(0, 46), "needMore 47"},
      {"into the second record", two.substr(0, 52), "needMore 91"},
  });
}

}  // namespace
}  // namespace quorvane::net
