/*
 * Checks how dialing a WebSocket URL succeeds or fails, mostly against a raw loopback server that
 * answers with prepared text, stays silent or hangs up. In most tests the dial and the server's
 * part run together on one event loop, and the error text is compared with the expected one. The
 * cases go from URLs refused before any connection, through broken handshakes and extension
 * answers, to time limits and a closed port.
 */
#include "ws/dial.hpp"

#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "loopback.hpp"

namespace quorvane::ws {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::asTuple;
using test::tcp;

// Sets the limit alone; the other options, the random source among them, keep their defaults.
DialOptions shortLimit(std::chrono::milliseconds limit) {
  DialOptions o;
  o.timeout = limit;
  return o;
}

TEST(Dial, MalformedUrlsOpenNoConnection) {
  asio::io_context io;
  test::RawServer server(io);
  std::string port = std::to_string(server.port());
  test::runLoop(io, [&]() -> asio::awaitable<void> {
    // Wrong schemes and URLs with user information. They carry the server's real port, so a dial
    // that went ahead in spite of the URL would show up at the acceptor below.
    for (std::string url : {"http://127.0.0.1:" + port + "/", "ws://user@127.0.0.1:" + port + "/",
                            "wss://u:p@127.0.0.1:" + port + "/", "ftp://127.0.0.1:" + port}) {
      auto c = co_await dial(url);
      EXPECT_FALSE(c) << url;
      if (!c) {
        EXPECT_EQ(c.error().text(), "malformed ws or wss URL") << url;
      }
    }
    // The bracket of the IPv6 address is never closed, so this fails in URL parsing and gets a
    // different error from the four above.
    auto bad = co_await dial("ws://[::1");
    EXPECT_TRUE(!bad && bad.error().text().starts_with("parse ")) << (bad ? "" : bad.error().text());
  });
  // A connection made during the loop would still wait in the accept queue. Non-blocking mode
  // turns an empty queue into would_block; a blocking accept would hang here in the good case.
  server.acceptor().non_blocking(true);
  std::error_code ec;
  server.acceptor().accept(ec);
  EXPECT_EQ(ec, asio::error::would_block) << "a connection was opened";
}

// Answers the upgrade request with `answer`, then closes or keeps silent.
struct RefusalCase {
  std::string answer;
  // When false, the socket stays open after the answer, so the dial has to reach its verdict from
  // the bytes alone and cannot lean on an end of stream.
  bool closeAfter;
  std::string error;
};

TEST(Dial, RefusedAndBrokenUpgrades) {
  // Any status but 101 is a bad handshake, and the redirect is not followed. A 101 with the proper
  // upgrade headers is still refused over its Sec-WebSocket-Accept value. A response cut short, or
  // none at all, gives an unexpected EOF, and a first line that is not HTTP is quoted in the
  // error.
  const RefusalCase cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!", false, "websocket: bad handshake"},
      {"HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n", false,
       "websocket: bad handshake"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
       "websocket: bad handshake"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n", false, "websocket: bad handshake"},
      {"HTTP/1.1 101 Switching", true, "unexpected EOF"},
      {"", true, "unexpected EOF"},
      {"SSH-2.0-OpenSSH\r\n\r\n", false, "malformed HTTP response \"SSH-2.0-OpenSSH\""},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.answer);
    asio::io_context io;
    test::RawServer server(io);
    test::runLoop(io, [&]() -> asio::awaitable<void> {
      auto peer = [&]() -> asio::awaitable<tcp::socket> {
        tcp::socket s = co_await server.acceptRequest();
        co_await asio::async_write(s, asio::buffer(c.answer), asTuple);
        if (c.closeAfter) s.close();
        // Handing the socket back keeps it open until the dial has been judged. Destroyed here, it
        // would close the connection and blur the cases meant to stay open.
        co_return std::move(s);
      };
      std::string url = server.url();
      auto [conn, sock] = co_await (dial(url, shortLimit(std::chrono::seconds(10))) && peer());
      EXPECT_FALSE(conn);
      if (!conn) {
        EXPECT_EQ(conn.error().text(), c.error);
      }
    });
  }
}

TEST(Dial, CompressionNegotiation) {
  struct Case {
    std::string extensions;
    std::string error;
  };
  // An empty error means that the dial must succeed. Compression is accepted only with both
  // no_context_takeover parameters; an extension the client does not know does no harm.
  const Case cases[] = {
      {"Sec-WebSocket-Extensions: permessage-deflate\r\n", "websocket: invalid compression negotiation"},
      {"Sec-WebSocket-Extensions: x-webkit-other; a=1\r\n", ""},
      {"Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
       "client_no_context_takeover\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extensions);
    asio::io_context io;
    test::RawServer server(io);
    server.extra = c.extensions;
    test::runLoop(io, [&]() -> asio::awaitable<void> {
      std::string url = server.url();
      auto [conn, sock] = co_await (dial(url) && server.acceptUpgrade());
      EXPECT_EQ(!conn, !c.error.empty());
      if (!conn) {
        EXPECT_EQ(conn.error().text(), c.error);
      } else {
        (*conn)->close();
      }
    });
  }
}

TEST(Dial, SilentServerHitsTheTimeLimitAndLaterReadsHaveNone) {
  asio::io_context io;
  test::RawServer server(io);
  test::runLoop(io, [&]() -> asio::awaitable<void> {
    std::string url = server.url();
    auto started = std::chrono::steady_clock::now();
    // acceptRequest() takes the request and sends nothing back, so only the time limit can end the
    // dial.
    auto [conn, sock] = co_await (dial(url, shortLimit(std::chrono::milliseconds(300))) &&
                                  server.acceptRequest());
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_TRUE(conn.error().isTimeout());
      EXPECT_TRUE(conn.error().text().ends_with("i/o timeout")) << conn.error().text();
    }
    // The lower bound shows that the dial waited for its limit and did not fail early for another
    // reason; the upper one is wide to allow for slow machines.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(10));

    // The same limit bounds a TLS handshake that never completes.
    std::string tlsUrl = "wss://127.0.0.1:" + std::to_string(server.port()) + "/";
    auto [tlsConn, tlsSock] = co_await (dial(tlsUrl, shortLimit(std::chrono::milliseconds(300))) &&
                                        server.acceptAny());
    EXPECT_TRUE(!tlsConn && tlsConn.error().isTimeout()) << (tlsConn ? "" : tlsConn.error().text());

    // After a successful dial the limit no longer applies.
    auto [ok, sock2] = co_await (dial(url, shortLimit(std::chrono::milliseconds(300))) &&
                                 server.acceptUpgrade());
    EXPECT_TRUE(ok);
    if (!ok) co_return;
    asio::steady_timer t(io);
    // Twice the dial's limit of 300 ms. A timer left running from the dial would have expired by
    // now and spoiled the read below.
    t.expires_after(std::chrono::milliseconds(600));
    co_await t.async_wait(asTuple);
    std::string frame = test::serverFrame(0x82, "late");
    co_await asio::async_write(sock2, asio::buffer(frame), asTuple);
    auto m = co_await (*ok)->readMessage();
    EXPECT_TRUE(m && m->data == "late");
    (*ok)->close();
  });
}

TEST(Dial, ConnectionRefused) {
  asio::io_context io;
  std::uint16_t port;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so the
    // number is known but nobody listens on it.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = a.local_endpoint().port();
  }
  test::runLoop(io, [&]() -> asio::awaitable<void> {
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    auto c = co_await dial(url);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().text(),
                "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
    }
  });
}

}  // namespace
}  // namespace quorvane::ws
