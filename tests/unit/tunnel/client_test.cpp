/*
 * Runs the client's reconnect logic at two levels: supervise over a list of prepared outcomes,
 * then connect and Start over real loopback sockets. There a ScriptedRelay shares the io_context
 * with the client, answers the WebSocket handshake, sends the frames its script gives for that
 * connection and hangs up. Delays between retries go to a replacement sleep that records them and
 * returns at once, and LogCapture collects the log, so each run can be compared by its delays, log
 * lines and final error. The log sink is global, so a LogCapture must be in place before the
 * client runs.
 */
#include "tunnel/client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/url.hpp"

namespace quorvane::tunnel {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
// Makes an awaited operation return its error code next to its result instead of throwing, so the
// relay can treat a vanished client as an ordinary end.
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Collects the log lines without their time stamps.
class LogCapture {
 public:
  // The sink keeps a pointer to this object. That is why copying is deleted and why the destructor
  // sets an empty sink: a line logged later would otherwise be appended to a destroyed vector.
  LogCapture() {
    base::setLogSink([this](std::string_view line) {
      // The stamp takes 10 + 1 + 8 + 1 = 20 characters. The min matters for shorter lines, as
      // removing more than a string_view holds is undefined.
      line.remove_prefix(std::min<std::size_t>(20, line.size()));  // "YYYY/MM/DD HH:MM:SS "
      if (line.ends_with('\n')) line.remove_suffix(1);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::setLogSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines this layer writes; the session run's own lines are left out.
  std::vector<std::string> supervisorLines() const {
    static const std::string_view prefixes[] = {"Conectando ao servidor", "Conexão perdida",
                                                "Tentando reconexão", "Túnel estabelecido",
                                                "Conexão encerrada"};
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // No prefix in the list is the beginning of another, so a line is added at most once even
      // though the loop does not stop at a match.
      for (auto p : prefixes) {
        if (l.starts_with(p)) out.push_back(l);
      }
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

// Expected lines: a trailing "*" matches any rest of the line.
void expectLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // Keeps the indexing below within both vectors. An ASSERT returns from this helper only; the
  // calling test goes on after it.
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].ends_with('*')) {
      EXPECT_TRUE(got[i].starts_with(want[i].substr(0, want[i].size() - 1)))
          << got[i] << " vs " << want[i];
    } else {
      EXPECT_EQ(got[i], want[i]);
    }
  }
}

// Follows the same trailing "*" rule as expectLines. The first check has to stop the helper,
// because a successful status holds no error to read.
void expectError(const base::Status& st, const std::string& want) {
  ASSERT_FALSE(st.has_value());
  if (want.ends_with('*')) {
    EXPECT_TRUE(st.error().text().starts_with(want.substr(0, want.size() - 1)))
        << st.error().text();
  } else {
    EXPECT_EQ(st.error().text(), want);
  }
}

// ---------------------------------------------------------------------------
// The supervisor's loop over scripted connect outcomes.

ConnectOutcome lost(std::string text, bool connected = false) {
  // Builds the outcome of a failed connection. With connected set it stands for a session that
  // served a stream before it broke, after which the count of failures starts again.
  return {connected, base::fail(std::move(text))};
}

// The delay doubles with the count: 2s, 4s and 8s for retries 1 to 3. The next failure ends the
// run with an error and has no log line or sleep of its own. A served session clears the count
// before its own loss is counted: after e1 and e2, losing "served" logs 1/3 with 2s again, and e4
// then logs 2/3 with 4s. A clean end returns success whatever the count.
TEST(Supervise, CountsFailuresAndGivesUp) {
  struct Case {
    std::string name;
    std::vector<ConnectOutcome> outcomes;
    std::vector<std::string> lines;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::string err;  // empty: Start returns no error
  };
  // clang-format off
  const Case cases[] = {
      {"every attempt fails",
       {lost("e1"), lost("e2"), lost("e3"), lost("e4")},
       {"Conexão perdida: e1", "Tentando reconexão 1/3 em 2s...", "Conexão perdida: e2",
        "Tentando reconexão 2/3 em 4s...", "Conexão perdida: e3", "Tentando reconexão 3/3 em 8s..."},
       {2s, 4s, 8s},
       "falha após 3 tentativas de reconexão: e4"},
      {"a session that served a stream resets the count",
       {lost("e1"), lost("e2"), lost("served", true), lost("e4"), lost("e5"), lost("e6")},
       {"Conexão perdida: e1", "Tentando reconexão 1/3 em 2s...", "Conexão perdida: e2",
        "Tentando reconexão 2/3 em 4s...", "Conexão perdida: served", "Tentando reconexão 1/3 em 2s...",
        "Conexão perdida: e4", "Tentando reconexão 2/3 em 4s...", "Conexão perdida: e5",
        "Tentando reconexão 3/3 em 8s..."},
       {2s, 4s, 2s, 4s, 8s},
       "falha após 3 tentativas de reconexão: e6"},
      {"served sessions keep the tunnel going",
       {lost("a", true), lost("b", true), lost("c", true), lost("d", true), lost("e", true), lost("f"), {false, {}}},
       {"Conexão perdida: a", "Tentando reconexão 1/3 em 2s...", "Conexão perdida: b",
        "Tentando reconexão 1/3 em 2s...", "Conexão perdida: c", "Tentando reconexão 1/3 em 2s...",
        "Conexão perdida: d", "Tentando reconexão 1/3 em 2s...", "Conexão perdida: e",
        "Tentando reconexão 1/3 em 2s...", "Conexão perdida: f", "Tentando reconexão 2/3 em 4s...",
        "Conexão encerrada normalmente."},
       {2s, 2s, 2s, 2s, 2s, 4s},
       ""},
      {"a clean end after failures", {lost("e1"), lost("e2"), {false, {}}},
       {"Conexão perdida: e1", "Tentando reconexão 1/3 em 2s...", "Conexão perdida: e2",
        "Tentando reconexão 2/3 em 4s...", "Conexão encerrada normalmente."},
       {2s, 4s},
       ""},
      {"a clean end at once", {{false, {}}}, {"Conexão encerrada normalmente."}, {}, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so lines of the previous one cannot leak into the comparison.
    LogCapture log;
    // The last scripted outcome must end the run; more calls would be a fault.
    std::deque<ConnectOutcome> script(c.outcomes.begin(), c.outcomes.end());
    std::vector<std::chrono::nanoseconds> sleeps;
    asio::io_context io;
    std::optional<base::Status> result;
    asio::co_spawn(io,
                   supervise(
                       [&script]() -> asio::awaitable<ConnectOutcome> {
                         // A surplus call gets a failure instead of reading an empty deque. The
                         // run then still comes to an end, and the extra lines and sleeps show up
                         // in the comparisons below.
                         if (script.empty()) co_return lost("connect called too often");
                         ConnectOutcome o = std::move(script.front());
                         script.pop_front();
                         co_return o;
                       },
                       [&sleeps](std::chrono::nanoseconds d) -> asio::awaitable<void> {
                         // Notes the delay without waiting, so a run with 2 + 4 + 8 seconds of
                         // backoff takes no real time.
                         sleeps.push_back(d);
                         co_return;
                       }),
                   [&result](std::exception_ptr, base::Status st) { result = std::move(st); });
    // Neither callable waits for anything, so this returns once supervise has finished and
    // reported its status.
    io.run();
    ASSERT_TRUE(result.has_value());
    // Outcomes left over mean that the loop gave up or ended too early.
    EXPECT_TRUE(script.empty()) << script.size() << " outcomes left";
    if (c.err.empty()) {
      EXPECT_TRUE(result->has_value()) << result->error().text();
    } else {
      expectError(*result, c.err);
    }
    expectLines(log.supervisorLines(), c.lines);
    EXPECT_EQ(sleeps, c.sleeps);
  }
}

// ---------------------------------------------------------------------------
// A scripted relay on 127.0.0.1: completes each WebSocket opening handshake
// (RFC 6455 section 4.2.2), sends at most one message and drops the TCP
// connection without a close frame.

struct RelayMessage {
  int opcode = 1;  // 1 text, 2 binary
  std::string data;
};

// What the relay does on one connection after the 101: send the messages,
// optionally wait for the client's first bytes, then drop the connection.
struct RelayTurn {
  // Sent in one write together with the 101 response, so the client may receive them in the same
  // read as the end of the handshake.
  std::vector<RelayMessage> messages;
  bool awaitReply = false;
};

// Without a message the turn is empty: the relay completes the handshake and hangs up at once.
RelayTurn turn(const std::optional<RelayMessage>& first) {
  RelayTurn t;
  if (first) t.messages.push_back(*first);
  return t;
}

// Computes the Sec-WebSocket-Accept value: SHA-1 over the key, taken as text and not decoded,
// followed by the protocol's fixed GUID, then Base64. The 20-byte digest becomes 28 characters
// plus a terminating zero, which fits in out; the returned length leaves the zero out.
std::string acceptKey(std::string_view key) {
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// Pass the name in lower case, as only the head is lowered before the search. The value is cut
// from the original head at the same offsets, because the case of a Base64 key matters. The line
// break at the front of the needle keeps a name from matching in the middle of a line. A missing
// header gives an empty string.
std::string headerValue(std::string_view head, std::string_view name) {
  std::string lower(head);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string needle = "\r\n" + std::string(name) + ":";
  auto at = lower.find(needle);
  if (at == std::string::npos) return {};
  auto start = at + needle.size();
  auto end = head.find("\r\n", start);
  std::string_view v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return std::string(v);
}

// Create the io_context before the relay, since the acceptor belongs to it and must be destroyed
// first. The coroutines work on the members through this, so io must not run on after the relay is
// gone.
class ScriptedRelay {
 public:
  // What to do on the n-th connection (counting from 0).
  using Script = std::function<RelayTurn(int n)>;

  ScriptedRelay(asio::io_context& io, Script script)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)) {
    // The acceptor's constructor has already bound and begun to listen, so a client can connect
    // even before the loop first runs. Port 0 lets the system pick a free port.
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }
  ~ScriptedRelay() { stop(); }
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  // Closing cancels a pending accept, and the loop then leaves through its error check if io is
  // still running. The error_code form does not throw, which suits the call from the destructor.
  void stop() {
    asio::error_code ec;
    acceptor_.close(ec);
  }
  // Needs an open acceptor: after stop() local_endpoint() throws.
  std::string hostPort() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Holds one entry per accepted connection, in order, so its size is also the number of
  // connections made.
  const std::vector<std::string>& targets() const { return targets_; }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asTuple);
      if (ec) co_return;
      // Taken before the slot is added, so the first connection is number 0. The slot stays,
      // empty, even if the client leaves before its request is complete.
      int n = static_cast<int>(targets_.size());
      targets_.emplace_back();
      // Awaited rather than spawned: the next connection is accepted after this one is closed,
      // which keeps script numbers and targets in step.
      co_await serve(std::move(sock), n);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock, int n) {
    asio::streambuf buf;
    auto [ec, len] = co_await asio::async_read_until(sock, buf, "\r\n\r\n", asTuple);
    if (ec) co_return;
    // len runs up to and including the blank line; the buffer may hold more than that.
    std::string head(asio::buffers_begin(buf.data()),
                     asio::buffers_begin(buf.data()) + static_cast<long>(len));
    // The target stands between the first two spaces of the request line, as in "GET
    // /connect?subdomain=app HTTP/1.1".
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    targets_[static_cast<std::size_t>(n)] = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptKey(headerValue(head, "sec-websocket-key")) + "\r\n\r\n";
    RelayTurn t = script_(n);
    for (const auto& msg : t.messages) {
      // 0x80 marks the final fragment, so a text message starts with 0x81 and a binary one with
      // 0x82. Frames from a server are not masked, which leaves the top bit of the length byte
      // clear.
      out += static_cast<char>(0x80 | msg.opcode);
      if (msg.data.size() < 126) {
        out += static_cast<char>(msg.data.size());
      } else {
        // 126 announces a 16-bit length, high byte first: 20006 bytes give 0x4e 0x26. Messages
        // must therefore stay below 65536 bytes.
        out += static_cast<char>(126);
        out += static_cast<char>(msg.data.size() >> 8);
        out += static_cast<char>(msg.data.size() & 0xff);
      }
      out += msg.data;
    }
    co_await asio::async_write(sock, asio::buffer(out), asTuple);
    // Lets the client read the frames and answer before the hang-up. Dropping the connection
    // earlier could break the session before the stream is counted.
    if (t.awaitReply) {
      char reply[64];
      co_await sock.async_read_some(asio::buffer(reply), asTuple);
    }
    asio::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  tcp::acceptor acceptor_;
  Script script_;
  std::vector<std::string> targets_;
};

// Runs one awaitable on io with a bound on the time it may take.
template <class T>
std::optional<T> runFor(asio::io_context& io, asio::awaitable<T> op) {
  // Stays empty if the operation does not finish in time, which the callers check first.
  std::optional<T> result;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr, T v) {
    result = std::move(v);
    // Needed because the relay's loop has an accept pending for as long as it is open; without the
    // stop, run_for would use up its whole 20 seconds in each test.
    io.stop();
  });
  io.run_for(20s);
  return result;
}

// The sleep refers to the caller's vector, which must therefore outlive the client's run. The dial
// timeout is shorter than the bound in runFor, so one stuck dial comes back as an error of the
// client rather than as a missing result.
ClientTestSettings fastSettings(std::vector<std::chrono::nanoseconds>& sleeps) {
  ClientTestSettings s;
  s.sleep = [&sleeps](std::chrono::nanoseconds d) -> asio::awaitable<void> {
    sleeps.push_back(d);
    co_return;
  };
  s.dial.timeout = 10s;
  return s;
}

// The beginning of the first message decides, whether it is text or binary. "ERROR:" is a refusal
// and is reported whole; "CONNECTED:" is a grant whose name ends at the next colon, so
// "CONNECTED:app:extra" gives "app". Both need their colon and exact case. Other messages start
// the session without a log line. In the long refusal the six bytes of "ERROR:" count towards the
// 4096 that are kept.
TEST(Connect, HandshakeMessage) {
  struct Case {
    std::string name;
    std::optional<RelayMessage> first;
    std::vector<std::string>
        lines;  // after "Conectando ao servidor: ..."; HOST stands for the relay
    std::string err;
  };
  // clang-format off
  const Case cases[] = {
      {"refusal", RelayMessage{1, "ERROR:subdomain in use"}, {}, "servidor recusou: ERROR:subdomain in use"},
      {"bare refusal", RelayMessage{1, "ERROR:"}, {}, "servidor recusou: ERROR:"},
      {"binary refusal", RelayMessage{2, "ERROR:x:y"}, {}, "servidor recusou: ERROR:x:y"},
      {"five bytes are no refusal", RelayMessage{1, "ERROR"}, {}, "sessão encerrada: *"},
      {"grant", RelayMessage{1, "CONNECTED:app:extra"}, {"Túnel estabelecido! Acesse via: app.HOST"},
       "sessão encerrada: *"},
      {"bare grant", RelayMessage{1, "CONNECTED:"}, {"Túnel estabelecido! Acesse via: .HOST"}, "sessão encerrada: *"},
      {"binary grant", RelayMessage{2, "CONNECTED:b"}, {"Túnel estabelecido! Acesse via: b.HOST"},
       "sessão encerrada: *"},
      {"nine bytes are no grant", RelayMessage{1, "CONNECTED"}, {}, "sessão encerrada: *"},
      {"case matters", RelayMessage{1, "connected:app"}, {}, "sessão encerrada: *"},
      {"other text", RelayMessage{1, "OK"}, {}, "sessão encerrada: *"},
      {"empty message", RelayMessage{1, ""}, {}, "sessão encerrada: *"},
      {"no first message", std::nullopt, {}, "falha no handshake: *"},
      // Only the first 4096 bytes of the message are kept.
      {"long refusal", RelayMessage{1, "ERROR:" + std::string(20000, 'x')}, {},
       "servidor recusou: ERROR:" + std::string(4096 - 6, 'x')},

  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    asio::io_context io;
    ScriptedRelay relay(io, [&c](int) { return turn(c.first); });
    // The URL's path is replaced by "/connect", while its query is kept behind the subdomain.
    auto client =
        NewClient("http://" + relay.hostPort() + "/ignored?z=1", "http://127.0.0.1:9", "app");
    std::vector<std::chrono::nanoseconds> sleeps;
    client->setTestSettings(fastSettings(sleeps));
    auto outcome = runFor(io, client->connect());
    ASSERT_TRUE(outcome.has_value());
    // A grant alone does not count as connected; no stream was opened in these cases.
    EXPECT_FALSE(outcome->connected);
    expectError(outcome->status, c.err);
    std::vector<std::string> want = {"Conectando ao servidor: ws://" + relay.hostPort() +
                                     "/connect?subdomain=app&z=1"};
    // Takes a copy, as replace edits the line. Each line listed above holds HOST; without it find
    // would return npos and replace would throw.
    for (auto l : c.lines) want.push_back(l.replace(l.find("HOST"), 4, relay.hostPort()));
    expectLines(log.supervisorLines(), want);
    EXPECT_EQ(relay.targets(), std::vector<std::string>{"/connect?subdomain=app&z=1"});
  }
}

// A long handshake message is cut, and the session starts with the message
// after it: the stream that the relay then opens is accepted.
TEST(Connect, LongGrantIsSkippedBeforeTheSession) {
  LogCapture log;
  asio::io_context io;
  // A 12-byte Yamux header: version 0, type 1 (Window Update), flags 1 (SYN), stream 1, length 0.
  // The size is passed explicitly because the bytes begin with a zero, at which a plain C string
  // would end.
  const std::string openStream("\x00\x01\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00", 12);
  ScriptedRelay relay(io, [&](int) {
    return RelayTurn{
        {RelayMessage{1, "CONNECTED:app:" + std::string(20000, 'x')}, RelayMessage{2, openStream}},
        true};
  });
  // With an empty subdomain no query is added, so the URL ends in "/connect".
  auto client = NewClient("http://" + relay.hostPort(), "http://127.0.0.1:9", "");
  std::vector<std::chrono::nanoseconds> sleeps;
  client->setTestSettings(fastSettings(sleeps));
  auto outcome = runFor(io, client->connect());
  ASSERT_TRUE(outcome.has_value());
  // Shows that the 20014-byte grant was consumed to its end: had its remaining bytes reached the
  // session, they would have been read as a Yamux header and the stream would not have been
  // accepted.
  EXPECT_TRUE(outcome->connected);
  expectError(outcome->status, "sessão encerrada: *");
  expectLines(log.supervisorLines(),
              {"Conectando ao servidor: ws://" + relay.hostPort() + "/connect",
               "Túnel estabelecido! Acesse via: app." + relay.hostPort()});
}

// Goes through Start with real connections. The first attempt and three retries make 4; the cases
// that expect 0 connections fail before reaching the relay, yet go through the same count and
// delays.
TEST(Start, GivesUpAfterFourAttempts) {
  struct Case {
    std::string name;
    std::string server;  // HOST stands for the relay
    std::optional<RelayMessage> first;
    // Just the first entry is read, as the attempts of a case fail alike.
    std::vector<std::string> lossLines;  // the loss line's text after "Conexão perdida: "
    int connections;
    std::string err;
  };
  // clang-format off
  const Case cases[] = {
      {"refused every time", "http://HOST", RelayMessage{1, "ERROR:busy"}, {"servidor recusou: ERROR:busy"}, 4,
       "falha após 3 tentativas de reconexão: servidor recusou: ERROR:busy"},
      {"granted but dropped before any stream", "http://HOST", RelayMessage{1, "CONNECTED:app"},
       {"sessão encerrada: *"}, 4, "falha após 3 tentativas de reconexão: sessão encerrada: *"},
      {"server URL does not parse", "http://HOST:x/", RelayMessage{1, "CONNECTED:app"},
       {R"(parse "http://HOST:x/": invalid port ":x" after host)"}, 0,
       R"(falha após 3 tentativas de reconexão: parse "http://HOST:x/": invalid port ":x" after host)"},
      {"relay unreachable", "http://CLOSED", std::nullopt, {"falha ao conectar no servidor: *"}, 0,
       "falha após 3 tentativas de reconexão: falha ao conectar no servidor: *"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    asio::io_context io;
    ScriptedRelay relay(io, [&c](int) { return turn(c.first); });
    // A port that was just free: nothing listens there any more.
    std::string closed;
    {
      tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      closed = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
    }
    // Replaces the first occurrence of each placeholder, which is enough because no string above
    // holds one twice.
    auto subst = [&](std::string s) {
      for (auto [from, to] :
           {std::pair<std::string, std::string>{"HOST", relay.hostPort()}, {"CLOSED", closed}}) {
        if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
      }
      return s;
    };
    std::string server = subst(c.server);
    auto client = NewClient(server, "http://127.0.0.1:9", "");
    std::vector<std::chrono::nanoseconds> sleeps;
    client->setTestSettings(fastSettings(sleeps));
    auto result = runFor(io, client->Start());
    ASSERT_TRUE(result.has_value());
    expectError(*result, subst(c.err));

    // A URL that does not parse fails before the "Conectando" line is logged, so that line is
    // expected only for the others.
    bool parses = base::parseUrl(server).has_value();
    std::vector<std::string> want;
    for (int attempt = 1; attempt <= 4; ++attempt) {
      if (parses) want.push_back("Conectando ao servidor: ws://" + server.substr(7) + "/connect");
      if (c.first && c.first->data.starts_with("CONNECTED:")) {
        want.push_back("Túnel estabelecido! Acesse via: app." + server.substr(7));
      }
      // The last failure becomes the result of Start and is not logged as a loss.
      if (attempt == 4) break;
      want.push_back("Conexão perdida: " + subst(c.lossLines[0]));
      // The shift gives the delays 2, 4 and 8 for attempts 1 to 3.
      want.push_back(fmt::format("Tentando reconexão {}/3 em {}s...", attempt, 1 << attempt));
    }
    // The loop above adds a grant line whenever the scripted message is a grant, even when the
    // client cannot get as far as the relay, so those lines are taken out again.
    if (!parses) {
      // Nothing of the dial or the handshake happens.
      std::erase_if(want, [](const std::string& l) { return l.starts_with("Túnel"); });
    }
    expectLines(log.supervisorLines(), want);
    EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{2s, 4s, 8s}));
    EXPECT_EQ(static_cast<int>(relay.targets().size()), c.connections);
  }
}

// The relay opens one stream (a Yamux Window Update with SYN for stream 1) on
// the second connection only: that session counts as served, so the count of
// failures starts again after it.
TEST(Start, ServedSessionResetsTheCount) {
  LogCapture log;
  asio::io_context io;
  const std::string openStream("\x00\x01\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00", 12);
  ScriptedRelay relay(io, [&](int n) {
    RelayTurn t{{RelayMessage{1, "CONNECTED:app"}}, false};
    if (n == 1) {
      t.messages.push_back(RelayMessage{2, openStream});
      t.awaitReply = true;  // the stream's acknowledgement
    }
    return t;
  });
  auto client = NewClient("http://" + relay.hostPort(), "http://127.0.0.1:9", "");
  std::vector<std::chrono::nanoseconds> sleeps;
  client->setTestSettings(fastSettings(sleeps));
  auto result = runFor(io, client->Start());
  ASSERT_TRUE(result.has_value());
  expectError(*result, "falha após 3 tentativas de reconexão: sessão encerrada: *");
  // Connection 0 fails (1/3, 2s), connection 1 serves a stream and restarts the count (1/3, 2s),
  // connections 2 and 3 fail (2/3 with 4s, 3/3 with 8s), and the loss of connection 4 ends the
  // run. Without the reset it would be over after 4 connections.
  EXPECT_EQ(relay.targets().size(), 5u);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{2s, 2s, 4s, 8s}));
  std::vector<std::string> retries;
  // Keeps the retry lines alone, as they carry the count under test.
  for (const auto& l : log.supervisorLines()) {
    if (l.starts_with("Tentando")) retries.push_back(l);
  }
  EXPECT_EQ(retries, (std::vector<std::string>{
                         "Tentando reconexão 1/3 em 2s...", "Tentando reconexão 1/3 em 2s...",
                         "Tentando reconexão 2/3 em 4s...", "Tentando reconexão 3/3 em 8s..."}));
}

}  // namespace
}  // namespace quorvane::tunnel
