// The connection in the server role: the frames it takes from a client (all
// masked), the frames it sends (never masked), and a whole exchange with the
// client role over loopback.
#include "ws/connection.hpp"

#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "loopback.hpp"
#include "ws/dial.hpp"
#include "net/net_stream.hpp"
#include "ws/server_handshake.hpp"
#include "ws/ws_conn_wrapper.hpp"

namespace quorvane::ws {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::asTuple;
using test::bytesOf;
using test::tcp;

// A frame as a client sends it: masked with key.
std::string clientFrame(int b0, std::string_view payload, std::uint32_t key = 0x9a3c51e7u) {
  return test::serverFrame(b0, payload, key);
}

// A frame as the server must send it: unmasked.
std::string unmasked(int b0, std::string_view payload) { return test::serverFrame(b0, payload); }

std::string closePayload(int code, std::string_view reason = "") {
  return bytesOf({code >> 8, code & 0xff}) + std::string(reason);
}

// A client socket and the server-role connection on the socket the listener
// accepted for it; `pending` is handed over as bytes read behind the head.
struct Pair {
  tcp::socket client;
  std::shared_ptr<Connection> server;
};

asio::awaitable<Pair> connectPair(tcp::acceptor& acceptor, const std::string& pending) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket client(ex);
  auto [cec] = co_await client.async_connect(acceptor.local_endpoint(), asTuple);
  EXPECT_FALSE(cec) << cec.message();
  auto [aec, accepted] = co_await acceptor.async_accept(asTuple);
  EXPECT_FALSE(aec) << aec.message();
  auto net = std::make_unique<NetStream>(std::move(accepted));
  EXPECT_TRUE(net->preload(std::span(reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size())));
  Connection::Options o;
  o.role = Connection::Role::server;
  co_return Pair{std::move(client), std::make_shared<Connection>(std::move(net), std::move(o))};
}

asio::awaitable<std::string> readExactly(tcp::socket& sock, std::size_t n) {
  std::string got(n, '\0');
  auto [ec, k] = co_await asio::async_read(sock, asio::buffer(got), asTuple);
  EXPECT_FALSE(ec) << ec.message();
  got.resize(k);
  co_return got;
}

// Reads messages until the first error.
asio::awaitable<std::pair<std::vector<std::string>, base::Error>> readAll(Connection& conn) {
  std::vector<std::string> got;
  for (int i = 0; i < 100; ++i) {
    auto m = co_await conn.readMessage();
    if (!m) co_return std::make_pair(got, m.error());
    got.push_back(m->data);
  }
  co_return std::make_pair(got, base::Error("too many messages"));
}

struct ServerReadCase {
  std::string name;
  std::string bytes;                  // what the client sends
  bool eof;                           // the client shuts down its side after them
  std::vector<std::string> messages;  // read before the error
  std::string error;
  std::string reply;                  // exactly what the server sends back
};

std::vector<ServerReadCase> serverReadCases() {
  std::string big(70000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 5);
  const std::string mid(300, 'm');
  const std::string badMask = unmasked(0x88, closePayload(1002, "bad MASK"));
  // As the client cuts a message: frames of 4096 bytes, each with its own
  // key, here with a ping after the fifth.
  std::string cut;
  for (std::size_t at = 0; at < big.size(); at += 4096) {
    const bool last = at + 4096 >= big.size();
    cut += clientFrame((at == 0 ? 0x02 : 0x00) | (last ? 0x80 : 0), std::string_view(big).substr(at, 4096),
                       0x9e3779b9u * static_cast<std::uint32_t>(at / 4096 + 1));
    if (at / 4096 == 4) cut += clientFrame(0x89, "mid", 0x0badf00du);
  }
  return {
      {"a long message in many frames with a ping between them", cut + clientFrame(0x88, ""), false, {big},
       "websocket: close 1005 (no status)", unmasked(0x8a, "mid") + unmasked(0x88, "")},
      {"a new message where a continuation is due",
       clientFrame(0x02, "a") + clientFrame(0x00, "b") + clientFrame(0x82, "c"), false, {},
       "websocket: data before FIN", unmasked(0x88, closePayload(1002, "data before FIN"))},
      {"masked frames of every length form",
       clientFrame(0x81, "hello") + clientFrame(0x82, mid, 0x01020304u) + clientFrame(0x82, big, 0xffeeddccu) +
           clientFrame(0x82, "") + clientFrame(0x88, closePayload(1000, "bye")),
       false, {"hello", mid, big, ""}, "websocket: close 1000 (normal): bye",
       unmasked(0x88, closePayload(1000))},
      {"fragments with a masked ping between them",
       clientFrame(0x01, "Hel", 0x11223344u) + clientFrame(0x89, "p1", 0x55667788u) +
           clientFrame(0x80, "lo", 0x99aabbccu) + clientFrame(0x88, ""),
       false, {"Hello"}, "websocket: close 1005 (no status)", unmasked(0x8a, "p1") + unmasked(0x88, "")},
      {"unmasked data frame", unmasked(0x82, "abc"), false, {}, "websocket: bad MASK", badMask},
      {"unmasked frame after a masked message", clientFrame(0x82, "ok") + unmasked(0x81, "no"), false, {"ok"},
       "websocket: bad MASK", badMask},
      {"unmasked close", unmasked(0x88, closePayload(1000)), false, {}, "websocket: bad MASK", badMask},
      {"unmasked ping", unmasked(0x89, ""), false, {}, "websocket: bad MASK", badMask},
      {"masked close with a bad code", clientFrame(0x88, closePayload(1005)), false, {},
       "websocket: bad close code 1005", unmasked(0x88, closePayload(1002, "bad close code 1005"))},
      {"same frame rules otherwise", clientFrame(0xc2, "x"), false, {}, "websocket: RSV1 set",
       unmasked(0x88, closePayload(1002, "RSV1 set"))},
      {"cut inside a masked frame", clientFrame(0x82, "whole") + clientFrame(0x82, "cut").substr(0, 7), true,
       {"whole"}, "websocket: close 1006 (abnormal closure): unexpected EOF", ""},
      {"cut inside the masking key", clientFrame(0x82, "abc").substr(0, 4), true, {},
       "websocket: close 1006 (abnormal closure): unexpected EOF", ""},
  };
}

// Each case three ways: the first bytes handed over as read behind the head
// and the rest in one write, all of them one byte at a time, and in pieces of
// 5 bytes (payload reads that start at every offset of the masking key).
TEST(ServerConnection, ReadsMaskedFramesAndRefusesUnmaskedOnes) {
  for (const ServerReadCase& c : serverReadCases()) {
    for (std::size_t step : {0, 1, 5}) {
      SCOPED_TRACE(c.name + " step " + std::to_string(step));
      asio::io_context io;
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      test::runLoop(io, [&]() -> asio::awaitable<void> {
        std::string pending = step == 0 ? c.bytes.substr(0, NetStream::readBufferSize) : "";
        auto [client, server] = co_await connectPair(acceptor, pending);
        auto send = [&]() -> asio::awaitable<void> {
          std::size_t from = pending.size();
          // Long inputs go 7 bytes at a time instead of 1.
          std::size_t piece = step == 0 ? c.bytes.size() : step == 1 && c.bytes.size() > 4096 ? 7 : step;
          for (std::size_t i = from; i < c.bytes.size(); i += piece) {
            auto [ec, n] = co_await asio::async_write(
                client, asio::buffer(c.bytes.data() + i, std::min(piece, c.bytes.size() - i)), asTuple);
            if (ec) co_return;
          }
          if (c.eof) client.shutdown(tcp::socket::shutdown_send);
        };
        auto [messages, error] = co_await (send() && readAll(*server));
        EXPECT_EQ(messages.size(), c.messages.size());
        EXPECT_TRUE(messages == c.messages) << "messages differ";
        EXPECT_EQ(error.text(), c.error);
        server->close();
        // Everything the server sent, up to its end of the stream.
        std::string reply;
        for (int i = 0; i < 100; ++i) {
          char buf[256];
          auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asTuple);
          reply.append(buf, n);
          if (ec) break;
        }
        EXPECT_EQ(reply, c.reply);
      });
    }
  }
}

// Messages one by one, batched, and joined: the exact unmasked frames. A
// joined batch is one byte stream cut into whole messages of 4096 bytes,
// wherever one piece ends; the largest piece crosses the 256 KiB batch.
TEST(ServerConnection, SendsUnmaskedFramesSingleBatchedAndJoined) {
  std::vector<std::string> msgs;
  std::string all;
  for (std::size_t size : {0, 1, 125, 126, 4096, 4097, 70000, 12, 300000, 5}) {
    std::string m(size, '\0');
    for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<char>(i * 7 + size);
    all += m;
    msgs.push_back(std::move(m));
  }
  // The exact bytes: 4096-byte frames, no mask bit, no key.
  std::string want;
  for (const auto& m : msgs) {
    std::size_t pos = 0;
    do {
      std::size_t n = std::min<std::size_t>(m.size() - pos, 4096);
      bool fin = pos + n == m.size();
      want += unmasked((fin ? 0x80 : 0) | (pos == 0 ? 2 : 0), std::string_view(m).substr(pos, n));
      pos += n;
    } while (pos < m.size());
  }
  std::string wantJoined;
  for (std::size_t pos = 0; pos < all.size(); pos += 4096) {
    wantJoined += unmasked(0x82, std::string_view(all).substr(pos, 4096));
  }
  std::vector<std::span<const char>> pieces(msgs.begin(), msgs.end());
  enum class Mode { oneByOne, batched, joined };
  for (Mode mode : {Mode::oneByOne, Mode::batched, Mode::joined}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const std::string& expect = mode == Mode::joined ? wantJoined : want;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    test::runLoop(io, [&]() -> asio::awaitable<void> {
      auto [client, server] = co_await connectPair(acceptor, "");
      auto writer = [&]() -> asio::awaitable<base::Status> {
        std::size_t failedAt = 99;
        if (mode == Mode::batched) co_return co_await server->writeMessages(MessageType::binary, pieces, failedAt);
        if (mode == Mode::joined) co_return co_await server->writeJoined(MessageType::binary, pieces, failedAt);
        for (const auto& m : msgs) {
          auto st = co_await server->writeMessage(MessageType::binary, m);
          if (!st) co_return st;
        }
        co_return base::Status{};
      };
      auto [st, got] = co_await (writer() && readExactly(client, expect.size()));
      EXPECT_TRUE(st) << st.error().text();
      EXPECT_TRUE(got == expect) << "server frames differ from the expected unmasked bytes";
      server->close();
    });
  }
}

TEST(NetStream, PreloadTakesAtMostOneBuffer) {
  asio::io_context io;
  NetStream net{tcp::socket(io)};
  std::vector<std::uint8_t> bytes(NetStream::readBufferSize + 1, 'x');
  EXPECT_FALSE(net.preload(bytes));
  EXPECT_TRUE(net.buffered().empty());
  EXPECT_TRUE(net.preload(std::span(bytes).first(10)));
  EXPECT_TRUE(net.preload(std::span(bytes).first(NetStream::readBufferSize - 10)));
  EXPECT_EQ(net.buffered().size(), NetStream::readBufferSize);
  EXPECT_FALSE(net.preload(std::span(bytes).first(1)));
}

// Field lines of a request head, names in canonical form as httpwire gives them.
RequestFields fieldsOf(const std::string& head) {
  RequestFields fields;
  std::size_t pos = head.find("\r\n") + 2;
  for (std::size_t end; (end = head.find("\r\n", pos)) != std::string::npos && end > pos; pos = end + 2) {
    std::string line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    bool upper = true;
    for (char& ch : name) {
      ch = static_cast<char>(upper ? std::toupper(ch) : std::tolower(ch));
      upper = ch == '-';
    }
    fields[name].push_back(line.substr(line.find_first_not_of(' ', colon + 1)));
  }
  return fields;
}

// The client role dials a listener that answers as the relay will: the head
// checked, the 101 written, the bytes behind the head kept; then messages
// both ways (the server's side also through the byte-stream adapter), and the
// end of one side seen by the other.
TEST(ServerConnection, TalksToTheClientRoleOverLoopback) {
  asio::io_context io;
  test::RawServer listener(io);
  test::runLoop(io, [&]() -> asio::awaitable<void> {
    auto accept = [&]() -> asio::awaitable<std::shared_ptr<Connection>> {
      tcp::socket s = co_await listener.acceptAny();
      asio::streambuf buf;
      auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", asTuple);
      EXPECT_FALSE(ec) << ec.message();
      std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      std::string head = all.substr(0, n);
      UpgradeVerdict v = checkUpgradeRequest("GET", 1, 1, fieldsOf(head));
      EXPECT_TRUE(v.accepted()) << v.reason;
      std::string answer = switchingProtocolsResponse(v.key);
      co_await asio::async_write(s, asio::buffer(answer), asTuple);
      auto net = std::make_unique<NetStream>(std::move(s));
      std::string rest = all.substr(n);
      EXPECT_TRUE(net->preload(std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size())));
      Connection::Options o;
      o.role = Connection::Role::server;
      co_return std::make_shared<Connection>(std::move(net), std::move(o));
    };
    DialOptions d;
    d.timeout = std::chrono::seconds(10);
    const std::string url = listener.url("/connect");
    auto [client, server] = co_await (dial(url, d) && accept());
    EXPECT_TRUE(client) << client.error().text();
    if (!client) co_return;
    std::shared_ptr<Connection> c = *client;

    std::string big(100000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    // Client to server.
    EXPECT_TRUE(co_await c->writeMessage(MessageType::text, std::string("hello")));
    EXPECT_TRUE(co_await c->writeMessage(MessageType::binary, big));
    auto m1 = co_await server->readMessage();
    auto m2 = co_await server->readMessage();
    EXPECT_TRUE(m1 && m1->type == MessageType::text && m1->data == "hello");
    EXPECT_TRUE(m2 && m2->type == MessageType::binary && m2->data == big);
    // Server to client.
    EXPECT_TRUE(co_await server->writeMessage(MessageType::text, std::string("CONNECTED:demo")));
    auto r1 = co_await c->readMessage();
    EXPECT_TRUE(r1 && r1->type == MessageType::text && r1->data == "CONNECTED:demo");

    // The adapter over the server role: bytes out as binary messages, and the
    // client's messages read back as one byte stream.
    wsConnWrapper stream(server);
    auto w = co_await stream.write(big);
    EXPECT_TRUE(w && *w == big.size());
    auto r2 = co_await c->readMessage();
    EXPECT_TRUE(r2 && r2->type == MessageType::binary && r2->data == big);
    EXPECT_TRUE(co_await c->writeMessage(MessageType::binary, std::string("abc")));
    EXPECT_TRUE(co_await c->writeMessage(MessageType::binary, std::string("def")));
    std::string got;
    for (int i = 0; i < 10 && got.size() < 6; ++i) {
      char buf[16];
      auto n = co_await stream.read(buf);
      if (!n) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "abcdef");

    // The server goes away: the client sees the connection lost.
    EXPECT_TRUE(co_await stream.close());
    auto end = co_await c->readMessage();
    EXPECT_FALSE(end);
    if (!end) {
      EXPECT_EQ(end.error().text(), "websocket: close 1006 (abnormal closure): unexpected EOF");
    }
    c->close();
  });
}

}  // namespace
}  // namespace quorvane::ws
