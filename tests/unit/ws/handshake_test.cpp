/*
 * Checks the client's half of the WebSocket opening handshake on plain strings, with no socket
 * involved. Response text goes through parseResponseHead into a HeadParse, and the head found
 * there feeds the checks on the upgrade, on compression and on body framing. parseGrind sits in
 * front of the parser in most of the parsing tests, so a row in a table is also tried cut short
 * and with bytes behind it. The constants key and accept form a pair: the second is the accept
 * value of the first, so changing one alone breaks the accepted rows of the upgrade table.
 */
#include "ws/handshake.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/http_syntax.hpp"

namespace quorvane::ws {
namespace {

TEST(HandshakeKey, AcceptValueOfRfcExample) {
  EXPECT_EQ(acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Sixteen bytes make five groups of three and one byte over, so the base64 text has 24
  // characters and ends in two padding signs. The first group, 01 02 03, becomes AQID.
  std::array<std::uint8_t, 16> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(handshakeKey(raw), "AQIDBAUGBwgJCgsMDQ4PEA==");
}

TEST(UpgradeRequest, ExactBytes) {
  // The request is compared as one string, which fixes the order and spelling of the header lines
  // and the closing blank line. The key goes in as given: KEY== is too short to stand for 16 bytes
  // and is still expected unchanged.
  EXPECT_EQ(upgradeRequest("/connect?subdomain=abc", "relay.example:8080", "KEY=="),
            "GET /connect?subdomain=abc HTTP/1.1\r\n"
            "Host: relay.example:8080\r\n"
            "User-Agent: " + std::string(base::userAgent) + "\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: KEY==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Upgrade: websocket\r\n"
            "\r\n");
}

// Parses text whole, then every proper prefix, then with frame bytes behind it.
HeadParse parseGrind(const std::string& text) {
  HeadParse whole = parseResponseHead(text);
  // A text that is itself incomplete gets no further checks here; the caller sees needMore and
  // judges it.
  if (whole.status != HeadParse::needMore) {
    // For a head that parses, consumed marks its end, so the loop stops one byte short of it and
    // an ok for a shorter prefix is a failure. A head that fails has no such end, so the loop runs
    // over the whole text.
    std::size_t end = whole.status == HeadParse::ok ? whole.consumed : text.size();
    for (std::size_t n = 0; n < end; ++n) {
      // A prefix may only ask for more, or fail as the whole fails.
      HeadParse part = parseResponseHead(std::string_view(text).substr(0, n));
      if (part.status != HeadParse::needMore) {
        EXPECT_EQ(part.status, HeadParse::error) << "prefix " << n;
        EXPECT_EQ(part.message, whole.message) << "prefix " << n;
      }
    }
    // The added bytes end in a second blank line. A parser that took the last blank line for the
    // end of the head would report a larger consumed here, and the caller would then lose the
    // bytes that follow the head.
    HeadParse more = parseResponseHead(text + "\x82\x00" + "\r\n\r\n");
    EXPECT_EQ(more.status, whole.status);
    EXPECT_EQ(more.consumed, whole.consumed);
  }
  return whole;
}

const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(ResponseHead, ParsesFieldsInOrder) {
  HeadParse p = parseGrind("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "connection:  Upgrade \r\nX-A: 1\n X-cont\r\nX-A: 2\r\n\r\n");
  ASSERT_EQ(p.status, HeadParse::ok) << p.message;
  EXPECT_EQ(p.head.status, 101);
  // The folded line " X-cont" extends the X-A field before it, so five lines give four fields.
  ASSERT_EQ(p.head.fields.size(), 4u);
  EXPECT_EQ(p.head.fields[1].first, "connection");
  EXPECT_EQ(p.head.fields[1].second, "Upgrade");
  // The lookup ignores case and returns repeated fields in order of arrival. In the first one the
  // line break and the blank after it have become a single space.
  auto xa = p.head.values("x-a");
  ASSERT_EQ(xa.size(), 2u);
  EXPECT_EQ(xa[0], "1 X-cont");
  EXPECT_EQ(xa[1], "2");
}

TEST(ResponseHead, Errors) {
  struct Case {
    std::string in;
    std::string error;
  };
  // The messages quote the piece that was refused, so they also fix which check fails first. The
  // status 1011 consists of digits and is refused all the same. The folded first field keeps its
  // leading blank, which is why its message has two spaces after the colon.
  const Case cases[] = {
      {"HTTP/1.1\r\n\r\n", "malformed HTTP response \"HTTP/1.1\""},
      {"\r\n\r\n", "malformed HTTP response \"\""},
      {"HTTP/1.1 1011 x\r\n\r\n", "malformed HTTP status code \"1011\""},
      {"HTTP/1.1 abc x\r\n\r\n", "malformed HTTP status code \"abc\""},
      {"HTTX/1.1 101 x\r\n\r\n", "malformed HTTP version \"HTTX/1.1\""},
      {"HTTP/1.1 101 x\r\nNoColon\r\n\r\n", "malformed MIME header: missing colon: \"NoColon\""},
      {"HTTP/1.1 101 x\r\nBad Name: v\r\n\r\n", "malformed MIME header line: Bad Name: v"},
      {"HTTP/1.1 101 x\r\n folded\r\n\r\n", "malformed MIME header initial line:  folded"},
  };
  for (const Case& c : cases) {
    HeadParse p = parseGrind(c.in);
    EXPECT_EQ(p.status, HeadParse::error) << c.in;
    EXPECT_EQ(p.message, c.error);
  }
  // This head has no blank line and is longer than maxResponseHead. The answer has to be an error,
  // because needMore would let a reader go on buffering without end. parseGrind would parse every
  // prefix of it, at a cost that grows with the square of the length.
  std::string huge = "HTTP/1.1 101 x\r\nX: " + std::string(maxResponseHead, 'a');
  EXPECT_EQ(parseResponseHead(huge).status, HeadParse::error);
}

TEST(TokenList, EachLineScannedOnItsOwn) {
  struct Case {
    std::vector<std::string> lines;
    bool match;
  };
  // A fault ends the scan of its own line and leaves the next line alone. "keep alive, upgrade"
  // fails at the blank inside the first element, so the later upgrade is not reached, while the
  // same kind of fault followed by a separate "upgrade" line still matches. An empty first
  // element, a parameter and quotes count as faults too.
  const Case cases[] = {
      {{"Upgrade"}, true},
      {{"keep-alive, Upgrade"}, true},
      {{"keep-alive,Upgrade"}, true},
      {{" \tkeep-alive , UPGRADE \t"}, true},
      {{"keep alive, upgrade"}, false},
      {{"keep alive, x", "upgrade"}, true},
      {{"upgrades"}, false},
      {{"\"upgrade\""}, false},
      {{", upgrade"}, false},
      {{"keep-alive;q=1, upgrade"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    ResponseHead h;
    for (const auto& l : c.lines) h.fields.emplace_back("Connection", l);
    EXPECT_EQ(headerHasToken(h, "connection", "upgrade"), c.match) << ::testing::PrintToString(c.lines);
  }
}

TEST(UpgradeChecks, TableOfResponses) {
  struct Case {
    std::string head;
    std::string error;  // "" when accepted
    bool compress;
  };
  // The text stops before the blank line that ends a head, so that rows can append further fields;
  // the loop below adds the blank line.
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\n"
                         "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n";
  // Compression is expected when both no_context_takeover parameters are present, in either order.
  // With neither, or with the server's alone, the handshake fails instead of going on
  // uncompressed. An answer without permessage-deflate is accepted with compression off. The
  // compress column counts only in rows with no error.
  const Case cases[] = {
      {ok, "", false},
      {ok + "Sec-WebSocket-Protocol: chat\r\n", "", false},
      {"HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\n", "websocket: bad handshake", false},
      {"HTTP/1.1 302 Found\r\nLocation: /x\r\n", "websocket: bad handshake", false},
      {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + accept + "\r\n",
       "websocket: bad handshake", false},
      {"HTTP/1.1 101 x\r\nConnection: upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n",
       "websocket: bad handshake", false},
      {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: upgrade\r\n", "websocket: bad handshake", false},
      {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: x" + accept +
           "\r\n", "websocket: bad handshake", false},
      // Only the first accept field counts.
      {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: upgrade\r\nsec-websocket-accept: wrong\r\n"
       "Sec-WebSocket-Accept: " + accept + "\r\n", "websocket: bad handshake", false},
      {ok + "Sec-WebSocket-Extensions: permessage-deflate\r\n",
       "websocket: invalid compression negotiation", false},
      {ok + "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n",
       "websocket: invalid compression negotiation", false},
      {ok + "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
            "client_no_context_takeover\r\n", "", true},
      {ok + "Sec-WebSocket-Extensions: x-other; a=\"q\\\"s\", permessage-deflate;"
            "client_no_context_takeover;server_no_context_takeover;client_max_window_bits=15\r\n", "", true},
      {ok + "Sec-WebSocket-Extensions: x-other, y; p=1\r\n", "", false},
      // The first permessage-deflate decides.
      {ok + "Sec-WebSocket-Extensions: permessage-deflate\r\nSec-WebSocket-Extensions: permessage-deflate; "
            "server_no_context_takeover; client_no_context_takeover\r\n",
       "websocket: invalid compression negotiation", false},
      // A line that breaks the grammar is given up at the fault.
      {ok + "Sec-WebSocket-Extensions: x y, permessage-deflate\r\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    HeadParse p = parseGrind(c.head + "\r\n");
    ASSERT_EQ(p.status, HeadParse::ok) << p.message;
    base::Status checked = checkUpgradeResponse(p.head, key);
    // Compression is looked at only after the upgrade itself has passed, and a failure from either
    // step ends up in the same result. The error column therefore holds the first failure.
    base::Result<bool> compress = checked ? negotiateCompression(p.head) : base::fail(checked.error());
    if (c.error.empty()) {
      ASSERT_TRUE(compress) << compress.error().text();
      EXPECT_EQ(*compress, c.compress);
    } else {
      ASSERT_FALSE(compress);
      EXPECT_EQ(compress.error().text(), c.error);
    }
  }
}

TEST(Extensions, ParametersAndQuotedValues) {
  ResponseHead h;
  h.fields.emplace_back("Sec-WebSocket-Extensions", "a; x=1; y=\"two \\\"words\\\"\" , b");
  // The empty parameter in "c;;bad" breaks the second line, which yields neither c nor the d after
  // the comma. The two extensions of the first line stay, so the size is 2.
  h.fields.emplace_back("sec-websocket-extensions", "c;;bad, d");
  auto exts = parseExtensions(h);
  ASSERT_EQ(exts.size(), 2u);
  // The extension's name sits in the same map as its parameters, under the empty key.
  EXPECT_EQ(exts[0].at(""), "a");
  EXPECT_EQ(exts[0].at("x"), "1");
  EXPECT_EQ(exts[0].at("y"), "two \"words\"");
  EXPECT_EQ(exts[1].at(""), "b");
}

TEST(BodyFraming, ByStatusAndFields) {
  // The parse status is dropped here, so the texts passed in have to be well-formed heads.
  auto framing = [](const std::string& head) {
    return bodyFraming(parseResponseHead(head + "\r\n").head);
  };
  // The status comes before the fields: a 101 has no body even with a Content-Length.
  EXPECT_EQ(framing("HTTP/1.1 101 x\r\nContent-Length: 5\r\n").kind, BodyFraming::none);
  EXPECT_EQ(framing("HTTP/1.1 204 x\r\n").kind, BodyFraming::none);
  auto f = framing("HTTP/1.1 403 x\r\nContent-Length: 12\r\n");
  EXPECT_EQ(f.kind, BodyFraming::fixed);
  EXPECT_EQ(f.length, 12u);
  // Chunked coding wins over a length in the same head. With neither of them, as in the last case,
  // the body runs until the connection closes.
  EXPECT_EQ(framing("HTTP/1.1 403 x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n").kind,
            BodyFraming::chunked);
  EXPECT_EQ(framing("HTTP/1.1 200 x\r\n").kind, BodyFraming::untilClose);
}

}  // namespace
}  // namespace quorvane::ws
