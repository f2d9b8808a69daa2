/*
 * Drives client WebSocket connections against a raw loopback server and checks both the bytes that
 * reach the wire and what the reading side reports. The tests get a connection and the server's
 * bare socket from open(), then play the server by hand: they read the client's frames or send
 * frames built byte by byte. Both sides are coroutines on one event loop, so whatever may block on
 * the other side is awaited together with it through the && operator. The random source is a
 * counter that starts afresh for each dial, which makes handshake and masking keys repeatable. A
 * table of byte sequences covers messages, control frames and protocol faults.
 */
#include "ws/connection.hpp"

#include <set>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "base/http_syntax.hpp"
#include "loopback.hpp"
#include "ws/dial.hpp"
#include "ws/ws_conn_wrapper.hpp"

namespace quorvane::ws {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::asTuple;
using test::bytesOf;
using test::serverFrame;
using test::tcp;

// Fills requests with 1, 2, 3 and so on, going on from one call to the next because the count
// lives in the lambda. The value wraps after 256 bytes, so four-byte keys cut from it start to
// repeat after 64. A test that demands unique keys must stay below that many frames.
RandomSource counting() {
  return [n = 0](std::span<std::uint8_t> out) mutable {
    for (auto& b : out) b = static_cast<std::uint8_t>(++n);
  };
}

// Builds a new counter per call. Two connections opened with these options therefore draw the same
// byte sequence, which the comparison of single and batched writes depends on.
DialOptions testOptions() {
  DialOptions o;
  o.timeout = std::chrono::seconds(10);
  o.random = counting();
  return o;
}

// Dials the raw server, which answers with `extra` headers and `tail` bytes.
// (Arguments by reference to named objects: GCC 12 mishandles temporaries
// passed by value into coroutines.)
asio::awaitable<std::pair<std::shared_ptr<Connection>, tcp::socket>> open(test::RawServer& server,
                                                                          const std::string& path,
                                                                          const std::string& tail) {
  // Must be set before acceptUpgrade() runs, since the tail goes out with the server's answer.
  server.tail = tail;
  std::string url = server.url(path);
  // Both halves have to run at once: dial() waits for the answer that acceptUpgrade() sends. A
  // failed dial comes back as a value and not as an exception, so it does not cancel the accepting
  // side.
  auto [conn, sock] = co_await (dial(url, testOptions()) && server.acceptUpgrade());
  EXPECT_TRUE(conn) << conn.error().text();
  // On a failed dial the pointer is null and the expectation above has already recorded why;
  // callers test it and leave early.
  co_return std::make_pair(conn ? *conn : nullptr, std::move(sock));
}

TEST(ConnectionWrite, FramesOfEachMessageSize) {
  asio::io_context io;
  test::RawServer server(io);
  test::runLoop(io, [&]() -> asio::awaitable<void> {
    const std::string path = "/connect?subdomain=abc";
    auto [conn, sock] = co_await open(server, path, "");
    if (!conn) co_return;
    // The expected key is the base64 form of the bytes 1 to 16, the first sixteen that counting()
    // hands out. If the client drew anything from the source before the handshake key, this text
    // would change.
    EXPECT_EQ(server.request,
              "GET /connect?subdomain=abc HTTP/1.1\r\n"
              "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
              "User-Agent: " + std::string(base::userAgent) + "\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Key: AQIDBAUGBwgJCgsMDQ4PEA==\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Upgrade: websocket\r\n\r\n");

    // Shared by all sizes, so a key may not come back in a later message either. The nine sizes
    // make 13 frames: one each up to 4096, two for 4097, two for 8192 and three for 10000.
    std::set<std::uint32_t> keys;
    for (std::size_t size : {0, 1, 125, 126, 4095, 4096, 4097, 8192, 10000}) {
      SCOPED_TRACE(size);
      std::string data(size, '\0');
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + size);
      // The write is awaited before the server reads anything. That works only while a message
      // fits in the socket buffers; a much larger size would need a reader running beside it, as
      // in the batch test.
      EXPECT_TRUE(co_await conn->writeMessage(MessageType::binary, data));
      std::string got;
      std::vector<std::size_t> sizes;
      // The bound ends the loop if no frame ever carries FIN; the largest message here needs three
      // frames.
      for (int i = 0; i < 10; ++i) {
        auto f = co_await test::readClientFrame(sock);
        if (!f) break;
        EXPECT_EQ(f->opcode, i == 0 ? 2 : 0);
        EXPECT_TRUE(f->masked);
        EXPECT_FALSE(f->rsv1);
        EXPECT_TRUE(keys.insert(f->key).second) << "masking key reused";
        got += f->payload;
        sizes.push_back(f->payload.size());
        if (f->fin) break;
      }
      EXPECT_EQ(got, data);
      std::vector<std::size_t> want;
      // Full frames of 4096 come first and the last one takes the rest. For 10000 that is 4096,
      // 4096 and 9999 % 4096 + 1 = 1808. For 8192 the loop stops with 4096 left, so the message
      // ends in a full frame and not in an extra empty one. Zero is handled apart because size - 1
      // would wrap around.
      for (std::size_t left = size; left > 4096; left -= 4096) want.push_back(4096);
      want.push_back(size == 0 ? 0 : (size - 1) % 4096 + 1);
      EXPECT_EQ(sizes, want);
    }
    conn->close();
  });
}

// Reads exactly n raw bytes from the client.
asio::awaitable<std::string> readRaw(tcp::socket& sock, std::size_t n) {
  // Sized up front because async_read fills the whole buffer before it completes. If the stream
  // ends early, the expectation fails and the string is cut to the k bytes that did arrive.
  std::string got(n, '\0');
  auto [ec, k] = co_await asio::async_read(sock, asio::buffer(got), asTuple);
  EXPECT_FALSE(ec) << ec.message();
  got.resize(k);
  co_return got;
}

// A batch puts on the wire exactly the bytes of the same messages written one
// by one (same frames, same keys from the same source), across the batch
// bound, and the connection stays usable for single writes after it.
TEST(ConnectionWrite, BatchSendsTheSameBytesAsSingleMessages) {
  std::vector<std::string> msgs;
  // The sizes straddle the limits of the framing: an empty message, 125 and 126 around the short
  // length form, exactly one full frame, and 300 KiB, which alone makes 75 frames.
  for (std::size_t size : {12, 0, 4096, 125, 126, 10000, 12, 300 * 1024, 1}) {
    std::string m(size, '\0');
    for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<char>(i * 7 + size);
    msgs.push_back(std::move(m));
  }
  std::size_t wire = 0;
  for (const auto& m : msgs) {
    std::size_t left = m.size();
    // A do-while, because an empty message still costs one frame. Two header bytes and four key
    // bytes make 6; from 126 payload bytes on, two more hold the length. So 10000 bytes take 10024
    // on the wire, and the whole list adds up to 322242.
    do {
      std::size_t n = std::min<std::size_t>(left, 4096);
      wire += (n < 126 ? 6 : 8) + n;
      left -= n;
    } while (left > 0);
  }
  // These are views into msgs, which must stay alive and unchanged until both rounds are over.
  std::vector<std::span<const char>> pieces(msgs.begin(), msgs.end());
  std::string single, batched;
  for (bool batch : {false, true}) {
    asio::io_context io;
    test::RawServer server(io);
    test::runLoop(io, [&]() -> asio::awaitable<void> {
      auto [conn, sock] = co_await open(server, "/", "");
      if (!conn) co_return;
      // The extra 7 bytes are the closing single write of "x": a 6-byte header and one byte of
      // payload. The coroutine does not start here; it runs once it is awaited beside the writer,
      // which could otherwise block with no one emptying the socket.
      auto reader = readRaw(sock, wire + 7);
      if (batch) {
        std::size_t failedAt = 99;
        auto writer = [&]() -> asio::awaitable<base::Status> {
          auto st = co_await conn->writeMessages(MessageType::binary, pieces, failedAt);
          if (!st) co_return st;
          co_return co_await conn->writeMessage(MessageType::binary, std::string("x"));
        };
        auto [st, got] = co_await (writer() && std::move(reader));
        EXPECT_TRUE(st) << st.error().text();
        batched = std::move(got);
      } else {
        auto writer = [&]() -> asio::awaitable<base::Status> {
          for (const auto& m : msgs) {
            auto st = co_await conn->writeMessage(MessageType::binary, m);
            if (!st) co_return st;
          }
          co_return co_await conn->writeMessage(MessageType::binary, std::string("x"));
        };
        auto [st, got] = co_await (writer() && std::move(reader));
        EXPECT_TRUE(st) << st.error().text();
        single = std::move(got);
      }
      conn->close();
    });
  }
  EXPECT_EQ(single.size(), wire + 7);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of more than 300 KB.
  EXPECT_TRUE(single == batched) << "batched bytes differ";
}

// One frame expected from the client. The test reads them in list order and also wants FIN and the
// mask bit on each. Opcode 8 is a close and 10 a pong.
struct Reply {
  int opcode;
  std::string payload;
};

struct ReadCase {
  std::string name;
  std::string bytes;                  // sent after the 101
  bool eof;                           // the server closes after them
  std::vector<std::string> messages;  // read before the error
  // The text of the error that ends readAll(); a later nextReader() has to report the same text.
  std::string error;
  std::vector<Reply> replies;         // frames the client sends back
};

// Puts the code first in network byte order, then the reason: 1000 is 0x03e8, so the payload
// starts with 0x03 0xe8.
std::string closePayload(int code, std::string_view reason = "") {
  return bytesOf({code >> 8, code & 0xff}) + std::string(reason);
}

std::vector<ReadCase> readCases() {
  // More than 65535 bytes, so its length does not fit the 16-bit form, while the 300-byte piece
  // used beside it does.
  std::string big(70000, 'z');
  // The first frame byte holds FIN (0x80), the three RSV bits and the opcode: 0x01 opens a text
  // message that goes on, 0x80 is the final continuation, 0x89 a ping. A valid close is answered
  // with its code but without its reason, and one with no usable code with an empty payload.
  // Protocol faults are answered with 1002 and the fault text, whereas an oversized length or a
  // cut stream gets no reply.
  std::vector<ReadCase> cases = {
      {"invalid utf8 text delivered unchanged",
       serverFrame(0x81, "\xff\xfe") + serverFrame(0x88, closePayload(1000)), false,
       {"\xff\xfe"}, "websocket: close 1000 (normal)", {{8, closePayload(1000)}}},
      {"ping between fragments answered at once",
       serverFrame(0x02, "abc") + serverFrame(0x89, "p1") + serverFrame(0x80, "def") +
           serverFrame(0x88, closePayload(1000, "bye")), false,
       {"abcdef"}, "websocket: close 1000 (normal): bye", {{10, "p1"}, {8, closePayload(1000)}}},
      {"pong ignored, long length forms",
       serverFrame(0x8a, "x") + serverFrame(0x82, big.substr(0, 300)) + serverFrame(0x82, big) +
           serverFrame(0x82, "") + serverFrame(0x88, closePayload(4000, "r")), false,
       {big.substr(0, 300), big, ""}, "websocket: close 4000: r", {{8, closePayload(4000)}}},
      {"close without payload", serverFrame(0x88, ""), false, {}, "websocket: close 1005 (no status)",
       {{8, ""}}},
      {"close with one byte", serverFrame(0x88, "\x03"), false, {}, "websocket: close 1005 (no status)",
       {{8, ""}}},
      {"close going away", serverFrame(0x88, closePayload(1001)), false, {},
       "websocket: close 1001 (going away)", {{8, closePayload(1001)}}},
      {"close reason not utf8", serverFrame(0x88, closePayload(1000, "\xc3\x28")), false, {},
       "websocket: invalid utf8 payload in close frame",
       {{8, closePayload(1002, "invalid utf8 payload in close frame")}}},
      {"masked frame", serverFrame(0x82, "abc", 0x01020304u), false, {}, "websocket: bad MASK",
       {{8, closePayload(1002, "bad MASK")}}},
      {"rsv2 and opcode 3", bytesOf({0xa3, 0x00}), false, {}, "websocket: RSV2 set, bad opcode 3",
       {{8, closePayload(1002, "RSV2 set, bad opcode 3")}}},
      {"rsv1 without compression", serverFrame(0xc2, "a"), false, {}, "websocket: RSV1 set",
       {{8, closePayload(1002, "RSV1 set")}}},
      {"continuation after FIN", serverFrame(0x80, "a"), false, {}, "websocket: continuation after FIN",
       {{8, closePayload(1002, "continuation after FIN")}}},
      {"data before FIN", serverFrame(0x01, "a") + serverFrame(0x82, "b"), false, {},
       "websocket: data before FIN", {{8, closePayload(1002, "data before FIN")}}},
      {"control too long", bytesOf({0x89, 0x7e, 0x00, 0x7e}) + std::string(126, 'p'), false, {},
       "websocket: len > 125 for control", {{8, closePayload(1002, "len > 125 for control")}}},
      {"length with top bit", bytesOf({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 1}), false, {},
       "websocket: read limit exceeded", {}},
      {"cut in the middle of a frame", serverFrame(0x82, "hi") + bytesOf({0x82, 0x05, 'a', 'b'}), true,
       {"hi"}, "websocket: close 1006 (abnormal closure): unexpected EOF", {}},
      {"cut in the middle of a header", bytesOf({0x82, 0x7e, 0x01}), true, {},
       "websocket: close 1006 (abnormal closure): unexpected EOF", {}},
      {"end at a frame boundary", serverFrame(0x82, "hi"), true, {"hi"},
       "websocket: close 1006 (abnormal closure): unexpected EOF", {}},
  };
  // Codes that may not appear in a close frame. The same fault text is expected twice: in the
  // reader's error and, behind 1002, in the frame sent back.
  for (int code : {1004, 1005, 1006, 1014, 1015, 999, 5000}) {
    std::string fault = "bad close code " + std::to_string(code);
    cases.push_back({fault, serverFrame(0x88, closePayload(code)), false, {}, "websocket: " + fault,
                     {{8, closePayload(1002, fault)}}});
  }
  // Valid codes whose error text carries just the number, without a name in parentheses as 1000
  // and 1001 have.
  for (int code : {1012, 1013, 3000, 4999}) {
    cases.push_back({"accepted code " + std::to_string(code), serverFrame(0x88, closePayload(code)), false,
                     {}, "websocket: close " + std::to_string(code), {{8, closePayload(code)}}});
  }
  return cases;
}

// Sends bytes in pieces of one byte (seven for long inputs) so that the
// client meets every header and payload split.
asio::awaitable<void> sendBytewise(tcp::socket& sock, const std::string& bytes) {
  // Only the case with the 70000-byte message is longer than 4096; seven bytes at a time keep it
  // to roughly ten thousand writes.
  std::size_t step = bytes.size() > 4096 ? 7 : 1;
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    auto [ec, n] = co_await asio::async_write(
        sock, asio::buffer(bytes.data() + i, std::min(step, bytes.size() - i)), asTuple);
    // A failed write just ends the sending. What the case amounts to is judged by what the client
    // reports.
    if (ec) co_return;
  }
}

// Reads messages until the first error.
asio::awaitable<std::pair<std::vector<std::string>, base::Error>> readAll(Connection& conn) {
  std::vector<std::string> got;
  // The bound turns a connection that never fails into a recognisable error text instead of an
  // endless loop. Pings and pongs do not count, because readMessage() deals with them on the way
  // to a message.
  for (int i = 0; i < 100; ++i) {
    auto m = co_await conn.readMessage();
    if (!m) co_return std::make_pair(got, m.error());
    got.push_back(m->data);
  }
  co_return std::make_pair(got, base::Error("too many messages"));
}

TEST(ConnectionRead, OutcomesWholeAndBytewise) {
  for (const ReadCase& c : readCases()) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(c.name + (bytewise ? " (byte by byte)" : " (behind the 101)"));
      asio::io_context io;
      test::RawServer server(io);
      test::runLoop(io, [&]() -> asio::awaitable<void> {
        // In the first round the frames travel right behind the handshake answer, so the client
        // may receive them in the same read and must not lose what follows the headers.
        const std::string tail = bytewise ? "" : c.bytes;
        auto [conn, sock] = co_await open(server, "/", tail);
        if (!conn) co_return;
        auto send = [&]() -> asio::awaitable<void> {
          if (bytewise) co_await sendBytewise(sock, c.bytes);
          // Shuts down the sending half alone: the client sees the end of the stream, yet its
          // frames can still be read from this socket afterwards.
          if (c.eof) sock.shutdown(tcp::socket::shutdown_send);
        };
        auto [messages, error] = co_await (send() && readAll(*conn));
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(error.text(), c.error);
        // The error is sticky.
        auto again = co_await conn->nextReader();
        EXPECT_FALSE(again);
        if (!again) {
          EXPECT_EQ(again.error().text(), c.error);
        }
        for (const Reply& want : c.replies) {
          auto f = co_await test::readClientFrame(sock);
          EXPECT_TRUE(f);
          if (!f) break;
          EXPECT_EQ(f->opcode, want.opcode);
          EXPECT_EQ(f->payload, want.payload);
          EXPECT_TRUE(f->fin && f->masked);
        }
        // Once the client has sent a close frame, data may no longer follow it. Cases without a
        // reply skip this check, since no close frame went out.
        if (!c.replies.empty() && c.replies.back().opcode == 8) {
          auto w = co_await conn->writeMessage(MessageType::binary, std::string("x"));
          EXPECT_FALSE(w);
          if (!w) {
            EXPECT_EQ(w.error().text(), "websocket: close sent");
          }
        }
        conn->close();
        // close() ends the stream, so this read finishes, and it must find no frame: neither a
        // second close nor the refused "x". The opcode in the message is evaluated only if the
        // expectation fails, that is, when a frame exists.
        auto extra = co_await test::readClientFrame(sock);
        EXPECT_FALSE(extra) << "unexpected frame, opcode " << extra->opcode;
      });
    }
  }
}

TEST(ConnectionRead, NextReaderSkipsUnreadRest) {
  asio::io_context io;
  test::RawServer server(io);
  test::runLoop(io, [&]() -> asio::awaitable<void> {
    std::string bytes = serverFrame(0x01, "hello ") + serverFrame(0x80, "world") + serverFrame(0x82, "next");
    auto [conn, sock] = co_await open(server, "/", bytes);
    if (!conn) co_return;
    auto t = co_await conn->nextReader();
    EXPECT_TRUE(t && *t == MessageType::text);
    char buf[3];
    auto n = co_await conn->readSome(buf);
    EXPECT_TRUE(n && *n == 3 && std::string(buf, 3) == "hel");
    // Three of the eleven bytes have been taken. The rest of the first frame, "lo ", and the whole
    // continuation "world" are dropped before the next message is returned.
    auto m = co_await conn->readMessage();
    EXPECT_TRUE(m);
    if (m) {
      EXPECT_EQ(m->type, MessageType::binary);
      EXPECT_EQ(m->data, "next");
    }
    // The message is over: its reader reports the end.
    auto end = co_await conn->readSome(buf);
    EXPECT_TRUE(!end && end.error().isEof());
    conn->close();
  });
}

// The byte-stream adapter over a real connection takes buffered bytes without
// waiting (readNow) up to what needs the waiting read: a continuation frame's
// header (the client role reads within a frame), a control frame, the end.
// Empty messages are skipped; no read mixes two messages.
TEST(ConnectionRead, AdapterTakesBufferedBytesWithoutWaiting) {
  asio::io_context io;
  test::RawServer server(io);
  test::runLoop(io, [&]() -> asio::awaitable<void> {
    std::string bytes = serverFrame(0x02, "a") + serverFrame(0x80, "b") + serverFrame(0x82, "") +
                        serverFrame(0x82, "cde") + serverFrame(0x82, "fg") + serverFrame(0x89, "p") +
                        serverFrame(0x82, "h") + serverFrame(0x88, closePayload(1000));
    auto [conn, sock] = co_await open(server, "/", bytes);
    if (!conn) co_return;
    wsConnWrapper w(conn);
    char buf[16];
    // Separates the three outcomes of readNow(): no value means that only a waiting read can go
    // on, otherwise there are bytes or an error.
    auto now = [&]() -> std::string {
      auto n = w.readNow(buf);
      if (!n) return "(wait)";
      return *n ? std::string(buf, **n) : "error: " + n->error().text();
    };
    auto read = [&]() -> asio::awaitable<std::string> {
      auto n = co_await w.read(buf);
      co_return n ? std::string(buf, *n) : "error: " + n.error().text();
    };
    std::vector<std::string> got;
    // The first call takes "a", the second stops at the continuation header, and the waiting read
    // passes it to get "b". Then "cde" comes without a wait, past the empty message, and "fg"
    // apart from it. The ping stops readNow() again; the next read handles it and returns "h", and
    // the last one meets the close frame.
    got.push_back(now());
    got.push_back(now());
    got.push_back(co_await read());
    got.push_back(now());
    got.push_back(now());
    got.push_back(now());
    got.push_back(co_await read());
    got.push_back(co_await read());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "(wait)", "b", "cde", "fg", "(wait)", "h",
                                             "error: websocket: close 1000 (normal)"}));
    conn->close();
  });
}

TEST(ConnectionClose, UnblocksReaderAndWriter) {
  asio::io_context io;
  test::RawServer server(io);
  test::runLoop(io, [&]() -> asio::awaitable<void> {
    auto [conn, sock] = co_await open(server, "/", "");
    if (!conn) co_return;
    // The server reads nothing, so a large write blocks in the network.
    std::string big(64 << 20, 'b');
    asio::steady_timer t(io);
    // Gives the reader and the writer time to block before the connection is closed under them.
    t.expires_after(std::chrono::milliseconds(200));
    auto closer = [&]() -> asio::awaitable<void> {
      co_await t.async_wait(asTuple);
      conn->close();
    };
    // Both results start out as successes, so the expectations below also fail if a coroutine ends
    // without storing its outcome.
    base::Result<Message> r = Message{};
    base::Status w;
    auto reader = [&]() -> asio::awaitable<void> { r = co_await conn->readMessage(); };
    auto writer = [&]() -> asio::awaitable<void> { w = co_await conn->writeMessage(MessageType::binary, big); };
    co_await (reader() && writer() && closer());
    EXPECT_FALSE(r);
    EXPECT_FALSE(w);
    if (!r) {
      EXPECT_TRUE(r.error().isClosed()) << r.error().text();
    }
    if (!w) {
      EXPECT_TRUE(w.error().isClosed()) << w.error().text();
    }
    auto later = co_await conn->writeMessage(MessageType::binary, std::string("x"));
    EXPECT_TRUE(!later && later.error().isClosed());
    conn->close();  // a second close does nothing
  });
}

TEST(ConnectionControl, PingWhileWriteBlockedGetsNoPong) {
  asio::io_context io;
  test::RawServer server(io);
  // Set on the listening socket before the client connects, so that the accepted socket starts
  // with the small buffer. It helps the 12 MiB write to stall while the server is not reading.
  server.acceptor().set_option(asio::socket_base::receive_buffer_size(4096));
  test::runLoop(io, [&]() -> asio::awaitable<void> {
    auto [conn, sock] = co_await open(server, "/", "");
    if (!conn) co_return;
    std::string big(12 << 20, 'b');
    bool written = false, readerDone = false;
    auto writer = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await conn->writeMessage(MessageType::binary, big));
      written = true;
    };
    auto peer = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(io);
      t.expires_after(std::chrono::milliseconds(300));
      co_await t.async_wait(asTuple);
      EXPECT_FALSE(written) << "the write did not block; the test proves nothing";
      std::string ping = serverFrame(0x89, "are you there") + serverFrame(0x82, "after");
      co_await asio::async_write(sock, asio::buffer(ping), asTuple);
      // The reader handles the ping in turn: "after" reaches it only once
      // the pong has given up its wait for the write token, which the
      // blocked write holds. Drain only then; a pong that waited forever
      // shows as a reader that never gets "after".
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!readerDone && std::chrono::steady_clock::now() < deadline) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(asTuple);
      }
      EXPECT_TRUE(readerDone) << "the pong never gave up its wait";
      // Shows that the reader got past the ping while the write was still stuck, not because the
      // write had finished and released the token.
      EXPECT_FALSE(written);
      std::size_t data = 0;
      int pongs = 0;
      // The message makes 3072 frames of 4096 bytes, well inside the bound. Opcodes up to 2 are
      // data, continuations included; a pong among them would be counted.
      for (int i = 0; i < 20000 && data < big.size(); ++i) {
        auto f = co_await test::readClientFrame(sock);
        if (!f) break;
        if (f->opcode == 10) ++pongs;
        if (f->opcode <= 2) data += f->payload.size();
      }
      EXPECT_EQ(data, big.size());
      EXPECT_EQ(pongs, 0);
    };
    auto reader = [&]() -> asio::awaitable<void> {
      auto m = co_await conn->readMessage();
      EXPECT_TRUE(m);
      if (m) {
        EXPECT_EQ(m->data, "after");
      }
      readerDone = true;
    };
    co_await (writer() && peer() && reader());
    EXPECT_TRUE(written);
    conn->close();
  });
}

}  // namespace
}  // namespace quorvane::ws
