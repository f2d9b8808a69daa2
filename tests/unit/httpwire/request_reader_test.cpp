/*
 * Checks that readRequest turns the head of an HTTP/1.x request into a Request, or into an error
 * with a known text, and takes nothing beyond the blank line that ends the head. The helper
 * readFrom scripts a connection, runs the reader to completion and hands back the result with the
 * leftover bytes. Tables of inputs are replayed over the splittings from test::cuts, so the
 * outcome cannot depend on where a read happens to end. The size bound is tested on RequestParser
 * directly, where it is exact to the byte, and through the reader, where buffering adds some
 * slack.
 */
#include "httpwire/request_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpwire/request_parser.hpp"
#include "wire_fixture.hpp"

namespace quorvane::httpwire {
namespace {

using test::ScriptConn;

// Pairs the result with what the reader did not take, so a test can check both the parse and where
// the stream stands afterwards.
struct ReadOutcome {
  base::Result<Request> request;
  std::string rest;  // bytes of the stream left for the next reader
};

// Plays the pieces to a fresh BufReader. The connection is given end as its closing error; when
// the caller names none, that is the ordinary end of stream.
ReadOutcome readFrom(std::vector<std::string> pieces, std::optional<base::Error> end = std::nullopt) {
  auto conn = std::make_shared<ScriptConn>(std::move(pieces), end.value_or(base::Error::eof()));
  BufReader in(conn);
  auto req = test::runAwaitable(readRequest(in));
  // Buffered bytes left the connection before the unread ones, so they go first to restore stream
  // order. Looking at conn->unread() alone would miss bytes that a read fetched past the head.
  return {std::move(req), std::string(in.buffered()) + conn->unread()};
}

struct ErrorCase {
  std::string input;
  std::string error;     // the exact text
  bool substring = false;  // error only has to contain the text (it comes from the URL parser)
};

TEST(RequestReader, RefusesMalformedHeadsWithTheirTexts) {
  // Literals such as "\x1f" "abcdefgh" are split because a hex escape swallows every hex digit
  // after it, so the letters a to f would otherwise join the escape. The last cases pin how an end
  // of stream inside the head is treated: "GET / HTTP/1.1" passes as a request line and then lacks
  // its fields, while "GET" and "Host" are parsed as they stand and fail on their form.
  const std::vector<ErrorCase> cases = {
      {"GET /\r\n\r\n", R"(malformed HTTP request "GET /")"},
      {"GET\r\n\r\n", R"(malformed HTTP request "GET")"},
      {"\r\n\r\n", R"(malformed HTTP request "")"},
      {"G(T / HTTP/1.1\r\n\r\n", R"(invalid method "G(T")"},
      {" / HTTP/1.1\r\n\r\n", R"(invalid method "")"},
      {"GET / HTTP/1.10\r\n\r\n", R"(malformed HTTP version "HTTP/1.10")"},
      {"GET / http/1.1\r\n\r\n", R"(malformed HTTP version "http/1.1")"},
      {"GET / HTTP/1.1 \r\n\r\n", R"(malformed HTTP version "HTTP/1.1 ")"},
      {"GET / HTTP/x.1\r\n\r\n", R"(malformed HTTP version "HTTP/x.1")"},
      {"GET / HTTP/1.1\r\r\n\r\n", "malformed HTTP version \"HTTP/1.1\\r\""},
      {"GET foo HTTP/1.1\r\n\r\n", "invalid URI for request", true},
      {"GET /a\x01z HTTP/1.1\r\n\r\n", "net/url: invalid control character in URL", true},
      {"GET /a%zz HTTP/1.1\r\n\r\n", "invalid URL escape", true},
      {"GET / HTTP/1.1\r\n X: 1\r\n\r\n", "malformed MIME header initial line:  X: 1"},
      {"GET / HTTP/1.1\r\n\tX: 1\r\n\r\n", "malformed MIME header initial line: \tX: 1"},
      {"GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", R"(malformed MIME header: missing colon: "NoColon")"},
      {"GET / HTTP/1.1\r\nBad\"Name: 1\r\n\r\n", "malformed MIME header line: Bad\"Name: 1"},
      {"GET / HTTP/1.1\r\nX-A: a\x01z\r\n\r\n", "malformed MIME header line: X-A: a\x01z"},
      {"GET / HTTP/1.1\r\nX-A: a\x7fz\r\n\r\n", "malformed MIME header line: X-A: a\x7fz"},
      {"GET / HTTP/1.1\r\nX-A: a\r\n b\x02\r\n\r\n", "malformed MIME header line: X-A: a b\x02"},
      // Values long enough to be checked eight bytes at a time.
      {"GET / HTTP/1.1\r\nX-A: 0123456789\x1f" "abcdefgh\r\n\r\n", "malformed MIME header line: X-A: 0123456789\x1f" "abcdefgh"},
      {"GET / HTTP/1.1\r\nX-A: 01234\x7f" "6789abcdefgh\r\n\r\n", "malformed MIME header line: X-A: 01234\x7f" "6789abcdefgh"},
      {"GET / HTTP/1.1\r\nX-A: \t0123456\x08" "89abcdefgh\r\n\r\n", "malformed MIME header line: X-A: \t0123456\x08" "89abcdefgh"},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", "too many Host headers"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       R"(too many transfer encodings: ["chunked" "chunked"])"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       R"(unsupported transfer encoding: "gzip, chunked")"},
      {"POST / HTTP/2.0\r\nTransfer-Encoding: identity\r\n\r\n", R"(unsupported transfer encoding: "identity")"},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       R"(http: message cannot contain multiple Content-Length headers; got ["1" "2"])"},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", R"(invalid empty Content-Length "")"},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", R"(bad Content-Length "-1")"},
      {"POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n", R"(bad Content-Length "+1")"},
      {"POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", R"(bad Content-Length "1 2")"},
      {"POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n",
       R"(bad Content-Length "9223372036854775808")"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: X-A, content-length\r\n\r\n",
       R"(bad trailer key "Content-Length")"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: trailer\r\n\r\n", R"(bad trailer key "Trailer")"},
      // The stream ends inside the head.
      {"GET / HTTP/1.1\r\n", "unexpected EOF"},
      {"GET / HTTP/1.1\r\nHost: x\r\n", "unexpected EOF"},
      {"GET / HTTP/1.1\r\nHost: x\r\n X", "unexpected EOF"},
      {"GET / HTTP/1.1", "unexpected EOF"},
      {"GET", R"(malformed HTTP request "GET")"},
      {"GET / HTTP/1.1\r\nHost", R"(malformed MIME header: missing colon: "Host")"},
  };
  for (const auto& c : cases) {
    // The text has to be the same for each splitting, which catches state lost between two feeds
    // or a half-received line being judged too early.
    for (const auto& pieces : test::cuts(c.input)) {
      auto out = readFrom(pieces);
      ASSERT_FALSE(out.request.has_value()) << c.input << " / " << test::describe(pieces);
      // isEof() is reserved for a stream that ends between requests; even the "unexpected EOF"
      // cases must not satisfy it, or a truncated request would look like a normal close.
      EXPECT_FALSE(out.request.error().isEof());
      if (c.substring) {
        EXPECT_THAT(out.request.error().text(), testing::HasSubstr(c.error)) << test::describe(pieces);
      } else {
        EXPECT_EQ(out.request.error().text(), c.error) << test::describe(pieces);
      }
    }
  }
}

TEST(RequestReader, EndBeforeTheFirstByteIsEndOfStreamByIdentity) {
  // With no pieces the stream ends before any byte of a request, the one place in these tests
  // where the end is reported as itself and not as "unexpected EOF".
  auto out = readFrom({});
  ASSERT_FALSE(out.request.has_value());
  EXPECT_TRUE(out.request.error().isEof());

  // Any other stream failure comes through as it is, before or inside the head.
  for (std::vector<std::string> pieces : {std::vector<std::string>{}, std::vector<std::string>{"GET / HT"}}) {
    // At an end of stream the partial last line is still parsed, as "GET" shows above. On another
    // failure it must not be: "GET / HT" would then be reported as malformed and hide the real
    // cause.
    auto failed = readFrom(pieces, base::Error("stream reset"));
    ASSERT_FALSE(failed.request.has_value());
    EXPECT_FALSE(failed.request.error().isEof());
    EXPECT_EQ(failed.request.error().text(), "stream reset");
  }
}

TEST(RequestReader, ParsesFramingAndStopsAtTheEndOfTheHead) {
  struct Case {
    std::string head;
    // A value of -1 marks a chunked body, whose length the head cannot tell; 0 is also what a
    // request without any length field gets.
    std::int64_t contentLength;
    bool close;
    std::string host;
  };
  // Close defaults to true below HTTP/1.1. A keep-alive token lifts that for 1.0 but not for 0.9,
  // and a close token in any Connection field wins over keep-alive. Tokens are matched whole and
  // without regard to case, so "CLOSE" counts and "closed" does not. An absolute target overrides
  // the Host field, and repeated Content-Length fields are accepted when their trimmed values
  // agree, as with the two 007 fields that give 7.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: a.example\r\n\r\n", 0, false, "a.example"},
      {"GET / HTTP/1.0\r\n\r\n", 0, true, ""},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 0, false, ""},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: x, CLOSE\r\n\r\n", 0, true, ""},
      {"GET / HTTP/0.9\r\nConnection: keep-alive\r\n\r\n", 0, true, ""},
      {"GET / HTTP/1.1\r\nConnection: foo ,  close\r\n\r\n", 0, true, ""},
      {"GET / HTTP/1.1\r\nConnection: closed\r\n\r\n", 0, false, ""},
      {"GET http://t.example:81/x HTTP/1.1\r\nHost: h.example\r\n\r\n", 0, false, "t.example:81"},
      {"POST / HTTP/1.1\r\nContent-Length: 007\r\nContent-Length:  007 \r\n\r\n", 7, false, ""},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: Chunked\r\n\r\n", -1, false, ""},
      // HTTP/1.0 has no transfer codings: the field is dropped, Content-Length frames.
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 3, true, ""},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", 0, true, ""},
      // An unset version counts as 1.1 for transfer codings.
      {"POST / HTTP/0.0\r\nTransfer-Encoding: chunked\r\n\r\n", -1, true, ""},
  };
  for (const auto& c : cases) {
    // The appended NEXT stands for a body or a following request; it must come back untouched in
    // rest, even when it shares a read with the end of the head.
    for (const auto& pieces : test::cuts(c.head + "NEXT")) {
      auto out = readFrom(pieces);
      ASSERT_TRUE(out.request.has_value()) << c.head << ": " << out.request.error().text();
      EXPECT_EQ(out.request->contentLength, c.contentLength) << c.head;
      EXPECT_EQ(out.request->close, c.close) << c.head;
      EXPECT_EQ(out.request->host, c.host) << c.head;
      // Transfer-Encoding and Host are taken out of the header map once they have been turned into
      // framing and host, so later code has a single source for each.
      EXPECT_FALSE(out.request->header.contains("Transfer-Encoding")) << c.head;
      EXPECT_FALSE(out.request->header.contains("Host")) << c.head;
      EXPECT_EQ(out.rest, "NEXT") << c.head << " / " << test::describe(pieces);
    }
  }
}

TEST(RequestReader, KeepsFieldValuesInOrderAndDeclaredTrailerNames) {
  // One request covers name and value handling together. Known forms are canonicalised, so accept
  // and ACCEPT share a key and keep arrival order, while a name with a space before the colon and
  // an empty name are stored as received. Folded lines are trimmed and joined by one space, giving
  // "one two three".
  auto out = readFrom({"POST /p HTTP/1.1\r\naccept: a\r\nX-Sp : kept\r\n: empty\r\nACCEPT:  b  \r\n"
                       "x-fold: one \r\n \t two\r\n\tthree\r\ntrailer: x-b, X-a,,\r\ntrailer: x-c\r\n"
                       "x-long: tab\there, then \xc3\xa9t\xc3\xa9 \x80\xff and more\r\n"
                       "Content-Length: 9\r\ntransfer-encoding: chunked\r\n\r\n"});
  ASSERT_TRUE(out.request.has_value()) << out.request.error().text();
  const Header& h = out.request->header;
  EXPECT_EQ(h.at("Accept"), (base::FieldValues{"a", "b"}));
  EXPECT_EQ(h.at("X-Sp "), (base::FieldValues{"kept"}));
  EXPECT_EQ(h.at(""), (base::FieldValues{"empty"}));
  EXPECT_EQ(h.at("X-Fold"), (base::FieldValues{"one two three"}));
  // Tabs and bytes from 0x80 up are legal in values, unlike the control bytes refused in the
  // malformed cases; the value is long enough to mix them with plain text.
  EXPECT_EQ(h.at("X-Long"), (base::FieldValues{"tab\there, then \xc3\xa9t\xc3\xa9 \x80\xff and more"}));
  EXPECT_FALSE(h.contains("Trailer"));
  // Chunked framing overrides the stated length of 9, so the field must not survive to contradict
  // it.
  EXPECT_FALSE(h.contains("Content-Length"));
  // The values arrive after the body, so at this point each declared name maps to an empty list.
  // Empty items, as in "X-a,,", add no name.
  Header declared{{"X-A", {}}, {"X-B", {}}, {"X-C", {}}};
  EXPECT_EQ(out.request->trailer, declared);

  // Without a chunked body, Trailer stays a plain field.
  auto plain = readFrom({"GET / HTTP/1.1\r\nTrailer: x-a\r\n\r\n"});
  ASSERT_TRUE(plain.request.has_value());
  EXPECT_TRUE(plain.request->trailer.empty());
  EXPECT_EQ(plain.request->header.at("Trailer"), (base::FieldValues{"x-a"}));
}

TEST(RequestReader, PragmaNoCacheAddsCacheControlOnlyWhenAbsent) {
  auto added = readFrom({"GET / HTTP/1.1\r\nPragma: no-cache\r\n\r\n"});
  ASSERT_TRUE(added.request.has_value());
  EXPECT_EQ(added.request->header.at("Cache-Control"), (base::FieldValues{"no-cache"}));
  auto kept = readFrom({"GET / HTTP/1.1\r\nPragma: no-cache\r\nCache-Control: max-age=1\r\n\r\n"});
  ASSERT_TRUE(kept.request.has_value());
  EXPECT_EQ(kept.request->header.at("Cache-Control"), (base::FieldValues{"max-age=1"}));
  // The whole field value has to be no-cache; the token inside a longer list does not trigger the
  // addition.
  auto other = readFrom({"GET / HTTP/1.1\r\nPragma: x, no-cache\r\n\r\n"});
  ASSERT_TRUE(other.request.has_value());
  EXPECT_FALSE(other.request->header.contains("Cache-Control"));
}

// The head is bounded as a whole so that one endless line cannot grow memory
// without limit.
TEST(RequestHeadBound, AcceptsOneMebibyteAndRefusesOneByteMore) {
  // The fixed parts take 23 and 4 bytes, so the padding is total - 27 and the head comes out at
  // exactly the wanted size.
  const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  for (std::size_t total : {maxHeadBytes, maxHeadBytes + 1}) {
    std::string head = start + std::string(total - start.size() - end.size(), 'p') + end;
    ASSERT_EQ(head.size(), total);
    RequestParser parser;
    // Bytes after the head must not count towards the bound: BODY is fed in the same call, yet the
    // head of maximum size passes and consumed stops right before BODY.
    auto step = parser.feed(head + "BODY");
    if (total == maxHeadBytes) {
      ASSERT_TRUE(step.has_value()) << step.error().text();
      EXPECT_TRUE(step->done);
      EXPECT_EQ(step->consumed, head.size());
    } else {
      ASSERT_FALSE(step.has_value());
      EXPECT_EQ(step.error().text(), "request header too large");
    }
  }
}

TEST(RequestHeadBound, EndlessHeaderLineFailsAfterOneMebibyte) {
  // A stream that never ends its header line (bounded here at 8 MiB).
  std::vector<std::string> pieces{"GET / HTTP/1.1\r\nX-Endless: "};
  for (int i = 0; i < 128; ++i) pieces.emplace_back(64 * 1024, 'a');
  auto conn = std::make_shared<ScriptConn>(pieces);
  BufReader in(conn);
  auto req = test::runAwaitable(readRequest(in));
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error().text(), "request header too large");
  // Shows that reading stops soon after the bound is passed and does not run through the 8 MiB:
  // the excess is at most one buffer fill.
  EXPECT_LE(conn->bytesRead(), maxHeadBytes + BufReader::size);

  // Many small fields count as well.
  std::string many = "GET / HTTP/1.1\r\n";
  while (many.size() <= maxHeadBytes) many += "A: 1\r\n";
  // The loop adds six bytes at a time and so ends one to six bytes over the bound. No single line
  // is long, which proves that the sum over the head is what counts.
  auto out = readFrom({many + "\r\n"});
  ASSERT_FALSE(out.request.has_value());
  EXPECT_EQ(out.request.error().text(), "request header too large");
}

}  // namespace
}  // namespace quorvane::httpwire
