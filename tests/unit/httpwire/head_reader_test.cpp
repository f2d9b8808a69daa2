/*
 * Checks the request head reader by feeding it bytes and comparing the status, head size, parsed
 * head and error text it reports. Most of the table-driven tests send their input through grind,
 * which reads the same bytes whole, split and one byte at a time, and so proves that the result
 * does not depend on how the network cut the data. A feed passes everything received so far, from
 * the first byte, not just the new piece. Once a reader has left needMore, its answer must stay
 * the same whatever it is fed. Size limits, host normalisation and the path inside a target are
 * tested directly, without grind.
 */
#include "httpwire/head_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace quorvane::httpwire {
namespace {

using Status = HeadReader::Status;

// A copy of what a reader reports, held by value so that grind can return it after the reader
// itself is gone.
struct Outcome {
  Status status;
  std::size_t size = 0;
  RequestHead head;
  std::string error;
};

Outcome outcomeOf(const HeadReader& r) { return {r.status(), r.headSize(), r.head(), r.error()}; }

// Uses EXPECT rather than ASSERT, so one bad split shows all its differences at once, and how
// names the split that caused them. A head member takes part in the comparison between splits only
// if it is listed here.
void expectSame(const Outcome& a, const Outcome& b, const std::string& how) {
  EXPECT_EQ(a.status, b.status) << how;
  EXPECT_EQ(a.size, b.size) << how;
  EXPECT_EQ(a.error, b.error) << how;
  EXPECT_EQ(a.head.method, b.head.method) << how;
  EXPECT_EQ(a.head.target, b.head.target) << how;
  EXPECT_EQ(a.head.minor, b.head.minor) << how;
  EXPECT_EQ(a.head.host, b.head.host) << how;
  EXPECT_EQ(a.head.fields, b.head.fields) << how;
}

// Reads bytes whole, then split at every offset (the first part, then all),
// then growing one byte at a time; every way must end the same. All of it
// again keeping no fields, which must change nothing but the fields kept.
Outcome grind(const std::string& bytes) {
  // The reference reading uses the constructor's defaults. It is compared below with readers given
  // maxPublicHead and Fields::all explicitly, so the defaults have to mean the same.
  HeadReader whole;
  whole.feed(bytes);
  const Outcome want = outcomeOf(whole);
  // The expectation for a reader that keeps no fields: the reference with only its field map
  // emptied. Host, size, status and error text still have to match, so the reader cannot depend on
  // the kept map for them.
  Outcome slim = want;
  slim.head.fields.clear();
  for (auto keep : {HeadReader::Fields::all, HeadReader::Fields::none}) {
    const bool all = keep == HeadReader::Fields::all;
    const Outcome& expected = all ? want : slim;
    const std::string mode = all ? "" : ", no fields kept";
    // Starts at k = 0, so an empty first feed is covered too. A fresh reader is needed for each
    // offset because a finished one no longer changes its answer.
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      HeadReader r(maxPublicHead, keep);
      Status first = r.feed(std::string_view(bytes).substr(0, k));
      // A prefix never completes a head the whole input does not.
      if (first == Status::done) {
        // This holds in one direction only: a prefix may still need more where the whole input is
        // done, but a prefix that is done means the whole must be done as well.
        EXPECT_EQ(want.status, Status::done) << "prefix " << k << mode;
      }
      // The full input again, not the rest after k, because feed expects the bytes from the start.
      // If the prefix already settled the matter, this call must leave the result as it was.
      r.feed(bytes);
      expectSame(outcomeOf(r), expected, "split at " + std::to_string(k) + mode);
    }
    HeadReader bytewise(maxPublicHead, keep);
    // Stops at the first prefix that gives a final answer, so bytes after that point are never
    // shown to this reader. Its size and error text must still equal those of the reader that saw
    // everything.
    for (std::size_t k = 1; k <= bytes.size() && bytewise.status() == Status::needMore; ++k) {
      bytewise.feed(std::string_view(bytes).substr(0, k));
    }
    expectSame(outcomeOf(bytewise), expected, "byte by byte" + mode);
  }
  return want;
}

TEST(HeadReader, FindsTheFirstHeadAndLeavesWhatFollows) {
  struct Case {
    std::string name;
    std::string head;  // the head; "xyz" and a second request follow it
    std::string method, target;
    int minor;
    std::string host;
  };
  // Some rows turn on a detail. In the last one the line holding a single space continues the Host
  // field and does not end the head, so the head runs on to the empty line after "A: b". The
  // absolute-form row takes its host from the target, and keeps the letter case and port, as
  // lowering and stripping them is normalizeHost's work.
  const Case cases[] = {
      {"origin form", "GET /a?b=1 HTTP/1.1\r\nHost: demo.localhost:8080\r\nUser-Agent: curl\r\n\r\n", "GET",
       "/a?b=1", 1, "demo.localhost:8080"},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: demo.localhost\n\n", "GET", "/", 1, "demo.localhost"},
      {"mixed line ends, folded field", "POST /p HTTP/1.1\r\nHost: h\nX-Fold: a\r\n b\r\n\n", "POST", "/p", 1,
       "h"},
      {"empty lines before the request line", "\r\n\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/", 1, "h"},
      {"absolute form outranks Host", "GET http://Demo.Example:81/x HTTP/1.1\r\nHost: other\r\n\r\n", "GET",
       "http://Demo.Example:81/x", 1, "Demo.Example:81"},
      {"CONNECT authority", "CONNECT demo.example:443 HTTP/1.1\r\nHost: demo.example:443\r\n\r\n", "CONNECT",
       "demo.example:443", 1, "demo.example:443"},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", "GET", "/", 0, ""},
      {"IPv6 literal Host", "GET * HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "GET", "*", 1, "[::1]:8080"},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET", "/", 1, ""},
      {"Host folded onto an empty line", "GET / HTTP/1.1\r\nhOST:\th \r\n \r\nA: b\r\n\r\n", "GET", "/", 1, "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tail carries its own Host field, so a reader that ran past the end of the first head
    // would meet stray text and a second Host.
    Outcome o = grind(c.head + "xyzGET /next HTTP/1.1\r\nHost: b\r\n\r\n");
    ASSERT_EQ(o.status, Status::done) << o.error;
    // The size counts from the first byte fed, including empty lines skipped before the request
    // line. For "\r\n\nGET / HTTP/1.1\r\nHost: h\r\n\r\n" that is 3 + 16 + 9 + 2 = 30.
    EXPECT_EQ(o.size, c.head.size());
    EXPECT_EQ(o.head.method, c.method);
    EXPECT_EQ(o.head.target, c.target);
    EXPECT_EQ(o.head.major, 1);
    EXPECT_EQ(o.head.minor, c.minor);
    EXPECT_EQ(o.head.host, c.host);
  }
}

TEST(HeadReader, KeepsTheFieldsTheUpgradeCheckNeeds) {
  Outcome o = grind("GET /connect?subdomain=demo HTTP/1.1\r\nHost: localhost:8080\r\nupgrade: websocket\r\n"
                    "Connection: keep-alive\r\nConnection: Upgrade\r\nSEC-WEBSOCKET-KEY:  dGhlIHNhbXBsZSBub25jZQ== \r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n");
  ASSERT_EQ(o.status, Status::done) << o.error;
  // Names are stored in one canonical spelling, so "SEC-WEBSOCKET-KEY" is found as
  // "Sec-Websocket-Key", with a small s in the middle. Repeated fields collect their values in
  // order of arrival, and the blanks around a value are dropped.
  const Header want = {{"Host", {"localhost:8080"}},
                       {"Upgrade", {"websocket"}},
                       {"Connection", {"keep-alive", "Upgrade"}},
                       {"Sec-Websocket-Key", {"dGhlIHNhbXBsZSBub25jZQ=="}},
                       {"Sec-Websocket-Version", {"13"}}};
  EXPECT_EQ(o.head.fields, want);
}

TEST(HeadReader, RefusesMalformedHeads) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The raw strings hold a backslash and a letter, not a control byte, because the reader escapes
  // what it quotes. Where a head has two faults, the row also fixes which one is reported: with
  // two Host fields and a bad byte in a later line, the malformed line wins over the Host count.
  // Repeated Host fields are refused even when their values are equal or the target is in absolute
  // form.
  const Case cases[] = {
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", R"(unsupported HTTP version "HTTP/2.0")"},
      {"GET / HTTP/1.2\r\nHost: h\r\n\r\n", R"(unsupported HTTP version "HTTP/1.2")"},
      {"GET / http/1.1\r\nHost: h\r\n\r\n", R"(unsupported HTTP version "http/1.1")"},
      {"GET / HTTP/1.1 \r\nHost: h\r\n\r\n", R"(unsupported HTTP version "HTTP/1.1 ")"},
      {"GET / HTTP/1.1\r\r\nHost: h\r\n\r\n", R"(unsupported HTTP version "HTTP/1.1\r")"},
      {"GET /\r\n\r\n", R"(malformed request line "GET /")"},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", R"(unsupported HTTP version "HTTP/2.0")"},
      {"G(T / HTTP/1.1\r\nHost: h\r\n\r\n", R"(invalid method "G(T")"},
      {"GET  / HTTP/1.1\r\nHost: h\r\n\r\n", R"(invalid request target "")"},
      {"GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", "invalid request target \"/a\\x01\""},
      {"GET foo HTTP/1.1\r\nHost: h\r\n\r\n", R"(invalid request target "foo")"},
      {"GET / HTTP/1.1\r\n\r\n", "missing Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", "too many Host headers"},
      {"GET http://x/ HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", R"(invalid Host header "a b")"},
      {"GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", R"(invalid Host header "a b")"},
      // RFC 9112 section 5.1: no whitespace between a field name and its
      // colon (an application might read the name without it), and a name
      // is a token, so not empty.
      {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", R"(whitespace before the colon of field "Host ")"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For : 6.6.6.6\r\n\r\n",
       R"(whitespace before the colon of field "X-Forwarded-For ")"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For\t: 6.6.6.6\r\n\r\n",
       R"(malformed MIME header line: "X-Forwarded-For\t: 6.6.6.6")"},
      {"GET / HTTP/1.1\r\nHost: h\r\n: empty name\r\n\r\n", R"(empty field name in ": empty name")"},
      {"GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\nX: a\x7f\r\n\r\n",
       R"(malformed MIME header line: "X: a\x7f")"},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", R"(invalid Host header "a/b")"},
      {"GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n",
       R"(malformed MIME header: missing colon: "NoColon")"},
      {"GET / HTTP/1.1\r\n Host: h\r\n\r\n", R"(malformed MIME header initial line: " Host: h")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Outcome o = grind(c.bytes);
    EXPECT_EQ(o.status, Status::malformed);
    EXPECT_EQ(o.error, c.error);
  }
}

TEST(HeadReader, FramesTheBody) {
  using K = BodyKind;
  // The trailing members have defaults, so a row names the version or method only when it departs
  // from a plain HTTP/1.1 POST.
  struct Case {
    std::string fields;  // between "POST / HTTP/1.1\r\nHost: h\r\n" and the empty line
    Framing framing;
    bool upgrade = false;
    std::string version = "HTTP/1.1";
    std::string method = "POST";
  };
  // A length of 0 is distinct from no body framing at all, though neither brings any bytes.
  // Repeated lengths are accepted when they agree as numbers, and the largest accepted is
  // 9223372036854775807, which is 2^63 - 1. The upgrade flag needs three things together: an
  // Upgrade field, the upgrade token in Connection, and HTTP/1.1.
  const Case cases[] = {
      {"", {K::none, 0}},
      {"Content-Length: 5\r\n", {K::length, 5}},
      {"Content-Length: 0\r\n", {K::length, 0}},
      {"Content-Length: 007\r\n", {K::length, 7}},
      {"Content-Length: 5, 5\r\ncontent-length:5\r\n", {K::length, 5}},
      {"Content-Length: 9223372036854775807\r\n", {K::length, 9223372036854775807u}},
      {"Content-Length: 5\r\n", {K::length, 5}, false, "HTTP/1.0"},
      {"Transfer-Encoding: chunked\r\n", {K::chunked, 0}},
      {"Transfer-Encoding: gzip, CHUNKED\r\n", {K::chunked, 0}},
      {"Transfer-Encoding: gzip;level=1\r\nTransfer-Encoding: ,chunked\r\n", {K::chunked, 0}},
      // An unusual line elsewhere sends the head through the field parser.
      {"X-Fold: a\r\n b\r\nTransfer-Encoding: chunked\r\n", {K::chunked, 0}},
      {"Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n", {K::none, 0}, true},
      {"Upgrade: websocket\r\n", {K::none, 0}, false},
      {"Upgrade: websocket\r\nConnection: upgrade\r\n", {K::none, 0}, false, "HTTP/1.0"},
      {"Content-Length: 0\r\n", {K::length, 0}, false, "HTTP/1.1", "CONNECT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // CONNECT takes a host and port as its target, so "/" would be refused before the framing was
    // looked at.
    const std::string target = c.method == "CONNECT" ? "h:443" : "/";
    Outcome o = grind(c.method + " " + target + " " + c.version + "\r\nHost: h\r\n" + c.fields + "\r\n");
    ASSERT_EQ(o.status, Status::done) << o.error;
    EXPECT_EQ(o.head.framing, c.framing);
    EXPECT_EQ(o.head.upgrade, c.upgrade);
  }
}

// RFC 9112 section 6.3 (and 6.1 for HTTP/1.0): a request whose body cannot
// be delimited, which a server answers with 400.
TEST(HeadReader, RefusesInvalidFraming) {
  struct Case {
    std::string fields;
    std::string error;
    // The whole request line, since the last rows need another version, or CONNECT with its own
    // form of target.
    std::string start = "POST / HTTP/1.1\r\n";
  };
  // These rows mark the edges of what FramesTheBody accepts. One more than 2^63 - 1 is refused,
  // and so is a number too long for 64 bits, rather than wrapping round. A folded "5\r\n 5" joins
  // to "5 5", which is neither a number nor a comma-separated list. Content-Length beside
  // Transfer-Encoding is refused in either order, even when the length is 0.
  const Case cases[] = {
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "Content-Length together with Transfer-Encoding"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", "Content-Length together with Transfer-Encoding"},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", "differing Content-Length values"},
      {"Content-Length: 5, 6\r\n", "differing Content-Length values"},
      {"Content-Length: 5\r\n 5\r\n", "invalid Content-Length"},
      {"Content-Length: -1\r\n", "invalid Content-Length"},
      {"Content-Length: +5\r\n", "invalid Content-Length"},
      {"Content-Length: 0x5\r\n", "invalid Content-Length"},
      {"Content-Length:\r\n", "invalid Content-Length"},
      {"Content-Length: 5,\r\n", "invalid Content-Length"},
      {"Content-Length: 9223372036854775808\r\n", "invalid Content-Length"},
      {"Content-Length: 99999999999999999999999\r\n", "invalid Content-Length"},
      {"Transfer-Encoding: gzip\r\n", "Transfer-Encoding does not end in chunked"},
      {"Transfer-Encoding: chunked, gzip\r\n", "Transfer-Encoding does not end in chunked"},
      {"Transfer-Encoding: chunked\r\ntransfer-encoding: chunked\r\n", "chunked applied more than once"},
      {"Transfer-Encoding: chunked, chunked\r\n", "chunked applied more than once"},
      {"Transfer-Encoding:\r\n", "malformed Transfer-Encoding"},
      {"Transfer-Encoding: chunked;x=1\r\n", "malformed Transfer-Encoding"},
      {"Transfer-Encoding: \"chunked\"\r\n", "malformed Transfer-Encoding"},
      {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding in an HTTP/1.0 message", "POST / HTTP/1.0\r\n"},
      {"Content-Length: 5\r\n", "CONNECT request with content", "CONNECT h:443 HTTP/1.1\r\n"},
      {"Transfer-Encoding: chunked\r\n", "CONNECT request with content", "CONNECT h:443 HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    Outcome o = grind(c.start + "Host: h\r\n" + c.fields + "\r\n");
    EXPECT_EQ(o.status, Status::malformed);
    EXPECT_EQ(o.error, c.error);
  }
}

// The error texts reach a 400 reply and the log: the network's bytes in
// them are escaped and cut, and a bare CR (RFC 9112 section 2.2) is refused
// wherever it stands, never echoed.
TEST(HeadReader, ErrorTextsQuoteLittleOfTheNetwork) {
  // Long enough to force cutting, yet short enough that every head built from it stays under 65536
  // bytes. Otherwise the reader would answer tooLarge and the malformed text would not be reached.
  const std::string pad(60000, 'a');
  std::string ff;  // 80 bytes of 0xff, escaped
  for (int i = 0; i < 80; ++i) ff += "\\xff";
  struct Case {
    std::string bytes;
    std::string error;  // empty: not checked word for word
  };
  // Only one CR before the LF belongs to the line end. After "Host: h\r\n", the bytes "\r\r\n"
  // therefore make a line holding a CR, not the empty line that would end the head.
  const Case cases[] = {
      {std::string(60000, '\xff') + "\r\n\r\n",
       "malformed request line \"" + ff + "\"... (60000 bytes)"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 6.6.6.6\rX-Evil: 1\r\n\r\n",
       R"(malformed MIME header line: "X-Forwarded-For: 6.6.6.6\rX-Evil: 1")"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", R"(malformed MIME header line: "X: a\rb")"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX\r: a\r\n\r\n", R"(malformed MIME header line: "X\r: a")"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\rc\r\n\r\n",
       R"(malformed MIME header line: "X: a b\rc")"},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\r\n\r\n", R"(malformed MIME header: missing colon: "\r")"},
      {"GET / HTTP/1.1\r\nHost: h\r\r\n\r\n", R"(malformed MIME header line: "Host: h\r")"},
      {"GET /\ra HTTP/1.1\r\nHost: h\r\n\r\n", R"(invalid request target "/\ra")"},
      {"G\rT / HTTP/1.1\r\nHost: h\r\n\r\n", R"(invalid method "G\rT")"},
      {"\r\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", R"(malformed request line "\r")"},
      {"GET / HTTP/1.1\r\n\r\x01Host: h\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\n " + pad + "\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: h\r\n" + pad + "\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + pad + "\x01\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: " + pad + "/\r\n\r\n", ""},
      {"GET /" + pad + "\x01 HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"G(" + pad + " / HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"GET / HTTP/" + pad + "\r\nHost: h\r\n\r\n", ""},
      {"GET http://" + pad + "\x7f/ HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"CONNECT " + pad + "/ HTTP/1.1\r\nHost: h\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::quoteCut(c.bytes, 100));
    // (Short ones every way; a long one is only fed whole.)
    HeadReader whole;
    whole.feed(c.bytes);
    // The limit of 1000 bytes keeps the test quick: grind feeds the whole input once per offset,
    // so its work grows with the square of the length, about 3.6 billion bytes per mode for an
    // input of 60000.
    const Outcome o = c.bytes.size() < 1000 ? grind(c.bytes) : outcomeOf(whole);
    ASSERT_EQ(o.status, Status::malformed);
    const std::string& e = o.error;
    EXPECT_EQ(e.find_first_of("\r\n"), std::string::npos) << e;
    // Escaping can turn one byte into four characters, so the bound has to hold after escaping.
    // The 0xff row gives 24 characters of opening text, 80 * 4 = 320 of quoted bytes and 18 of
    // closing text, 362 in all.
    EXPECT_LE(e.size(), 400U) << e.substr(0, 400);
    if (c.error.empty()) continue;
    EXPECT_EQ(e, c.error);
  }
}

TEST(HeadReader, BoundedAt64KiB) {
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
  const std::string end = "\r\n\r\n";
  // A head of exactly the limit is read; one byte more is too large, also
  // when the bytes stop in the middle of a line or go on without end.
  std::string exact = start + std::string(maxPublicHead - start.size() - end.size(), 'a') + end;
  // Guards the arithmetic above: start is 28 bytes and end is 4, which leaves 65504 letters to
  // reach 65536.
  ASSERT_EQ(exact.size(), maxPublicHead);
  HeadReader r1;
  // The four bytes of "body" take the input past the limit, but only the head counts against it.
  EXPECT_EQ(r1.feed(exact + "body"), Status::done);
  EXPECT_EQ(r1.headSize(), maxPublicHead);

  std::string over = start + std::string(maxPublicHead - start.size() - end.size() + 1, 'a') + end;
  HeadReader r2;
  // One byte below the limit with no end in sight is still a valid beginning; the refusal comes
  // only with the later feed of all 65537 bytes.
  EXPECT_EQ(r2.feed(std::string_view(over).substr(0, maxPublicHead - 1)), Status::needMore);
  EXPECT_EQ(r2.feed(over), Status::tooLarge);
  EXPECT_EQ(r2.error(), "request head larger than 65536 bytes");

  std::string endless(3 * maxPublicHead, '\n');
  endless.replace(0, start.size(), start);
  std::fill(endless.begin() + static_cast<std::ptrdiff_t>(start.size()), endless.end(), 'b');
  HeadReader r3;
  Status s = Status::needMore;
  // Each round passes a longer prefix from the start, as a caller with a growing buffer would. The
  // bound on n ends the loop at three times the limit, so a reader that never refused would fail
  // the next check instead of hanging.
  for (std::size_t n = 4096; n <= endless.size() && s == Status::needMore; n += 4096) s = r3.feed(endless.substr(0, n));
  EXPECT_EQ(s, Status::tooLarge);
  // The answer stays.
  EXPECT_EQ(r3.feed(exact), Status::tooLarge);
}

TEST(HeadReader, NormalisesHosts) {
  // The port goes before the trailing dot: "demo.localhost.:443" becomes "demo.localhost." and
  // then "demo.localhost". Just one dot is removed, so "demo.localhost.." keeps one. A bare "::1"
  // has several colons and no brackets, so its last part is not taken for a port.
  const std::pair<std::string, std::string> cases[] = {
      {"Demo.LocalHost:8080", "demo.localhost"},
      {"demo.localhost.", "demo.localhost"},
      {"demo.localhost.:443", "demo.localhost"},
      {"demo.localhost..", "demo.localhost."},
      {"localhost", "localhost"},
      {"host:", "host"},
      {"127.0.0.1:8080", "127.0.0.1"},
      {"[::1]:8080", "::1"},
      {"[::1]", "::1"},
      {"[FE80::1]", "fe80::1"},
      {"::1", "::1"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeHost(in), want) << in;
}

// The path and query of each target form, as the head records it and as
// the relay takes it for its own paths and for redirects.
TEST(HeadReader, FindsThePathAndQueryOfEachTargetForm) {
  // A target without a slash after its authority is not given one: "?q=1" stays as it is, and a
  // target with neither path nor query gives an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b?x=1", "/a/b?x=1"},
      {"/", "/"},
      {"http://demo.localhost:8080/p?q=1", "/p?q=1"},
      {"http://demo.localhost:8080?q=1", "?q=1"},
      {"http://demo.localhost", ""},
      {"HTTPS://demo.localhost/x", "/x"},
      {"*", ""},
  };
  for (const auto& [target, want] : cases) {
    EXPECT_EQ(targetPathAndQuery(target), want) << target;
    HeadReader reader;
    ASSERT_EQ(reader.feed("OPTIONS " + target + " HTTP/1.1\r\nHost: demo.localhost\r\n\r\n"),
              HeadReader::Status::done)
        << target;
    EXPECT_EQ(reader.head().target.substr(reader.head().pathAt), want) << target;
  }
  HeadReader connect;
  ASSERT_EQ(connect.feed("CONNECT demo.localhost:443 HTTP/1.1\r\nHost: demo.localhost:443\r\n\r\n"),
            HeadReader::Status::done);
  // An authority has no path, so the offset stands at the end, 18 for "demo.localhost:443", and
  // the colon and port are not mistaken for one.
  EXPECT_EQ(connect.head().pathAt, connect.head().target.size());
}

}  // namespace
}  // namespace quorvane::httpwire
