/*
 * Checks the decoding of chunked bodies in two ways against one table of cases. The decoder is
 * driven through the body reader on a scripted connection, where the decoded data and the bytes
 * left behind can be seen. The scanner gets the raw pieces and reports just how far the body
 * reaches. Both must accept the same bodies, stop at the same byte and refuse the rest with the
 * same text, however the input is cut.
 */
#include "httpwire/chunked.hpp"

#include <gtest/gtest.h>

#include "httpwire/body_reader.hpp"
#include "wire_fixture.hpp"

namespace quorvane::httpwire {
namespace {

// rest holds the bytes behind the body, whether the reader had already buffered them or they were
// still in the connection.
struct Decoded {
  base::Result<std::string> data;
  std::string rest;
  Header trailer;
};

// Reads a whole chunked body through the body reader, the way the request
// writer does, from a stream cut into the given pieces.
Decoded decodeBody(std::vector<std::string> pieces, Header declared = {}) {
  auto conn = std::make_shared<test::ScriptConn>(std::move(pieces));
  BufReader in(conn);
  Request req;
  // A length of -1 stands for an unknown one, and the body is then read as chunks.
  req.contentLength = -1;
  req.trailer = std::move(declared);
  BodyReader body(req, in);
  std::string data;
  // Stays in place if the loop below runs out of turns, so a reader that makes no progress fails
  // the test instead of hanging it.
  base::Result<std::string> result = base::fail("not run");
  for (int guard = 0; guard < 100000; ++guard) {
    char buf[64];
    auto n = test::runAwaitable(body.read(std::span<char>(buf)));
    if (!n) {
      // End of file is the normal end of a body. Another error replaces the data gathered so far.
      result = n.error().isEof() ? base::Result<std::string>(data) : std::unexpected(n.error());
      break;
    }
    data.append(buf, *n);
  }
  return {std::move(result), std::string(in.buffered()) + conn->unread(), std::move(req.trailer)};
}

struct ChunkCase {
  std::string body;
  std::string data;   // decoded, when error is empty
  std::string error;  // the exact text
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Whole bodies; the ones that end in error with the decoder's exact text.
std::vector<ChunkCase> chunkCases() {
  const std::string ext(4000, 'e');
  // Sizes may have 16 hex digits but not 17, and blanks may end a size line but not precede an
  // extension. With "1;", 4091 letters and the line end, a size line has 4095 bytes and passes;
  // one letter more is refused. Lines with the 4000-letter extension take 4004 bytes: four make
  // 16016, below 16 KiB, and five make 20020. The 5000 one-byte chunks carry 25000 bytes of
  // framing, yet pass through the allowance that comes with their data.
  return {
      {"3\r\nabc\r\n0\r\n\r\n", "abc", ""},
      {"3;name=value\r\nabc\r\nA \t\r\n0123456789\r\n0;last\r\n\r\n", "abc0123456789", ""},
      {"0000000000000003\r\nabc\r\n0\r\n\r\n", "abc", ""},
      {"3\nabc\r\n0\n\n", "abc", ""},
      {"\r\nabc\r\n", "", "empty hex number for chunk length"},
      {";ext\r\nabc\r\n", "", "empty hex number for chunk length"},
      {"3x\r\nabc\r\n", "", "invalid byte in chunk length"},
      {"-3\r\nabc\r\n", "", "invalid byte in chunk length"},
      {"3 ;x\r\nabc\r\n", "", "invalid byte in chunk length"},
      {"00000000000000003\r\nabc\r\n", "", "http chunk length too large"},
      {"3\r\nabcX\r\n0\r\n\r\n", "", "malformed chunked encoding"},
      {"3\r\nabc\n0\r\n\r\n", "", "malformed chunked encoding"},
      {"3\r\nab", "", "unexpected EOF"},
      {"3\r\nabc\r", "", "unexpected EOF"},
      {"3\r\nabc\r\n0\r\n", "", "unexpected EOF"},
      {"3\r\nabc\r\n0\r\nX-T: 1\r\n", "", "unexpected EOF"},
      {"3\r\nabc\r\n0\r\nNoColon\r\n\r\n", "", "malformed MIME header: missing colon: \"NoColon\""},
      // A chunk-size line stays below the 4096 bytes of the reader, line end included.
      {"1;" + std::string(4091, 'e') + "\r\nx\r\n0\r\n\r\n", "x", ""},
      {"1;" + std::string(4092, 'e') + "\r\nx\r\n0\r\n\r\n", "", "header line too long"},
      // The trailer section fits into 4096 bytes or fails.
      {"0\r\nX-T: " + std::string(4096 - 9, 't') + "\r\n\r\n", "", ""},
      {"0\r\nX-T: " + std::string(4096 - 8, 't') + "\r\n\r\n", "", "http: suspiciously long trailer after chunked body"},
      // Overhead beyond 16 KiB over the data's allowance.
      {repeat("1;" + ext + "\r\nx\r\n", 4) + "0\r\n\r\n", "xxxx", ""},
      {repeat("1;" + ext + "\r\nx\r\n", 5) + "0\r\n\r\n", "", "chunked encoding contains too much non-data"},
      {repeat("1\r\nx\r\n", 5000) + "0\r\n\r\n", std::string(5000, 'x'), ""},
  };
}

// Every cut of small inputs; large ones whole and in two.
std::vector<std::vector<std::string>> cutsOf(const std::string& body) {
  // Cutting at each offset costs time that grows with the square of the size, so long inputs get
  // one cut, at 4000. In the cases with long lines it falls inside the first of them.
  if (body.size() <= 1000) return test::cuts(body);
  return {{body}, {body.substr(0, 4000), body.substr(4000)}};
}

TEST(ChunkedDecoder, DecodesAndRefusesWithItsTexts) {
  for (const auto& c : chunkCases()) {
    for (const auto& pieces : cutsOf(c.body)) {
      auto out = decodeBody(pieces);
      std::string label = c.body.substr(0, 40) + " / " + test::describe(pieces);
      if (c.error.empty()) {
        ASSERT_TRUE(out.data.has_value()) << label << ": " << out.data.error().text();
        EXPECT_EQ(*out.data, c.data) << label;
      } else {
        ASSERT_FALSE(out.data.has_value()) << label;
        EXPECT_EQ(out.data.error().text(), c.error) << label;
      }
    }
  }
}

// The scanner ends a body where the decoder does, and refuses what it
// refuses with the same text, without giving the data.
TEST(ChunkedScanner, EndsWhereTheDecoderEnds) {
  const std::string next = "GET /next HTTP/1.1\r\n";
  for (const auto& c : chunkCases()) {
    const bool ok = c.error.empty();
    // The next request is put behind good bodies only. Behind a cut one it would supply the
    // missing bytes: "3\r\nab" would go on with "GE" and fail as malformed instead of ending too
    // early.
    const std::string input = ok ? c.body + next : c.body;
    for (const auto& pieces : cutsOf(input)) {
      const std::string label = c.body.substr(0, 40) + " / " + test::describe(pieces);
      ChunkedScanner scanner;
      std::size_t consumed = 0;
      std::string error;
      for (const std::string& p : pieces) {
        // Unlike a caller's buffer, nothing is given twice here: the scanner must remember a size
        // line that was split between pieces.
        std::string_view rest = p;
        while (!rest.empty() && !scanner.done() && error.empty()) {
          auto step = scanner.scan(rest);
          if (!step) {
            error = step.error().text();
            break;
          }
          // A step that covers nothing and does not finish would keep this loop going forever.
          ASSERT_TRUE(step->consumed > 0 || step->done) << label;
          ASSERT_EQ(step->done, scanner.done()) << label;
          consumed += step->consumed;
          rest.remove_prefix(step->consumed);
        }
      }
      // The loop has no way to tell the scanner that the input is over, so an unfinished scan
      // takes the decoder's text for a cut body.
      if (error.empty() && !scanner.done()) error = ChunkedDecoder::truncated().text();
      EXPECT_EQ(error, c.error) << label;
      if (ok) {
        EXPECT_EQ(consumed, c.body.size()) << label;
      }
    }
  }
}

TEST(ChunkedDecoder, ConsumesNothingBeyondTheBodyAndFillsDeclaredTrailers) {
  const std::string body = "2\r\nhi\r\n0\r\nx-sum: 1\r\nX-Other: 2\r\n\tmore\r\nx-sum: 3\r\n\r\nNEXT REQUEST";
  for (const auto& pieces : test::cuts(body)) {
    auto out = decodeBody(pieces, Header{{"X-Sum", {}}});
    ASSERT_TRUE(out.data.has_value()) << out.data.error().text();
    EXPECT_EQ(*out.data, "hi");
    EXPECT_EQ(out.rest, "NEXT REQUEST") << test::describe(pieces);
    // The names are matched in canonical case, repeated fields keep their order, and the folded
    // line is joined with one space. X-Other is kept although just X-Sum was declared.
    Header expected{{"X-Other", {"2 more"}}, {"X-Sum", {"1", "3"}}};
    EXPECT_EQ(out.trailer, expected);
  }
  // Without declared names the trailer fields are read and dropped.
  auto dropped = decodeBody({body});
  ASSERT_TRUE(dropped.data.has_value());
  EXPECT_TRUE(dropped.trailer.empty());
  EXPECT_EQ(dropped.rest, "NEXT REQUEST");
}

TEST(ChunkedDecoder, HugeSizeDoesNotOverflowTheOverheadCount) {
  ChunkedDecoder dec;
  char out[8];
  // The size is 2^64 - 1, the largest that 16 hex digits can write. Arithmetic on it could wrap
  // around, but the two bytes at hand must still come out and the body must stay open.
  auto step = dec.decode("ffffffffffffffff\r\nab", std::span<char>(out));
  ASSERT_TRUE(step.has_value()) << step.error().text();
  EXPECT_EQ(step->produced, 2u);
  EXPECT_FALSE(step->done);
}

}  // namespace
}  // namespace quorvane::httpwire
