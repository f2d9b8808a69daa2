#include "tunnel/handle_stream.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_syntax.hpp"
#include "base/log.hpp"
#include "httpwire/bad_gateway.hpp"
#include "httpwire/relay_buffer.hpp"
#include "httpwire/request_writer.hpp"
#include "mem_stream.hpp"

namespace quorvane::tunnel {
namespace {

using asio::ip::tcp;
using testing::HasSubstr;
using testing::StartsWith;

auto redirect(asio::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

const std::string ua = std::string("User-Agent: ") + base::userAgent + "\r\n";

// Reads until end-of-stream (or failure); at most `limit` bytes.
asio::awaitable<std::string> readAll(base::Conn& c, std::size_t limit = 64 << 20) {
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    auto n = co_await c.read(std::span<char>(buf));
    if (!n) break;
    out.append(buf, *n);
  }
  co_return out;
}

asio::awaitable<std::string> readAll(tcp::socket& s) {
  std::string out;
  char buf[8192];
  for (;;) {
    asio::error_code ec;
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), redirect(ec));
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

asio::awaitable<std::string> readExactly(tcp::socket& s, std::size_t size) {
  std::string out(size, '\0');
  asio::error_code ec;
  std::size_t n = co_await asio::async_read(s, asio::buffer(out), redirect(ec));
  out.resize(n);
  co_return out;
}

class HandleStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    base::setLogSink([this](std::string_view line) { logs.emplace_back(line); });
  }
  void TearDown() override { base::setLogSink({}); }

  std::shared_ptr<const base::Url> urlFor(std::string host) {
    auto u = std::make_shared<base::Url>();
    u->scheme = "http";
    u->host = std::move(host);
    return u;
  }

  // A loopback listener standing in for the local application.
  tcp::acceptor listen() {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a;
  }

  std::string address(const tcp::acceptor& a) { return "127.0.0.1:" + std::to_string(a.local_endpoint().port()); }

  // Starts the handler on the stream end of a new pipe; returns the relay end.
  std::shared_ptr<test::MemStream> start(const std::string& host) {
    auto [relayEnd, streamEnd] = test::MemStream::pair();
    stream = streamEnd;
    asio::co_spawn(io, handleStream(streamEnd, urlFor(host)), [this](std::exception_ptr e) {
      handlerEnded = true;
      if (e) std::rethrow_exception(e);
    });
    return relayEnd;
  }

  void runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.run_for(std::chrono::milliseconds(20));
      if (io.stopped()) io.restart();
    }
    ASSERT_TRUE(done()) << "timed out";
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : logs) {
      // "YYYY/MM/DD HH:MM:SS message\n"
      out.push_back(l.size() > 20 ? l.substr(20, l.size() - 21) : l);
    }
    return out;
  }

  asio::io_context io;
  std::vector<std::string> logs;
  std::shared_ptr<test::MemStream> stream;
  bool handlerEnded = false;
};

TEST_F(HandleStreamTest, ReplaysTheRequestThenRelaysBothWaysUntilBothEnd) {
  auto acceptor = listen();
  auto relay = start(address(acceptor));
  const std::string request = "POST /up?x=1 HTTP/1.1\r\nhost: pub.example\r\ncontent-length: 5\r\n\r\nhello";
  const std::string expectedHead =
      "POST /up?x=1 HTTP/1.1\r\nHost: pub.example\r\n" + ua + "Content-Length: 5\r\n\r\n";
  const std::string raw1 = "raw bytes after the first request\r\n", raw2 = "and more, after a pause";
  std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
  for (int i = 0; reply.size() < 300 * 1024; ++i) reply += std::to_string(i) + ",";

  std::string appReceived, relayReceived, appAfterReply;
  bool idleHeldNoBuffer = false, appEnded = false, closedAfterAppEnded = false, appDone = false,
       relayDone = false;
  tcp::socket app(io);

  // The relay has ended its side first; the stream closes once the
  // application ends its own.
  stream->onClose = [&] { closedAfterAppEnded = appEnded; };

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::error_code ec;
    co_await acceptor.async_accept(app, redirect(ec));
    appReceived = co_await readExactly(app, expectedHead.size() + 5 + raw1.size());
    // Both copies now wait for bytes: neither holds a relay buffer.
    idleHeldNoBuffer = httpwire::RelayBuffer::inUse() == 0;
    co_await asio::async_write(app, asio::buffer(reply), redirect(ec));
    appReceived += co_await readExactly(app, raw2.size());
    // The application ends its sending side; it still reads until the handler closes.
    appEnded = true;
    app.shutdown(tcp::socket::shutdown_send, ec);
    appAfterReply = co_await readAll(app);
    appDone = true;
  }, asio::detached);

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await relay->write(std::span<const char>(request + raw1));
    // Wait for the start of the reply before sending more.
    char buf[16];
    auto n = co_await relay->read(std::span<char>(buf));
    relayReceived.assign(buf, n.value_or(0));
    co_await relay->write(std::span<const char>(raw2));
    co_await relay->close();
    relayReceived += co_await readAll(*relay);
    relayDone = true;
  }, asio::detached);

  runUntil([&] { return appDone && relayDone && handlerEnded; });
  EXPECT_EQ(appReceived, expectedHead + "hello" + raw1 + raw2);
  EXPECT_EQ(relayReceived, reply);
  EXPECT_EQ(appAfterReply, "");
  EXPECT_TRUE(idleHeldNoBuffer);
  EXPECT_EQ(httpwire::RelayBuffer::inUse(), 0u);
  EXPECT_TRUE(closedAfterAppEnded);
  EXPECT_EQ(stream->closes(), 1);
  EXPECT_THAT(logs, testing::IsEmpty());
}

TEST_F(HandleStreamTest, UnreachableApplicationGetsExactlyTheReplyAndNothingIsRead) {
  std::string refused;
  {
    auto a = listen();
    refused = address(a);
  }  // closed: nothing listens there now
  struct Case {
    std::string host;
    std::string logStart;
    std::string fragment;
  };
  const std::vector<Case> cases = {
      {refused, "Erro ao conectar na app local (" + refused + "): dial tcp ", "connect"},
      {"127.0.0.1", "Erro ao conectar na app local (127.0.0.1): ", "missing port in address"},
      {"", "Erro ao conectar na app local (): ", "missing address"},
  };
  const std::string request = "GET / HTTP/1.1\r\nHost: pub.example\r\n\r\n";
  for (const auto& c : cases) {
    logs.clear();
    handlerEnded = false;
    auto relay = start(c.host);
    std::string received;
    bool relayDone = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await relay->write(std::span<const char>(request));
      received = co_await readAll(*relay);
      relayDone = true;
    }, asio::detached);
    runUntil([&] { return relayDone && handlerEnded; });
    EXPECT_EQ(received, httpwire::badGatewayReply) << c.host;
    EXPECT_EQ(received.size(), 94u);
    EXPECT_EQ(stream->pending(), request.size()) << "the request must stay unread";
    EXPECT_EQ(stream->closes(), 1);
    auto lines = messages();
    ASSERT_EQ(lines.size(), 1u) << c.host;
    EXPECT_THAT(lines[0], StartsWith(c.logStart));
    EXPECT_THAT(lines[0], HasSubstr(c.fragment));
  }
}

TEST_F(HandleStreamTest, FailuresBeforeRelayingCloseBothSidesWithoutAReply) {
  struct Case {
    std::string name;
    std::string streamBytes;  // sent, then the relay ends its side
    std::string appSees;
    std::string log;          // empty: no line
  };
  const std::vector<Case> cases = {
      {"stream ends before any byte", "", "", ""},
      {"malformed head", "GET\r\n\r\n", "", "Erro ao ler requisição do stream: malformed HTTP request \"GET\""},
      {"stream ends inside the head", "GET / HTTP/1.1\r\nHost: x\r\n",
       "", "Erro ao ler requisição do stream: unexpected EOF"},
      {"body ends early", "PUT /f HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       "PUT /f HTTP/1.1\r\nHost: \r\n" + ua + "Content-Length: 10\r\n\r\nabc",
       "Erro ao encaminhar requisição para app local: unexpected EOF"},
  };
  for (const auto& c : cases) {
    logs.clear();
    handlerEnded = false;
    auto acceptor = listen();
    auto relay = start(address(acceptor));
    std::string appGot = "?", relayGot = "?";
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      tcp::socket app(io);
      asio::error_code ec;
      co_await acceptor.async_accept(app, redirect(ec));
      appGot = co_await readAll(app);
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      if (!c.streamBytes.empty()) co_await relay->write(std::span<const char>(c.streamBytes));
      co_await relay->close();
      relayGot = co_await readAll(*relay);
    }, asio::detached);
    runUntil([&] { return handlerEnded && appGot != "?" && relayGot != "?"; });
    EXPECT_EQ(appGot, c.appSees) << c.name;
    EXPECT_EQ(relayGot, "") << c.name;
    EXPECT_EQ(stream->closes(), 1) << c.name;
    if (c.log.empty()) {
      EXPECT_THAT(logs, testing::IsEmpty()) << c.name;
    } else {
      EXPECT_THAT(messages(), testing::ElementsAre(c.log)) << c.name;
    }
  }
}

// A reply whose end is the end of the connection (HTTP/1.0 without a length,
// or no reply at all) is complete for the public client only when the stream
// ends: the handler sends its FIN as soon as the application ends its side,
// while the relay's side stays open, and still passes the relay's bytes on
// until the relay ends too.
TEST_F(HandleStreamTest, ApplicationEndingItsSideSendsFinAtOnceAndTheRelayIsStillServed) {
  struct Case {
    std::string name;
    std::string reply;  // written by the application before it ends its side
    bool fullClose;     // the application closes its whole connection
  };
  const std::vector<Case> cases = {
      {"close-delimited reply, then half-close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", false},
      {"no reply, whole close", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handlerEnded = false;
    logs.clear();
    auto acceptor = listen();
    auto relay = start(address(acceptor));
    tcp::socket app(io);
    bool appEnded = false, appDone = false;
    std::optional<std::string> relayGot, appAfterEnd;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      asio::error_code ec;
      co_await acceptor.async_accept(app, redirect(ec));
      std::string head;
      co_await asio::async_read_until(app, asio::dynamic_buffer(head), "\r\n\r\n", redirect(ec));
      if (!c.reply.empty()) co_await asio::async_write(app, asio::buffer(c.reply), redirect(ec));
      if (c.fullClose) {
        app.close();
      } else {
        app.shutdown(tcp::socket::shutdown_send, ec);
      }
      appEnded = true;
      if (!c.fullClose) appAfterEnd = co_await readAll(app);
      appDone = true;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await relay->write(std::span<const char>(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
      relayGot = co_await readAll(*relay);
    }, asio::detached);

    // The relay reads the whole reply and its end; its own side is still open.
    runUntil([&] { return relayGot.has_value(); });
    EXPECT_TRUE(appEnded);
    EXPECT_EQ(*relayGot, c.reply);
    EXPECT_EQ(stream->closes(), 1);
    EXPECT_TRUE(stream->writeClosed());
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(handlerEnded) << "the relay's side is still open";

    // What the relay sends now still reaches an application that reads.
    const std::string late = "bytes the relay sends after the reply";
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await relay->write(std::span<const char>(late));
      co_await relay->close();
    }, asio::detached);
    runUntil([&] { return handlerEnded && appDone; });
    if (!c.fullClose) {
      EXPECT_EQ(*appAfterEnd, late);
    }
    EXPECT_EQ(stream->closes(), 1);
    EXPECT_EQ(httpwire::RelayBuffer::inUse(), 0u);
    EXPECT_THAT(logs, testing::IsEmpty());
  }
}

TEST_F(HandleStreamTest, LostSessionEndsTheCallAtItsNextWriteToTheStream) {
  auto acceptor = listen();
  auto relay = start(address(acceptor));
  bool endedWhileAppOpen = false, appDone = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    tcp::socket app(io);
    asio::error_code ec;
    co_await acceptor.async_accept(app, redirect(ec));
    co_await readExactly(app, 10);
    // The tunnel session ends: the stream is closed by force, its reads end
    // and its writes fail. The application keeps its connection open and
    // goes on replying.
    stream->reset();
    std::string more(1024, 'r');
    for (int i = 0; i < 200 && !handlerEnded; ++i) {
      co_await asio::async_write(app, asio::buffer(more), redirect(ec));
      asio::steady_timer t(io, std::chrono::milliseconds(5));
      co_await t.async_wait(redirect(ec));
    }
    endedWhileAppOpen = handlerEnded;
    appDone = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await relay->write(std::span<const char>(std::string("GET / HTTP/1.1\r\n\r\n")));
  }, asio::detached);
  runUntil([&] { return handlerEnded && appDone; });
  EXPECT_TRUE(endedWhileAppOpen);
  EXPECT_EQ(stream->closes(), 1);
  EXPECT_EQ(httpwire::RelayBuffer::inUse(), 0u);
}

// An application that stays silent with its connection open after the
// request: after the relay's FIN it may still answer, so the call waits for
// it; once the stream is gone (the tunnel session lost), nothing it sent
// could be passed on, so the call ends and closes the local connection.
TEST_F(HandleStreamTest, SilentApplicationIsWaitedForAfterFinButNotAfterTheStreamIsGone) {
  enum class End { fin, gone, finThenGone };
  for (End end : {End::fin, End::gone, End::finThenGone}) {
    const bool sessionLost = end != End::fin;
    SCOPED_TRACE(end == End::fin ? "relay FIN" : end == End::gone ? "stream gone" : "FIN, then gone");
    handlerEnded = false;
    logs.clear();
    auto acceptor = listen();
    auto relay = start(address(acceptor));
    bool heldAfterEnd = false, appSawClose = false, appDone = false;
    std::optional<bool> localClosedBeforeStream;
    std::optional<std::string> relayGot;
    tcp::socket app(io);
    // The closes at the end: the local connection first, then the stream
    // (when the application never ended its side, the stream is still open
    // then): when the stream closes, the application already sees its end.
    stream->onClose = [&] {
      if (!app.is_open()) return;
      app.non_blocking(true);
      char c;
      asio::error_code ec;
      app.read_some(asio::buffer(&c, 1), ec);
      localClosedBeforeStream = ec == asio::error::eof;
    };
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      asio::error_code ec;
      co_await acceptor.async_accept(app, redirect(ec));
      std::string head;
      co_await asio::async_read_until(app, asio::dynamic_buffer(head), "\r\n\r\n", redirect(ec));
      if (end != End::gone) co_await relay->close();
      if (end == End::finThenGone) {
        asio::steady_timer t(io, std::chrono::milliseconds(50));
        co_await t.async_wait(redirect(ec));
      }
      if (sessionLost) stream->reset();
      // The application stays silent for a while, its connection open.
      asio::steady_timer t(io, std::chrono::milliseconds(200));
      co_await t.async_wait(redirect(ec));
      heldAfterEnd = !handlerEnded;
      if (!sessionLost) co_await asio::async_write(app, asio::buffer(std::string("late reply")), redirect(ec));
      app.shutdown(tcp::socket::shutdown_send, ec);
      appSawClose = (co_await readAll(app)).empty();
      appDone = true;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await relay->write(std::span<const char>(std::string("GET / HTTP/1.1\r\n\r\n")));
      relayGot = co_await readAll(*relay);
    }, asio::detached);
    runUntil([&] { return appDone && handlerEnded && relayGot.has_value(); });
    EXPECT_EQ(heldAfterEnd, !sessionLost);
    EXPECT_TRUE(appSawClose);
    if (sessionLost) {
      EXPECT_EQ(localClosedBeforeStream, true);
    }
    EXPECT_EQ(*relayGot, sessionLost ? "" : "late reply");
    EXPECT_EQ(stream->closes(), 1);
    EXPECT_EQ(httpwire::RelayBuffer::inUse(), 0u);
    EXPECT_THAT(logs, testing::IsEmpty());
  }
}

// One call (a request with a body, a reply, both sides ending) with the
// stream failing at its n-th read or write, for every n until the call runs
// clean: the handler ends every time, closes the stream once and the local
// connection, returns its relay buffers, and logs at most the one line
// that names the failure; the relay gets no more than a prefix of the reply.
TEST_F(HandleStreamTest, EveryStreamFailureEndsTheCallCleanly) {
  const std::string injected = "mem stream: injected failure";
  const std::string request = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  bool clean = false;
  std::size_t walked = 0;
  for (std::size_t n = 0; n < 64 && !clean; ++n, ++walked) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    logs.clear();
    handlerEnded = false;
    auto acceptor = listen();
    auto relay = start(address(acceptor));
    stream->failAt(n);
    std::optional<std::string> appGot, relayGot;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      tcp::socket app(io);
      asio::error_code ec;
      co_await acceptor.async_accept(app, redirect(ec));
      std::string head;
      co_await asio::async_read_until(app, asio::dynamic_buffer(head), "hello", redirect(ec));
      co_await asio::async_write(app, asio::buffer(reply), redirect(ec));
      app.shutdown(tcp::socket::shutdown_send, ec);
      head += co_await readAll(app);
      appGot = head;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await relay->write(std::span<const char>(request));
      std::string got = co_await readAll(*relay);
      co_await relay->close();
      relayGot = got;
    }, asio::detached);
    runUntil([&] { return handlerEnded && appGot && relayGot; });
    if (HasFatalFailure()) return;
    EXPECT_EQ(stream->closes(), 1);
    EXPECT_EQ(httpwire::RelayBuffer::inUse(), 0u);
    EXPECT_TRUE(reply.starts_with(*relayGot)) << *relayGot;
    if (!stream->failed()) {
      clean = true;
      EXPECT_EQ(*relayGot, reply);
      EXPECT_THAT(*appGot, StartsWith("POST /up HTTP/1.1\r\nHost: x\r\n"));
      EXPECT_THAT(logs, testing::IsEmpty());
      continue;
    }
    auto lines = messages();
    ASSERT_LE(lines.size(), 1u);
    if (!lines.empty()) {
      EXPECT_THAT(lines[0], testing::AnyOf("Erro ao ler requisição do stream: " + injected,
                                           "Erro ao encaminhar requisição para app local: " + injected));
    }
  }
  EXPECT_TRUE(clean) << "the call never ran without a failure";
  // At least: the head, the body's end, the reply, the relay's end.
  EXPECT_GE(walked, 4u);
}

}  // namespace
}  // namespace quorvane::tunnel
