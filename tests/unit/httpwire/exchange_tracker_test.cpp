/*
 * Checks that requests and responses on one connection are framed and paired correctly, however
 * their bytes are cut. Most tests are tables of wire texts with the expected events of both sides.
 * A driver feeds a tracker until it waits or fails, then gives it the server's bytes, and tries
 * the client's side again after each answer. The uncut run sets the trace that all the cut runs
 * must repeat, and its text is compared with the table. Two tests at the end call the tracker
 * directly, for very large bodies and for the count of waiting requests.
 */
#include "httpwire/exchange_tracker.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "exchange_driver.hpp"
#include "wire_fixture.hpp"

namespace quorvane::httpwire::test {

// GoogleTest finds this through the namespace of Event, so it has to stay outside the unnamed
// namespace below. Without it a failed comparison would print no readable events.
void PrintTo(const Event& e, std::ostream* os) { *os << '{' << e.what << " @" << e.at << '}'; }

namespace {

// For cases that end in a fault, wantUp or wantDown also fixes the exact error text behind the
// event's name.
struct Case {
  std::string name;
  std::string up;        // the client's bytes
  std::string down;      // the server's bytes
  std::string wantUp;    // whats(trace.up)
  std::string wantDown;  // whats(trace.down)
  bool closes = false;   // the server's end follows its bytes
  ExchangeLimits limits = {};
};

// The case's bytes whole, then each side cut at every offset and byte by
// byte (the other whole), then both byte by byte: every way must give the
// same events at the same offsets, and no fault.
Trace grind(const Case& c) {
  // The driver keeps references to the two vectors, and these are temporaries, so it must be built
  // and run within one expression. The trace comes back as a copy and outlives them.
  const Trace want = ExchangeDriver({c.up}, {c.down}, c.limits).run(c.closes);
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(want.faults.empty()) << want.faults.front();
  auto check = [&](const std::vector<std::string>& up, const std::vector<std::string>& down,
                   const std::string& how) {
    const Trace got = ExchangeDriver(up, down, c.limits).run(c.closes);
    // comparable() drops the offset of a failure and the body bytes just before it, because those
    // depend on the cut. For the other events text and offset must agree.
    EXPECT_EQ(comparable(got.up), comparable(want.up)) << how;
    EXPECT_EQ(comparable(got.down), comparable(want.down)) << how;
    if (!got.faults.empty()) ADD_FAILURE() << how << ": " << got.faults.front();
  };
  // One side is cut while the other stays whole, so the number of runs is the sum of both sides'
  // cuts and not their product.
  for (const auto& up : cuts(c.up)) check(up, {c.down}, "client bytes in " + describe(up));
  for (const auto& down : cuts(c.down)) check({c.up}, down, "server bytes in " + describe(down));
  // The last entry of cuts() is the byte by byte one.
  check(cuts(c.up).back(), cuts(c.down).back(), "both byte by byte");
  return want;
}

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Trace t = grind(c);
    // The uncut trace is compared as text, which shows the byte counts of merged body and raw
    // events but not the offsets.
    EXPECT_EQ(whats(t.up), c.wantUp);
    EXPECT_EQ(whats(t.down), c.wantDown);
  }
}

// The shortest final answer used here, 38 bytes long. KeepsItsLimits takes its size as a limit.
const std::string ok0 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// The client's side is read as far as possible before the first response, so with no upgrade in
// the way all the requests of a case are pipelined. In the absolute form the target's host wins
// over the Host field; port, trailing dot and upper case go away. An HTTP/1.0 request without a
// Host field has an empty routing host, hence the trailing blank in "GET / ".
TEST(ExchangeTracker, PipelinedRequestsOfEveryFraming) {
  // The body count covers the raw bytes, framing included: 16 for the first chunk with its
  // extension, 15 for the second, 15 for the last chunk and the trailer, 46 in all for 13 bytes of
  // data.
  const std::string chunked = "3;ext=\"v\"\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n";
  // A body of length 0 gives no body event, while an empty chunked one gives 5, the bytes of
  // "0\r\n\r\n". The early answer ends its request although two body bytes are still due; the
  // client's end is then reported as a cut body. A lone line end after a body is taken without an
  // event and is not a cut head.
  runCases({
      {"no body, Content-Length, chunked, then none again",
       "GET /a HTTP/1.1\r\nHost: demo.localhost\r\n\r\n"
       "POST /b HTTP/1.1\r\nHost: demo.localhost\r\nContent-Length: 5\r\n\r\nhello"
       "POST /c HTTP/1.1\r\nHost: demo.localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked + "GET /d HTTP/1.1\r\nHost: demo.localhost\r\n\r\n",
       ok0 + ok0 + ok0 + ok0,
       "GET /a demo.localhost | POST /b demo.localhost | body 5 | POST /c demo.localhost | body " +
           std::to_string(chunked.size()) + " | GET /d demo.localhost",
       "200 | end | 200 | end | 200 | end | 200 | end"},
      {"routing host: absolute form, port, case, trailing dot; empty lines before a request line",
       "GET http://Other.Example.:8080/x HTTP/1.1\r\nHost: demo.localhost\r\n\r\n"
       "\r\nGET / HTTP/1.0\r\nHost: [::1]:8080\r\n\r\nGET / HTTP/1.0\r\n\r\n",
       ok0 + ok0 + ok0, "GET http://Other.Example.:8080/x other.example | GET / ::1 | GET / ",
       "200 | end | 200 | end | 200 | end"},
      {"a Content-Length body beyond the first piece, with the next head behind it",
       "PUT /big HTTP/1.1\r\nHost: h\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'x') +
           "GET /next HTTP/1.1\r\nHost: h\r\n\r\n",
       ok0 + ok0, "PUT /big h | body 300 | GET /next h", "200 | end | 200 | end"},
      {"Content-Length: 0 and an empty chunked body",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       ok0 + ok0, "POST / h | POST / h | body 5", "200 | end | 200 | end"},
      {"a response may come before its request's body has ended",
       "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab", ok0,
       "POST /up h | body 2 | end: request body cut short", "200 | end"},
      {"a line end after the last body starts no request",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab\r\n", ok0, "POST / h | body 2",
       "200 | end"},
      {"the client ends inside a head", "GET / HTTP/1.1\r\nHost: h\r\n", "",
       "end: request head cut short", ""},
  });
}

// A response can be framed only with its request in mind: the same Content-Length: 100 means no
// body at all after HEAD. Interim answers give a status but no end, so the request goes on waiting
// for its final one.
TEST(ExchangeTracker, ResponsesOfEveryFraming) {
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string head = "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n";
  // In a body that runs to the close, text that looks like another response is still body, and the
  // second request gets no answer. Transfer-Encoding: gzip is framed the same way here, although a
  // request whose coding does not end in chunked is refused. The 5000-byte cookie passes because
  // the tracker needs only the framing fields' values.
  runCases({
      {"no body after HEAD, 204 and 304, whatever the fields say", head + get + get + get,
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"
       "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"
       "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n" +
           ok0,
       "HEAD / h | GET / h | GET / h | GET / h", "200 | end | 204 | end | 304 | end | 200 | end"},
      {"interim responses before the final one", get + get,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>; "
       "rel=preload\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiHTTP/1.1 102\r\n\r\n" +
           ok0,
       "GET / h | GET / h", "100 | 103 | 200 | end | 102 | 200 | end"},
      {"a chunked response with extensions and a trailer; bare LF line ends", get + get,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;a=b\r\nwiki\r\n0\r\nX-T: 1\r\n\r\n"
       "HTTP/1.0 200 OK\nContent-Length: 1\n\nx",
       "GET / h | GET / h", "200 | end | 200 | end"},
      {"a body to the end of the connection", get + get,
       "HTTP/1.0 200 OK\r\nServer: old\r\n\r\nall of this until the close HTTP/1.1 200 OK\r\n\r\n",
       "GET / h | GET / h", "200 | eof | end", true},
      {"a Transfer-Encoding that does not end in chunked runs to the close", get,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b...", "GET / h",
       "200 | eof | end", true},
      {"the server ends between responses", get, ok0, "GET / h", "200 | end | eof", true},
      {"long lines that are not framing cost no memory", get,
       "HTTP/1.1 200 " + std::string(300, 'r') + "\r\nSet-Cookie: " + std::string(5000, 'c') +
           "\r\nContent-Length: 1\r\n\r\nx",
       "GET / h", "200 | end"},
  });
}

// After a request that asks to leave HTTP, the bytes behind it cannot be classed until the answer
// is known: raw data if the server agrees, the next request if it refuses. The tracker therefore
// answers wait, and the driver offers the same bytes again after the response.
TEST(ExchangeTracker, UpgradesAndConnectTurnBothSidesRaw) {
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string connect = "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n";
  // The length is given because the last byte is zero, which would end a C string early.
  const std::string frames("\x81\x05hello\x88\x00", 9);
  // Once raw, the server's bytes give no more events, not even those that read like a status line.
  // A body of the upgrade request passes before the wait. A request asks for an upgrade only in
  // HTTP/1.1 and with Connection: upgrade beside the Upgrade field; without that there is no wait,
  // and a 101 is a fault.
  runCases({
      {"101 after an upgrade request; the client's bytes behind it wait for the answer",
       upgrade + frames,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
           frames + "HTTP/1.1 200 not a response",
       "GET /ws h | wait | raw 9", "101 | end"},
      {"101 after interim responses and a body of the upgrade request",
       "POST /h2c HTTP/1.1\r\nHost: h\r\nUpgrade: h2c\r\nConnection: upgrade\r\nContent-Length: "
       "3\r\n\r\nabcPRI *",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n" +
           std::string(9, '\0'),
       "POST /h2c h | body 3 | wait | raw 5", "100 | 101 | end"},
      {"an upgrade refused: HTTP goes on", upgrade + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required\r\nContent-Length: 3\r\n\r\nno!" + ok0,
       "GET /ws h | wait | GET /next h", "426 | end | 200 | end"},
      {"2xx to CONNECT", connect + "\x16\x03\x01",
       "HTTP/1.1 200 Connection Established\r\n\r\n\x16\x03\x03", "CONNECT h:443 h | wait | raw 3",
       "200 | end"},
      {"CONNECT refused with a body, then a request", connect + "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 2\r\n\r\nno" + ok0,
       "CONNECT h:443 h | wait | GET / h", "407 | end | 200 | end"},
      {"Upgrade without Connection: upgrade asks for nothing",
       "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\n\r\n", "GET / h",
       "invalid: 101 response to a request that asked for no upgrade"},
      {"an HTTP/1.0 upgrade request asks for nothing",
       "GET / HTTP/1.0\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\nGET /x HTTP/1.0\r\n\r\n",
       ok0 + ok0, "GET /  | GET /x ", "200 | end | 200 | end"},
  });
}

// Where two readers could disagree on the end of a body, the head is refused instead of guessed
// at. With both Content-Length: 3 and chunked, "abc" could be the body or a malformed chunk.
TEST(ExchangeTracker, RefusesRequestsWhoseFramingIsInvalid) {
  // After a good request, whose answer still comes and pairs.
  const std::string first = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Bad {
    std::string head;
    std::string why;
  };
  const Bad bad[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "Content-Length together with Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       "differing Content-Length values"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3 3\r\n\r\n", "invalid Content-Length"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
       "Transfer-Encoding does not end in chunked"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       "chunked applied more than once"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       "Transfer-Encoding in an HTTP/1.0 message"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For : 6.6.6.6\r\n\r\n",
       "whitespace before the colon of field \"X-Forwarded-For \""},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", R"(malformed MIME header line: "X: a\rb")"},
  };
  std::vector<Case> cases;
  for (const Bad& b : bad) {
    // The "abc" behind the bad head gives no event, since the client's side has stopped there. The
    // server's side goes on, so the first request still gets its 200.
    cases.push_back(
        {b.head, first + b.head + "abc", ok0, "GET /a h | invalidHead: " + b.why, "200 | end"});
  }
  // The chunk says 3 bytes, so a line end is due where the "d" stands. The head was already passed
  // on by then, which makes this a fault of the body.
  cases.push_back({"a malformed chunked body",
                   "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n",
                   "", "POST / h | invalidBody: malformed chunked encoding", ""});
  runCases(cases);
}

TEST(ExchangeTracker, RefusesResponsesItCannotFrame) {
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Bad {
    std::string response;
    std::string why;
  };
  // A status line is judged once its first 13 bytes are in: nine for "HTTP/1.1 ", three digits and
  // the byte behind them. That is why the quoted text stops at "20 O" or "200O". The 4097 zeros
  // would make a valid length of 0, but the value is longer than the tracker takes.
  const Bad bad[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "Content-Length together with Transfer-Encoding"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       "differing Content-Length values"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n", "invalid Content-Length"},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "Transfer-Encoding in an HTTP/1.0 message"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       "chunked applied more than once"},
      {"HTTP/2 200\r\n\r\n", "malformed status line \"HTTP/2 200\""},
      {"HTTP/1.1 20 OK\r\n\r\n", "malformed status line \"HTTP/1.1 20 O\""},
      {"HTTP/1.1 600 Nope\r\n\r\n", "malformed status line \"HTTP/1.1 600 \""},
      {"HTTP/1.1 200OK\r\n\r\n", "malformed status line \"HTTP/1.1 200O\""},
      {"HTTP/1.1 200 O\x01K\r\n\r\n", "invalid byte in a response status line"},
      {"HTTP/1.1 200 OK\r\nX: a\r\n folded\r\n\r\n", "folded field line in a response head"},
      {"HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n", "invalid byte in a response field name"},
      {"HTTP/1.1 200 OK\r\n: 5\r\n\r\n", "empty field name in a response head"},
      {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", "field line without a colon in a response head"},
      {"HTTP/1.1 200 OK\r\nX: a\x7f\r\n\r\n", "invalid byte in a response field value"},
      {"HTTP/1.1 200 OK\r\nX: a\rContent-Length: 5\r\n\r\n", "bare CR in a response head"},
      {"HTTP/1.1 200 OK\r\nX: a\r", "bare CR in a response head"},
      {"HTTP/1.1 200\rOK\r\n\r\n", "bare CR in a response head"},
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::string(4097, '0') + "\r\n\r\n",
       "Content-Length or Transfer-Encoding value longer than 4096 bytes"},
      // Of two faults the first in the bytes is reported, however they are cut.
      {"HTTP/1.1 200 OK\r\nX: a\x01\rb\r\n\r\n", "invalid byte in a response field value"},
      {"HTTP/1.1 200 OK\r\nContent-Length: \x01" + std::string(4097, '0') + "\r\n\r\n",
       "invalid byte in a response field value"},
  };
  std::vector<Case> cases;
  for (const Bad& b : bad) {
    // (A bare CR needs a byte after it to be known as one.)
    const std::string after = b.response.ends_with('\r') ? "x" : "";
    // The response text serves as the case's name too, so a failure shows which bytes caused it.
    cases.push_back({b.response, get, b.response + after, "GET / h", "invalid: " + b.why});
  }
  // The status was already given when the chunk turns out wrong, so the caller sees the 200 and
  // then the fault.
  cases.push_back({"a malformed chunked response", get,
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcz\r\n", "GET / h",
                   "200 | invalid: malformed chunked encoding"});
  // The first answer used up the single request, so the second has nothing to pair with.
  cases.push_back({"a response with no request waiting", get, ok0 + ok0, "GET / h",
                   "200 | end | invalid: response without a request"});
  // Six of nine bytes are missing at the close. The same close completes a body without a stated
  // length.
  cases.push_back({"the server ends inside a body", get,
                   "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", "GET / h",
                   "200 | eof | invalid: response cut short", true});
  // No status event comes before the fault, because a status is given once the whole head has been
  // read.
  cases.push_back({"the server ends inside a head", get, "HTTP/1.1 200 OK\r\n", "GET / h",
                   "eof | invalid: response cut short", true});
  runCases(cases);
}

TEST(ExchangeTracker, KeepsItsLimits) {
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";  // 27 bytes
  ExchangeLimits heads;
  // Limits are inclusive: a head of exactly 27 bytes passes, and "/x" in place of "/" makes it 28
  // and is refused. On the response side the second blank before the 0 makes 39 bytes against 38.
  heads.requestHead = get.size();
  heads.responseHead = ok0.size();
  ExchangeLimits two;
  two.waiting = 2;
  // In the case of two faults the bare CR is known at byte 23, within the 38 allowed, so it is
  // reported although the head is 51 bytes long. With two requests allowed to wait, the third is
  // held until the first answer ends and the fourth until the second, which gives the two wait
  // events.
  runCases({
      {"heads of exactly the limits", get + get, ok0 + ok0, "GET / h | GET / h",
       "200 | end | 200 | end", false, heads},
      {"a request head one byte over", get + "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", ok0,
       "GET / h | tooLarge: request head larger than 27 bytes", "200 | end", false, heads},
      {"a response head one byte over", get, "HTTP/1.1 200 OK\r\nContent-Length:  0\r\n\r\n",
       "GET / h", "invalid: response head larger than 38 bytes", false, heads},
      {"a fault within the limit comes before the limit's", get,
       "HTTP/1.1 200 OK\r\nX: a\rbcdefghijklmnopqrstuvwxyz\r\n\r\n", "GET / h",
       "invalid: bare CR in a response head", false, heads},
      {"at most two requests wait for their answers", get + get + get + get, ok0 + ok0 + ok0 + ok0,
       "GET / h | GET / h | wait | GET / h | wait | GET / h",
       "200 | end | 200 | end | 200 | end | 200 | end", false, two},
  });
}

// A body's length is counted in 64 bits, and each piece of it is one step
// however large (a 5 GiB download in 64 KiB pieces).
TEST(ExchangeTracker, CountsBodiesBeyond4GiB) {
  // 5368709123 bytes. A 32-bit count would wrap to 1073741827 and end the body about 4 GiB early.
  constexpr std::uint64_t size = (std::uint64_t{5} << 30) + 3;
  ExchangeTracker t;
  std::string_view get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  // A request has to be waiting first, or the response would be refused for having none.
  ASSERT_EQ(t.request(get).kind, ExchangeTracker::RequestStep::Kind::head);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  const std::string piece(64 * 1024, 'x');
  // The head is a step of its own: body bytes behind it in the same input are not covered and must
  // be given again.
  auto first = t.response(head + piece);
  ASSERT_EQ(first.size, head.size());
  EXPECT_EQ(first.status, 200);
  std::uint64_t passed = 0;
  std::size_t steps = 0;
  // The body takes 81921 steps, 81920 full pieces and one of 3 bytes. The bound ends the loop if
  // the steps stop making progress.
  for (; passed < size && steps < 200000; ++steps) {
    auto s = t.response(piece);
    ASSERT_FALSE(s.invalid);
    // The answer must be reported on the very step that covers the last byte. passed is raised
    // further down, so it still lacks this step's size here.
    ASSERT_EQ(s.answered, passed + s.size == size);
    // The last step takes 3 bytes of a full piece; what lies beyond them would belong to the next
    // response.
    ASSERT_EQ(s.size, std::min<std::uint64_t>(piece.size(), size - passed));
    passed += s.size;
  }
  EXPECT_EQ(passed, size);
  EXPECT_EQ(t.waiting(), 0u);
}

// A request waits until the end of its final answer (so that the caller
// can write its own reply after the ones in flight); a refused head does
// not wait at all.
TEST(ExchangeTracker, WaitingCountsRequestsUntilTheirAnswerEnds) {
  ExchangeTracker t;
  using K = ExchangeTracker::RequestStep::Kind;
  ASSERT_EQ(t.request("GET /a HTTP/1.1\r\nHost: h\r\n\r\n").kind, K::head);
  ASSERT_EQ(t.request("GET /b HTTP/1.1\r\nHost: other\r\n\r\n").kind, K::head);
  // host() speaks of the head read last, so a caller that routes by it must look before giving
  // more bytes.
  EXPECT_EQ(t.host(), "other");
  EXPECT_EQ(t.waiting(), 2u);
  // Takes back the head just read, /b: the count falls from 2 to 1, and the response that follows
  // pairs with /a.
  t.refuseHead("misdirected");
  EXPECT_EQ(t.waiting(), 1u);
  // The refusal lasts: this request is well formed, yet it is refused too, with the reason given
  // for /b.
  EXPECT_EQ(t.request("GET /c HTTP/1.1\r\nHost: h\r\n\r\n").kind, K::invalidHead);
  EXPECT_EQ(t.requestError(), "misdirected");

  auto s = t.response("HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(s.status, 100);
  EXPECT_FALSE(s.answered);
  s = t.response("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(s.status, 200);
  EXPECT_FALSE(s.answered);
  // Two body bytes are still due, so /a goes on counting although its final status is known.
  EXPECT_EQ(t.waiting(), 1u);
  s = t.response("hi");
  EXPECT_TRUE(s.answered);
  EXPECT_EQ(t.waiting(), 0u);
}

}  // namespace
}  // namespace quorvane::httpwire::test
