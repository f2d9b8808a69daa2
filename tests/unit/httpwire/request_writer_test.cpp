/*
 * Checks the path from a received request to the bytes a local application gets: readRequest
 * parses the head, then writeRequest rebuilds it and copies the body from the same BufReader. The
 * helper forward runs both steps on scripted connections and records the output, the separate
 * writes and what remains on the stream. One table of cases serves two tests, for the exact output
 * and for parsing that output again. Further tests cover how writes are grouped, failures at each
 * read and write, and refusals that must come before the first byte is written.
 */
#include "httpwire/request_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_syntax.hpp"
#include "httpwire/body_reader.hpp"
#include "httpwire/request_reader.hpp"
#include "wire_fixture.hpp"

namespace quorvane::httpwire {
namespace {

using test::ScriptConn;

// The line the writer supplies when the request has no User-Agent field; expected outputs below
// splice it in right after Host.
const std::string ua = std::string("User-Agent: ") + base::userAgent + "\r\n";

struct Forwarded {
  base::Status status;   // the reader's or the writer's failure
  // Tells a failure of readRequest from one of writeRequest, since both end up in status.
  bool readFailed = false;
  std::string written;   // what the local application received
  std::vector<std::string> writes;
  std::string rest;      // stream bytes after the request, left for the relay
};

// Runs one request through reader and writer. failWritesFrom, when given, makes the application
// side refuse writes; the stream side is unaffected.
Forwarded forward(std::vector<std::string> pieces, std::optional<std::size_t> failWritesFrom = std::nullopt) {
  auto stream = std::make_shared<ScriptConn>(std::move(pieces));
  ScriptConn local;
  if (failWritesFrom) local.failWritesPast(*failWritesFrom);
  BufReader in(stream);
  Forwarded out;
  auto req = test::runAwaitable(readRequest(in));
  if (!req) {
    out.status = std::unexpected(req.error());
    out.readFailed = true;
  } else {
    // The writer needs the same BufReader as the reader, because the first body bytes may already
    // sit in its buffer.
    out.status = test::runAwaitable(writeRequest(*req, in, local));
  }
  // Recorded after failures too, so tests can look at partial output and at where the stream was
  // left.
  out.written = local.written();
  out.writes = local.writes();
  out.rest = std::string(in.buffered()) + stream->unread();
  return out;
}

// A chunked message with its chunk boundaries taken out, so that outputs of
// differently cut inputs compare: head, then "|" data, then "|" trailer.
std::string unchunk(const std::string& msg) {
  std::size_t headEnd = msg.find("\r\n\r\n");
  // When the field is absent, find returns npos, the largest value, so the comparison also covers
  // that case. A match beyond headEnd is body text and does not make the message chunked.
  if (headEnd == std::string::npos || msg.find("Transfer-Encoding: chunked\r\n") > headEnd) return msg;
  std::string out = msg.substr(0, headEnd + 4) + "|";
  std::string_view rest = std::string_view(msg).substr(headEnd + 4);
  for (;;) {
    std::size_t lf = rest.find("\r\n");
    // The marker makes a message without its last chunk differ visibly from a complete one.
    if (lf == std::string_view::npos) return out + "!truncated";
    // Sizes are hexadecimal. For example "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" and
    // "5\r\nabcde\r\n0\r\n\r\n" both become "|abcde|\r\n".
    std::size_t n = std::stoul(std::string(rest.substr(0, lf)), nullptr, 16);
    rest.remove_prefix(lf + 2);
    if (n == 0) break;
    out += rest.substr(0, n);
    // Skips the data and the CRLF that closes the chunk.
    rest.remove_prefix(n + 2);
  }
  return out + "|" + std::string(rest);
}

struct WireCase {
  std::string name;
  std::string received;   // the stream: first request and what follows it
  std::string forwarded;  // what the local application receives, the input given whole
  std::string rest = "";  // what stays on the stream after the request
  // False where a second pass may legitimately differ. An empty User-Agent, for instance, gives no
  // line in the first output, so the second pass sees no such field and adds the default one.
  bool reparses = true;   // forwarding the forwarded bytes again gives them back unchanged
};

// Built on first use and returned by reference, so both table tests walk the same cases without
// copying them.
const std::vector<WireCase>& wireCases() {
  // Expected heads follow a fixed order: Host, User-Agent, an added Connection: close, the framing
  // fields with Trailer, then the other fields sorted by name. Names that are not tokens
  // disappear. Content-Length: 0 is written for PUT but not for DELETE or GET. Trailer fields pass
  // only if the head declared some: X-Dropped is lost without a Trailer field, while X-Extra gets
  // through beside the declared X-Sum. A path with valid encoding is kept as received; otherwise
  // it is decoded and escaped anew, so %41 becomes A and a quote becomes %22.
  static const std::vector<WireCase> cases = {
      {"typical GET",
       "GET /api/items?id=7 HTTP/1.1\r\nhost: pub.example\r\naccept: */*\r\nx-b: 2\r\nx-a: 1\r\n\r\n",
       "GET /api/items?id=7 HTTP/1.1\r\nHost: pub.example\r\n" + ua + "Accept: */*\r\nX-A: 1\r\nX-B: 2\r\n\r\n"},
      {"POST with a body",
       "POST /form HTTP/1.1\r\nHost: pub.example\r\nUser-Agent: curl/8.5\r\nContent-Type: application/json\r\n"
       "Content-Length: 7\r\n\r\n{\"a\":1}",
       "POST /form HTTP/1.1\r\nHost: pub.example\r\nUser-Agent: curl/8.5\r\nContent-Length: 7\r\n"
       "Content-Type: application/json\r\n\r\n{\"a\":1}"},
      {"canonical names, repeated fields, folding, dropped odd names",
       "GET / HTTP/1.1\r\ncontent-type: t\r\nx-request-id: 1\r\nWWW-AUTHENTICATE: w\r\nAccept: a\r\n"
       "X-Sp : no\r\n: nameless\r\naccept: b\r\nX-Fold: one\r\n  two\r\nX-Empty:\r\nX-Pad:   v  \r\n\r\n",
       "GET / HTTP/1.1\r\nHost: \r\n" + ua +
           "Accept: a\r\nAccept: b\r\nContent-Type: t\r\nWww-Authenticate: w\r\nX-Empty: \r\nX-Fold: one two\r\n"
           "X-Pad: v\r\nX-Request-Id: 1\r\n\r\n"},
      {"empty User-Agent gives no line",
       "GET / HTTP/1.1\r\nUser-Agent:\r\nUser-Agent: second\r\n\r\n", "GET / HTTP/1.1\r\nHost: \r\n\r\n", "",
       false},
      {"HTTP/1.0 without Host or Connection", "GET / HTTP/1.0\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: \r\n" + ua + "Connection: close\r\n\r\n"},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: \r\n" + ua + "Connection: keep-alive\r\n\r\n"},
      {"HTTP/1.1 Connection close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: \r\n" + ua + "Connection: close\r\n\r\n"},
      {"close in a second Connection field", "GET / HTTP/1.1\r\nConnection: te\r\nConnection: close\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: \r\n" + ua + "Connection: close\r\nConnection: te\r\nConnection: close\r\n\r\n",
       "", false},
      {"DELETE with Content-Length 0", "DELETE /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "DELETE /x HTTP/1.1\r\nHost: \r\n" + ua + "\r\n"},
      {"PUT without body", "PUT /x HTTP/1.1\r\n\r\n", "PUT /x HTTP/1.1\r\nHost: \r\n" + ua + "Content-Length: 0\r\n\r\n"},
      {"Content-Length 007", "PATCH /x HTTP/1.1\r\nContent-Length: 007\r\n\r\n1234567AFTER",
       "PATCH /x HTTP/1.1\r\nHost: \r\n" + ua + "Content-Length: 7\r\n\r\n1234567", "AFTER"},
      {"chunked with Content-Length",
       "POST /c HTTP/1.1\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Dropped: 1\r\n\r\nNEXT",
       "POST /c HTTP/1.1\r\nHost: \r\n" + ua + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", "NEXT"},
      {"chunked with declared trailers",
       "POST /c HTTP/1.1\r\nTrailer: x-sum, x-missing\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"
       "4\r\nwxyz\r\n0\r\nx-sum: 42\r\nX-Extra: e\r\n\r\n",
       "POST /c HTTP/1.1\r\nHost: \r\n" + ua + "Transfer-Encoding: chunked\r\nTrailer: X-Missing,X-Sum\r\nX-A: 1\r\n\r\n"
       "4\r\nwxyz\r\n0\r\nX-Extra: e\r\nX-Sum: 42\r\n\r\n"},
      {"HTTP/1.0 with Transfer-Encoding",
       "POST /old HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc0\r\n\r\n",
       "POST /old HTTP/1.1\r\nHost: \r\n" + ua + "Connection: close\r\nContent-Length: 3\r\n\r\nabc", "0\r\n\r\n",
       false},
      {"absolute form", "GET http://target.example:8080/p/q?x=1&y HTTP/1.1\r\nHost: other.example\r\n\r\n",
       "GET /p/q?x=1&y HTTP/1.1\r\nHost: target.example:8080\r\n" + ua + "\r\n"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS * HTTP/1.1\r\nHost: h\r\n" + ua + "\r\n"},
      {"CONNECT authority", "CONNECT tls.example:443 HTTP/1.1\r\nHost: tls.example:443\r\n\r\n",
       "CONNECT tls.example:443 HTTP/1.1\r\nHost: tls.example:443\r\n" + ua + "\r\n"},
      {"Pragma no-cache", "GET / HTTP/1.1\r\nPragma: no-cache\r\nAccept: x\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: \r\n" + ua + "Accept: x\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n"},
      {"raw # in path", "GET /a#b?q#r HTTP/1.1\r\n\r\n", "GET /a%23b?q#r HTTP/1.1\r\nHost: \r\n" + ua + "\r\n"},
      {"bytes above 0x7F and other characters escaped anew", "GET /caf\xc3\xa9/%41\"x HTTP/1.1\r\n\r\n",
       "GET /caf%C3%A9/A%22x HTTP/1.1\r\nHost: \r\n" + ua + "\r\n"},
      {"valid encoding kept", "GET /a%2Fb/~!$&'()*+,;=:@[]/%c3%a9 HTTP/1.1\r\n\r\n",
       "GET /a%2Fb/~!$&'()*+,;=:@[]/%c3%a9 HTTP/1.1\r\nHost: \r\n" + ua + "\r\n"},
      {"empty query kept", "GET /x? HTTP/1.1\r\n\r\n", "GET /x? HTTP/1.1\r\nHost: \r\n" + ua + "\r\n"},
      {"international host", "GET / HTTP/1.1\r\nHost: B\xc3\xbc" "cher.example:8080\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: xn--bcher-kva.example:8080\r\n" + ua + "\r\n"},
      {"host with a foreign character emptied", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: \r\n" + ua + "\r\n"},
      {"zone removed", "GET / HTTP/1.1\r\nHost: [fe80::1%25eth0]:80\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: [fe80::1]:80\r\n" + ua + "\r\n"},
      {"upgrade fields kept",
       "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k==\r\n\r\n"
       "\x81\x85raw",
       "GET /ws HTTP/1.1\r\nHost: h\r\n" + ua + "Connection: Upgrade\r\nSec-Websocket-Key: k==\r\nUpgrade: websocket\r\n\r\n",
       "\x81\x85raw"},
      {"pipelined second request stays raw", "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nget /2 HTTP/1.1\r\nhost: h\r\n\r\n",
       "GET /1 HTTP/1.1\r\nHost: h\r\n" + ua + "\r\n", "get /2 HTTP/1.1\r\nhost: h\r\n\r\n"},
  };
  return cases;
}

TEST(RequestWriter, ForwardsTheRebuiltRequestExactly) {
  for (const auto& c : wireCases()) {
    for (const auto& pieces : test::cuts(c.received)) {
      auto out = forward(pieces);
      ASSERT_TRUE(out.status.has_value()) << c.name << ": " << out.status.error().text();
      // With the input in one piece the chunk boundaries are predictable, so the bytes are
      // compared directly. Other splittings change how much decoded data each read yields, and
      // with it the chunk sizes, so both sides go through unchunk first.
      if (pieces.size() == 1) {
        EXPECT_EQ(out.written, c.forwarded) << c.name;
      } else {
        EXPECT_EQ(unchunk(out.written), unchunk(c.forwarded)) << c.name << " / " << test::describe(pieces);
      }
      // Pipelined requests and bytes after an upgrade must stay raw on the stream, neither parsed
      // nor forwarded.
      EXPECT_EQ(out.rest, c.rest) << c.name << " / " << test::describe(pieces);
    }
  }
}

// Guards against output that another parser would read differently from the request received: the
// framing has to cover exactly the bytes written, and the meaning has to survive.
TEST(RequestWriter, WhatItWritesParsesAgainToTheSameRequest) {
  for (const auto& c : wireCases()) {
    auto first = forward({c.received});
    ASSERT_TRUE(first.status.has_value()) << c.name;
    auto again = forward({first.written});
    ASSERT_TRUE(again.status.has_value()) << c.name << ": " << again.status.error().text();
    // Leftover bytes here would mean that the written length or chunking is shorter than the body
    // that was sent.
    EXPECT_EQ(again.rest, "") << c.name;
    if (c.reparses) {
      EXPECT_EQ(again.written, first.written) << c.name;
    }

    // forward does not return the Request, so both messages are parsed once more here to compare
    // their parts.
    auto stream = std::make_shared<ScriptConn>(std::vector<std::string>{c.received});
    BufReader in(stream);
    auto original = test::runAwaitable(readRequest(in));
    auto reparsedStream = std::make_shared<ScriptConn>(std::vector<std::string>{first.written});
    BufReader in2(reparsedStream);
    auto reparsed = test::runAwaitable(readRequest(in2));
    ASSERT_TRUE(original && reparsed) << c.name;
    EXPECT_EQ(reparsed->method, original->method) << c.name;
    // This is the decoded path, so a target that was escaped anew still compares equal: "/a#b"
    // goes out as "/a%23b" and reads back as "/a#b".
    EXPECT_EQ(reparsed->target.path, original->target.path) << c.name;
    EXPECT_EQ(reparsed->target.rawQuery, original->target.rawQuery) << c.name;
    EXPECT_EQ(reparsed->contentLength, original->contentLength) << c.name;
    EXPECT_EQ(reparsed->chunked(), original->chunked()) << c.name;
    // The output always says HTTP/1.1, so the implied close of an HTTP/1.0 request survives only
    // through the added Connection: close.
    EXPECT_EQ(reparsed->close, original->close) << c.name;
    // The host is compared in its forwarded form, since an international name, a zone or a foreign
    // character changes it. The "?" stands in when forwardedHost refuses, so that the comparison
    // fails.
    EXPECT_EQ(reparsed->host, forwardedHost(original->host).value_or("?")) << c.name;
    // The skipped names are those the writer may change: non-token names are dropped, User-Agent
    // may be supplied or left out, and Content-Length is written afresh, with 007 going out as 7.
    for (const auto& [name, values] : original->header) {
      // An added "Connection: close" joins the received Connection values.
      if (!isToken(name) || name == "User-Agent" || name == "Content-Length" || name == "Connection") continue;
      EXPECT_EQ(reparsed->header[name], values) << c.name << ": " << name;
    }
  }
}

TEST(RequestWriter, HeadLeavesBeforeTheBodyAndChunksAsTheyArrive) {
  // The head is one write of its own, before any body byte is asked for.
  auto post = forward({"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "ab", "cde"});
  ASSERT_TRUE(post.status.has_value());
  ASSERT_EQ(post.writes.size(), 3u);
  EXPECT_EQ(post.writes[0], "POST / HTTP/1.1\r\nHost: \r\n" + ua + "Content-Length: 5\r\n\r\n");
  EXPECT_EQ(post.writes[1], "ab");
  EXPECT_EQ(post.writes[2], "cde");

  // Each read of decoded data becomes one chunk; the last chunk and the
  // trailer leave together.
  auto chunked = forward({"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n1\r\nd\r\n",
                          "2\r\nef\r\n0\r\n\r\n"});
  ASSERT_TRUE(chunked.status.has_value());
  ASSERT_EQ(chunked.writes.size(), 4u);
  // Both chunks of the second piece were in the buffer together, so one read decodes "abc" and "d"
  // into a single four-byte chunk; the incoming boundaries are not kept.
  EXPECT_EQ(chunked.writes[1], "4\r\nabcd\r\n");
  EXPECT_EQ(chunked.writes[2], "2\r\nef\r\n");
  EXPECT_EQ(chunked.writes[3], "0\r\n\r\n");

  // Large bodies pass in pieces of at most 32 KiB; a long head leaves in
  // pieces of the 4096-byte write buffer.
  std::string big(100 * 1024, 'b');
  // Longer than the write buffer, so that the head cannot leave in one write as it does above.
  std::string longField(6000, 'f');
  auto large = forward({"PUT / HTTP/1.1\r\nX-Long: " + longField + "\r\nContent-Length: " +
                        std::to_string(big.size()) + "\r\n\r\n" + big});
  ASSERT_TRUE(large.status.has_value());
  // The body is 100 KiB, so the limit forces at least four writes for it.
  for (std::size_t i = 0; i < large.writes.size(); ++i) {
    EXPECT_LE(large.writes[i].size(), 32u * 1024) << i;
  }
  EXPECT_EQ(large.writes[0].size(), 4096u);
  EXPECT_EQ(large.written.substr(large.written.size() - big.size()), big);
}

TEST(RequestWriter, Failures) {
  // A body that ends early: what came is passed on, then "unexpected EOF".
  auto shortBody = forward({"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"});
  ASSERT_FALSE(shortBody.status.has_value());
  // The head was fine; the shortage shows up only while the writer copies the body, seven bytes
  // before the stated length.
  EXPECT_FALSE(shortBody.readFailed);
  EXPECT_EQ(shortBody.status.error().text(), "unexpected EOF");
  EXPECT_TRUE(shortBody.written.ends_with("\r\n\r\nabc"));

  // A malformed chunked body fails the writer with the decoder's text.
  auto badChunk = forward({"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n"});
  ASSERT_FALSE(badChunk.status.has_value());
  EXPECT_EQ(badChunk.status.error().text(), "malformed chunked encoding");

  // The local application refuses the bytes: the rest of the body is read and
  // dropped, so the stream stands after the request.
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  auto refused = forward({"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody" + next}, 10);
  ASSERT_FALSE(refused.status.has_value());
  EXPECT_EQ(refused.status.error().text(), "write: broken pipe");
  // If the four body bytes had been left behind, the next read would take "body" as the start of a
  // request line.
  EXPECT_EQ(refused.rest, next);
  // A chunked body is drained even though the request asks to close, in contrast to the stated
  // length below.
  auto refusedChunked = forward({"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
                                 "4\r\nbody\r\n0\r\n\r\n" + next},
                                10);
  ASSERT_FALSE(refusedChunked.status.has_value());
  EXPECT_EQ(refusedChunked.rest, next);
  // ... but not a body of stated length when the connection is to close anyway.
  auto closing = forward({"POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody"}, 10);
  ASSERT_FALSE(closing.status.has_value());
  EXPECT_EQ(closing.rest, "body");
}

// Every read of the stream, and every write to the application, failing in
// turn (n = 0, 1, ... until the request goes through): the call reports that
// failure, the application gets nothing but a prefix of the clean output,
// and after a failed write the rest of the body is still taken off the
// stream, so the next bytes stand where they should.
TEST(RequestWriter, EveryReadAndWriteFailureSurfaces) {
  const std::string injected = "mem stream: injected failure";
  // One request per kind of framing, each cut into three pieces inside the body and followed by
  // NEXT in the last piece.
  const std::vector<std::vector<std::string>> requests = {
      {"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n",
       "0\r\nT: 1\r\n\r\nNEXT"},
      {"PUT /y HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\nab", "cde", "fgNEXT"},
  };
  for (const auto& pieces : requests) {
    // The undisturbed run supplies the reference output that each failing run is measured against.
    const Forwarded clean = forward(pieces);
    ASSERT_TRUE(clean.status.has_value());
    ASSERT_EQ(clean.rest, "NEXT");
    for (bool onStream : {false, true}) {
      bool succeeded = false;
      std::size_t walked = 0;
      // The round that goes through is counted as well: if operations 0, 1 and 2 fail and n = 3
      // succeeds, walked ends at 4. The cap of 64 ends the loop should no round succeed, and the
      // check after it then reports that.
      for (std::size_t n = 0; n < 64 && !succeeded; ++n, ++walked) {
        SCOPED_TRACE(pieces[0].substr(0, 6) + (onStream ? "stream" : "application") + " op " + std::to_string(n));
        // Both connections are new in each round, since a run uses up the script and the injected
        // failure.
        auto stream = std::make_shared<ScriptConn>(pieces);
        ScriptConn local;
        // The failure is planted on one side while the other works normally, so the error seen can
        // have one source only.
        ScriptConn& failing = onStream ? *stream : local;
        failing.failAt(n);
        BufReader in(stream);
        base::Status st;
        auto req = test::runAwaitable(readRequest(in));
        if (!req) {
          st = std::unexpected(req.error());
        } else {
          st = test::runAwaitable(writeRequest(*req, in, local));
        }
        // Holds for failed and clean rounds alike: nothing is reordered, repeated or made up after
        // a failure, the output just stops early.
        EXPECT_TRUE(clean.written.starts_with(local.written())) << local.written();
        // Operation n was never reached, so the request needed no more than n operations on this
        // side and the walk is complete.
        if (!failing.failed()) {
          succeeded = true;
          EXPECT_TRUE(st.has_value());
          EXPECT_EQ(local.written(), clean.written);
          continue;
        }
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().text(), injected);
        // Strictly shorter, because a failure that still delivered the whole output would let a
        // broken request pass for a complete one.
        EXPECT_LT(local.written().size(), clean.written.size());
        // Checked for application failures only; when the stream itself fails, the body cannot be
        // read to its end.
        if (!onStream) {
          EXPECT_EQ(std::string(in.buffered()) + stream->unread(), "NEXT");
        }
      }
      EXPECT_TRUE(succeeded);
      EXPECT_GE(walked, 3u);  // the request arrives in three pieces; the writer writes at least three times
    }
  }
}

TEST(RequestWriter, RefusesBeforeWritingAnything) {
  // Filled in by hand, because readRequest refuses control characters in the target and would not
  // deliver such a request.
  Request req;
  req.method = "GET";
  req.target.path = "/";
  req.target.rawQuery = "a=\x01";
  auto stream = std::make_shared<ScriptConn>(std::vector<std::string>{});
  BufReader in(stream);
  ScriptConn local;
  auto st = test::runAwaitable(writeRequest(req, in, local));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "net/http: can't write control character in Request.URL");
  // Validation has to come before the first write; otherwise the application would be left with
  // part of a head.
  EXPECT_EQ(local.written(), "");

  // A host that IDNA refuses (not UTF-8).
  req.target.rawQuery.clear();
  req.host = "bad\xff.example";
  auto idna = test::runAwaitable(writeRequest(req, in, local));
  ASSERT_FALSE(idna.has_value());
  EXPECT_THAT(idna.error().text(), testing::StartsWith("idna: "));
  EXPECT_EQ(local.written(), "");
}

}  // namespace
}  // namespace quorvane::httpwire
