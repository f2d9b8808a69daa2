/*
 * Checks how HTTP/1 answers are split into head and body, whatever the sizes of the pieces they
 * arrive in. A helper plays the caller: it feeds a fresh parser, keeps the bytes not yet consumed,
 * and signals the end of the stream when a case asks for it. The tests run a wire text through
 * many cuts and expect the same head, body, leftover or error text from each.
 */
#include "etcd/response_parser.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpwire/wire_fixture.hpp"

namespace quorvane::etcd {
namespace {

using httpwire::test::cuts;
using httpwire::test::describe;

// After an error, head, done and left keep their defaults, so the tests look at error before the
// rest.
struct Parsed {
  ResponseHead head;
  std::string body;
  bool done = false;
  std::size_t left = 0;  // input bytes not consumed
  std::string error;
};

// Feeds the pieces one by one (each piece's unconsumed rest is given again
// with the next one, as a caller's buffer holds it), then the end of the
// stream when `eof`.
Parsed run(const std::vector<std::string>& pieces, bool eof = false) {
  ResponseParser p;
  Parsed out;
  std::string held;
  for (const auto& piece : pieces) {
    held += piece;
    // Once the answer is complete, later pieces are just gathered in held, so that left counts the
    // bytes that belong to the next answer.
    if (p.done()) continue;
    // The same body string goes in on each call, and the parser adds to it what the step decoded.
    auto step = p.feed(held, out.body);
    if (!step) {
      out.error = step.error().text();
      return out;
    }
    held.erase(0, step->consumed);
  }
  // The end of the stream completes a body that has no stated length, and is an error inside a
  // head or a framed body. A finished answer is not told of it.
  if (eof && !p.done()) {
    if (auto st = p.end(); !st) out.error = st.error().text();
  }
  out.head = p.head();
  out.done = p.done();
  out.left = held.size();
  return out;
}

// The size line is hexadecimal and leaves out both line ends: 26 bytes of data give "1a", then the
// data, then a line end.
std::string chunk(const std::string& data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

// Answers as etcd 3.4.23's gateway writes them.
const std::string rangeBody =
    "{\"header\":{\"cluster_id\":\"15118495548433857066\",\"member_id\":\"13668033151171901709\","
    "\"revision\":\"2\",\"raft_term\":\"2\"}}";
// The length is taken from rangeBody, which must stay defined above: strings at namespace scope
// are initialized in the order of their definitions within the file.
const std::string rangeAnswer =
    "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json\r\n"
    "Grpc-Metadata-Content-Type: application/grpc\r\nDate: Mon, 04 Jan 2027 02:13:20 GMT\r\n"
    "Content-Length: " +
    std::to_string(rangeBody.size()) + "\r\n\r\n" + rangeBody;
// The newline at the end is part of the chunk's data, so it is expected in the decoded body too.
const std::string keepAliveBody =
    "{\"result\":{\"header\":{\"cluster_id\":\"15118495548433857066\",\"member_id\":"
    "\"13668033151171901709\",\"revision\":\"1\",\"raft_term\":\"2\"},\"ID\":"
    "\"4111121111253766409\","
    "\"TTL\":\"60\"}}\n";
const std::string keepAliveAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
    chunk(keepAliveBody) + "0\r\n\r\n";
const std::string errorBody =
    "{\"error\":\"etcdserver: requested lease not found\",\"message\":\"etcdserver: requested "
    "lease not found\",\"code\":5}";
// The trailer field stands between the last chunk and the closing empty line. The parser has to
// read past it, or its bytes would be left over as the start of the next answer.
const std::string errorAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
    "Trailer: Grpc-Trailer-Content-Type\r\nTransfer-Encoding: chunked\r\n\r\n" +
    chunk(errorBody) + "0\r\nGrpc-Trailer-Content-Type: application/grpc\r\n\r\n";

TEST(ResponseParser, AnswersWholeSplitAndByteByByte) {
  struct Case {
    const char* name;
    std::string wire;
    int status;
    std::string body;
    bool chunked;
    bool close;
  };
  // The interim 100 must not show up as the status. "Close" has to be found inside a list and in
  // another case. The 204 is complete at its empty line although it claims nine bytes.
  const Case cases[] = {
      {"content-length", rangeAnswer, 200, rangeBody, false, false},
      {"chunked stream message", keepAliveAnswer, 200, keepAliveBody, true, false},
      {"error with a trailer", errorAnswer, 404, errorBody, true, false},
      {"interim answer skipped, LF line ends",
       "HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\nContent-Length: 2\nConnection: keep-alive, "
       "Close\n\n{}",
       200, "{}", false, true},
      {"no body", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 204, "", false, false},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "", false, true},
  };
  for (const auto& c : cases) {
    for (const auto& pieces : cuts(c.wire)) {
      Parsed p = run(pieces);
      ASSERT_EQ(p.error, "") << c.name << " " << describe(pieces);
      EXPECT_TRUE(p.done) << c.name << " " << describe(pieces);
      EXPECT_EQ(p.left, 0u) << c.name;
      EXPECT_EQ(p.head.status, c.status) << c.name;
      EXPECT_EQ(p.head.chunked, c.chunked) << c.name;
      EXPECT_EQ(p.head.close, c.close) << c.name;
      EXPECT_EQ(p.body, c.body) << c.name << " " << describe(pieces);
    }
  }
}

TEST(ResponseParser, LeavesTheNextAnswerOnAKeptAliveConnection) {
  // Both answers may arrive in one piece, yet exactly the second must be left. A parser that read
  // beyond the first's closing empty line would leave fewer bytes.
  const std::string two = keepAliveAnswer + rangeAnswer;
  for (const auto& pieces : cuts(two)) {
    Parsed p = run(pieces);
    ASSERT_EQ(p.error, "") << describe(pieces);
    EXPECT_TRUE(p.done);
    EXPECT_EQ(p.left, rangeAnswer.size()) << describe(pieces);
  }
}

TEST(ResponseParser, ABodyToTheEndOfTheConnection) {
  // With neither a length nor chunks, the body runs until the connection closes, so the answer is
  // done only after the end is signalled.
  const std::string wire = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":1}";
  for (const auto& pieces : cuts(wire)) {
    Parsed p = run(pieces, true);
    ASSERT_EQ(p.error, "") << describe(pieces);
    EXPECT_TRUE(p.done);
    EXPECT_TRUE(p.head.close);
    EXPECT_EQ(p.body, "{\"a\":1}");
  }
}

TEST(ResponseParser, RefusesMalformedAndCutAnswers) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/2 200 OK\r\n\r\n", "malformed HTTP response status line \"HTTP/2 200 OK\""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP response status line \"HTTP/1.1 2x0 OK\""},
      {"HTTP/1.1 200OK\r\n\r\n", "malformed HTTP response status line \"HTTP/1.1 200OK\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n",
       "invalid Content-Length in an HTTP response"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n",
       "differing Content-Length values in an HTTP response"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "invalid byte in chunk length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{}", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(ResponseParser::maxHead, 'a') + "\r\n\r\n",
       "response head larger than 65536 bytes"},
  };
  for (const auto& [wire, want] : cases) {
    // (Byte by byte only for the short ones: the long head would take long.)
    auto all = wire.size() > 1000 ? std::vector<std::vector<std::string>>{{wire}} : cuts(wire);
    for (const auto& pieces : all) {
      // The end is signalled so that the cut answers fail as well: with 2 of 5 bytes given,
      // feeding alone reports nothing wrong. Malformed ones return before that point.
      Parsed p = run(pieces, true);
      EXPECT_EQ(p.error, want) << wire.substr(0, 60) << " " << describe(pieces);
    }
  }
}

}  // namespace
}  // namespace quorvane::etcd
