// Interoperability with an independent WebSocket implementation: the npm ws
// server in tests/peers/ws_server.js, over TCP and TLS, with and without
// permessage-deflate.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "loopback.hpp"
#include "ws_peer.hpp"
#include "ws/dial.hpp"

namespace quorvane::ws {
namespace {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

// Gives n bytes that compress well and still show misplaced blocks. The term i * 7 repeats every
// 256 bytes, and i >> 12 raises the values by one for each 4096-byte block: byte 0 is 0 and byte
// 4096 is 1. The peer's own messages are compared with this text, so a change to the formula has
// to be made on its side as well.
std::string pattern(std::size_t n) {
  std::string b(n, '\0');
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 7 + (i >> 12)) & 0xff);
  return b;
}

// Certificates made for this run: a CA that the client trusts through
// SSL_CERT_FILE, a server certificate for localhost, one for another name,
// and one for localhost from a CA nobody trusts.
class Certs {
 public:
  // If the directory cannot be made, dir_ stays empty and ok_ false, and the tests that need
  // certificates report it.
  Certs() {
    char tmpl[] = "/tmp/quorvane-ws-certs-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::string d = dir_.string();
    std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The steps are joined by &&, so the first one to fail makes the exit status non-zero. leaf
    // takes a file name, a host name, a CA certificate and its key. The certificate "wrong" comes
    // from the trusted CA under another name, and "untrusted" has the right name from the other
    // CA, so each has a single reason to be refused.
    std::string script =
        "cd " + d + " && "
        "openssl req -x509 " + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=quorvane-test-ca "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign && "
        "openssl req -x509 " + key + " -keyout other.key -out other-ca.pem -days 2 -subj /CN=other-ca "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign && "
        "leaf() { openssl req " + key + " -keyout $1.key -out $1.csr -subj /CN=$2 && "
        "printf 'subjectAltName=DNS:%s\\n' $2 > $1.ext && "
        "openssl x509 -req -in $1.csr -CA $3.pem -CAkey $4 -CAcreateserial -out $1.pem -days 2 "
        "-extfile $1.ext; } && "
        "leaf good localhost ca ca.key && leaf wrong wrong.example ca ca.key && "
        "leaf untrusted localhost other-ca other.key";
    // The parentheses run the script in a subshell, so the redirection covers the output of every
    // command in it.
    ok_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  ~Certs() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
  bool ok_ = false;
};

// Set in SetUp and deleted in TearDown, so it is null while static objects, such as the parameter
// list below, are being built.
Certs* certs = nullptr;

class InteropEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    certs = new Certs();
    // This has to happen before a test dials over TLS, because OpenSSL looks at the variable when
    // default trust locations are loaded.
    if (certs->ok()) setenv("SSL_CERT_FILE", certs->path("ca.pem").c_str(), 1);
  }
  void TearDown() override { delete certs; }
};
// The variable exists for its initialiser, which registers the environment before main starts.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* env = ::testing::AddGlobalTestEnvironment(new InteropEnv);

struct PeerSetup {
  bool tls;
  bool deflate;
};

class Interop : public ::testing::TestWithParam<PeerSetup> {};

std::vector<std::string> peerArgs(bool tls, bool deflate, const std::string& cert) {
  std::vector<std::string> a;
  // This assignment replaces the whole list, so it has to come before the --deflate flag is added.
  // Without TLS the cert name is not used.
  if (tls) a = {"--cert", certs->path(cert + ".pem"), "--key", certs->path(cert + ".key")};
  if (deflate) a.push_back("--deflate");
  return a;
}

// Both parameters are references held across the suspension, so the connection and the text must
// outlive the await.
asio::awaitable<base::Status> sendText(Connection& c, const std::string& text) {
  co_return co_await c.writeMessage(MessageType::text, text);
}

TEST_P(Interop, MessagesBothWaysPingAndClose) {
  const PeerSetup s = GetParam();
  ASSERT_TRUE(certs->ok()) << "openssl could not make the test certificates";
  NodePeer peer(peerArgs(s.tls, s.deflate, "good"));
  ASSERT_NE(peer.port(), 0) << "the ws peer did not start";
  asio::io_context io;
  test::runLoop(io, [&]() -> asio::awaitable<void> {
    std::string url = std::string(s.tls ? "wss" : "ws") + "://localhost:" + std::to_string(peer.port()) + "/x";
    auto c = co_await dial(url);
    // The ASSERT macros contain a plain return, which a coroutine does not allow. Checks in here
    // use EXPECT and leave with co_return where going on makes no sense.
    EXPECT_TRUE(c) << c.error().text();
    if (!c) co_return;
    Connection& conn = **c;

    std::size_t sent = 0;
    // The sizes are an empty message, both sides of 4096 bytes, and 1 MiB. With 4097 bytes the
    // pattern reaches the first byte of its second block.
    for (std::size_t size : {0, 4096, 4097, 1 << 20}) {
      std::string data = pattern(size);
      EXPECT_TRUE(co_await conn.writeMessage(MessageType::binary, data));
      sent += size;
      auto echo = co_await conn.readMessage();
      EXPECT_TRUE(echo) << size << ": " << echo.error().text();
      if (!echo) co_return;
      EXPECT_EQ(echo->type, MessageType::binary);
      EXPECT_TRUE(echo->data == data) << "echo of " << size << " bytes differs";

      // The echo above covers what the client writes; this command makes the peer build a message
      // of the same size itself, so a fault that cancels out in an echo still shows.
      std::string cmd = "send:" + std::to_string(size);
      EXPECT_TRUE(co_await sendText(conn, cmd));
      auto m = co_await conn.readMessage();
      EXPECT_TRUE(m && m->data == data) << "server message of " << size << " bytes differs";
    }

    // A ping between the fragments of a message.
    std::string cmd = "fragments:100000:mid-ping";
    EXPECT_TRUE(co_await sendText(conn, cmd));
    // One read has to return the joined fragments although a ping arrives between them. The stats
    // command goes out after this read, so the peer can list the pong only if it was written by
    // then.
    auto frag = co_await conn.readMessage();
    EXPECT_TRUE(frag && frag->data == pattern(100000));
    cmd = "stats";
    EXPECT_TRUE(co_await sendText(conn, cmd));
    auto stats = co_await conn.readMessage();
    EXPECT_TRUE(stats);
    if (stats) {
      EXPECT_NE(stats->data.find("\"pongs\":[\"mid-ping\"]"), std::string::npos) << stats->data;
      auto pos = stats->data.find("\"bytesRead\":");
      // The offset 12 is the length of "bytesRead": with its quotes and colon; stoul stops at the
      // first character that is not a digit.
      std::size_t bytesRead = std::stoul(stats->data.substr(pos + 12));
      // sent counts the binary payloads: 0 + 4096 + 4097 + 1048576 = 1056769. Uncompressed, frame
      // headers and text commands push the peer's count above that. With deflate it has to stay
      // below a quarter, 264192.
      if (s.deflate) {
        EXPECT_LT(bytesRead, sent / 4) << "messages were not compressed";
      } else {
        EXPECT_GT(bytesRead, sent);
      }
    }

    cmd = "close:1000:bye";
    EXPECT_TRUE(co_await sendText(conn, cmd));
    // The peer's close reaches the caller as a failed read whose text carries the code and the
    // reason.
    auto end = co_await conn.readMessage();
    EXPECT_FALSE(end);
    if (!end) {
      EXPECT_EQ(end.error().text(), "websocket: close 1000 (normal): bye");
    }
    // Once the closing exchange has taken place, a further write is refused with an error of its
    // own, not with the peer's close code.
    auto after = co_await conn.writeMessage(MessageType::binary, std::string("x"));
    EXPECT_TRUE(!after && after.error().text() == "websocket: close sent");
    conn.close();
  });
}

INSTANTIATE_TEST_SUITE_P(Peers, Interop,
                         ::testing::Values(PeerSetup{false, false}, PeerSetup{false, true}, PeerSetup{true, false},
                                           PeerSetup{true, true}),
                         [](const auto& p) {
                           // GoogleTest needs unique names made of letters, digits and
                           // underscores; these come out as TcpPlain, TcpDeflate, TlsPlain and
                           // TlsDeflate.
                           return std::string(p.param.tls ? "Tls" : "Tcp") +
                                  (p.param.deflate ? "Deflate" : "Plain");
                         });

TEST(InteropTls, WrongHostAndUntrustedCertificatesFail) {
  ASSERT_TRUE(certs->ok()) << "openssl could not make the test certificates";
  for (std::string cert : {"wrong", "untrusted"}) {
    SCOPED_TRACE(cert);
    NodePeer peer(peerArgs(true, false, cert));
    ASSERT_NE(peer.port(), 0);
    asio::io_context io;
    test::runLoop(io, [&]() -> asio::awaitable<void> {
      std::string url = "wss://localhost:" + std::to_string(peer.port()) + "/";
      auto c = co_await dial(url);
      EXPECT_FALSE(c);
      if (!c) {
        // Only the prefix is compared, because the text behind it depends on why verification
        // failed.
        EXPECT_TRUE(c.error().text().starts_with("tls: failed to verify certificate: "))
            << c.error().text();
      }
    });
  }
}

// Node's TLS socket reports a close with and without close_notify alike, so
// the far end here is a TLS server of the test's own: it answers the
// upgrade, then reads until the client's side ends and keeps how it ended.
// OpenSSL gives a clean end of stream only after a close_notify alert; a
// connection closed without one ends as "stream truncated".
TEST(InteropTls, CloseUnblocksAReadAndSendsCloseNotify) {
  ASSERT_TRUE(certs->ok()) << "openssl could not make the test certificates";
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain_file(certs->path("good.pem"));
  ctx.use_private_key_file(certs->path("good.key"), asio::ssl::context::pem);
  test::tcp::acceptor acceptor(io, test::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Empty means that the server never saw the stream end, which is a different failure from an end
  // with the wrong code.
  std::optional<asio::error_code> clientEnd;
  std::string received;

  auto server = [&]() -> asio::awaitable<void> {
    auto [aec, sock] = co_await acceptor.async_accept(test::asTuple);
    if (aec) co_return;
    asio::ssl::stream<test::tcp::socket> tls(std::move(sock), ctx);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, test::asTuple);
    EXPECT_FALSE(hec) << hec.message();
    if (hec) co_return;
    std::string request;
    auto [rec, n] = co_await asio::async_read_until(tls, asio::dynamic_buffer(request), "\r\n\r\n", test::asTuple);
    if (rec) co_return;
    std::string key;
    // The field name with its colon and blank is 19 characters long, and a 16-byte key takes 24
    // characters in base64.
    if (auto pos = request.find("Sec-WebSocket-Key: "); pos != std::string::npos) key = request.substr(pos + 19, 24);
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + acceptValue(key) + "\r\n\r\n";
    co_await asio::async_write(tls, asio::buffer(answer), test::asTuple);
    // async_read_until may read past the blank line. n counts up to and including it, so the rest
    // already belongs to the frames.
    received = request.substr(n);
    for (int i = 0; i < 1000; ++i) {
      char buf[512];
      auto [ec, got] = co_await tls.async_read_some(asio::buffer(buf), test::asTuple);
      // The bytes are kept before the error is looked at, so data that arrives with the end of the
      // stream is not lost.
      received.append(buf, got);
      if (ec) {
        clientEnd = ec;
        break;
      }
    }
  };
  auto client = [&]() -> asio::awaitable<void> {
    std::string url = "wss://localhost:" + std::to_string(acceptor.local_endpoint().port()) + "/";
    auto c = co_await dial(url);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) {
      // The server may still be waiting in async_accept. Closing the acceptor ends that wait with
      // an error; otherwise the joined wait below would last until runLoop's limit.
      acceptor.close();
      co_return;
    }
    auto conn = *c;
    asio::steady_timer t(io);
    t.expires_after(std::chrono::milliseconds(100));
    // The handler holds its own copy of the handle, so the connection is still there when the
    // timer fires. The delay lets the read below start waiting first, and the close then has a
    // pending read to unblock.
    t.async_wait([conn](std::error_code) { conn->close(); });
    auto m = co_await conn->readMessage();
    EXPECT_TRUE(!m && m.error().isClosed()) << (m ? "a message" : m.error().text());
    auto w = co_await conn->writeMessage(MessageType::binary, std::string("x"));
    EXPECT_TRUE(!w && w.error().isClosed());
  };
  // The && operator waits for both sides. The server finishes after the client's end has arrived,
  // so clientEnd is filled in before it is checked.
  test::runLoop(io, [&]() -> asio::awaitable<void> { co_await (server() && client()); });
  ASSERT_TRUE(clientEnd.has_value()) << "the server never saw the client's side end";
  EXPECT_EQ(*clientEnd, asio::error_code(asio::error::eof)) << "no close_notify: " << clientEnd->message();
}

}  // namespace
}  // namespace quorvane::ws
