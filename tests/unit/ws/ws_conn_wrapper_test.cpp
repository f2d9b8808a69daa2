/*
 * Drives the WebSocket wrapper against an in-memory connection and checks how message boundaries,
 * errors, writes and close come through its byte-stream interface. A test queues messages on the
 * fake, shares it with a wrapper, then runs each wrapper coroutine to completion on a private
 * event loop. Reads pass from the wrapper to the fake, which first hands over a message and then
 * its pieces until end-of-stream. Because the test keeps its own pointer to the fake, it can
 * inspect recorded writes, call counts and the closed flag afterwards.
 */
#include "ws/ws_conn_wrapper.hpp"

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quorvane::ws {
namespace {

using base::Error;

// A scripted WebSocket connection: incoming messages (each delivered by its
// message reader in the given pieces), then an end error; outgoing messages
// are recorded.
struct FakeWsConn {
  struct Incoming {
    MessageType type = MessageType::binary;
    std::deque<std::string> pieces;     // what successive reads of the message reader give
    std::optional<Error> failInside;    // the message reader fails after its pieces
  };
  struct Outgoing {
    MessageType type;
    std::string data;
  };

  std::deque<Incoming> incoming;
  // Set by nextReader and left in place once its pieces run out, so further readSome calls keep
  // giving the same end-of-stream or failure until another message replaces it.
  std::optional<Incoming> current;
  // Given by nextReader once the queue is empty, and again on each later call. Tests overwrite it
  // to choose how the connection ends.
  Error endError = Error::wsClose(1006, "unexpected EOF");
  std::optional<Error> writeError;
  std::vector<Outgoing> written;
  int nextReaderCalls = 0;
  bool closed = false;

  // Empty data queues a message with no pieces, so its first readSome gives end-of-stream at once.
  // That differs from a message holding one empty piece, which first yields a successful read of 0
  // bytes.
  void add(std::string data, MessageType type = MessageType::binary) {
    Incoming m;
    m.type = type;
    if (!data.empty()) m.pieces.push_back(std::move(data));
    incoming.push_back(std::move(m));
  }

  asio::awaitable<base::Result<MessageType>> nextReader() {
    // Counted before the empty check, so the call that reports the end of the connection is
    // included.
    ++nextReaderCalls;
    if (incoming.empty()) co_return std::unexpected(endError);
    current = std::move(incoming.front());
    incoming.pop_front();
    co_return current->type;
  }

  // Takes bytes from the front piece only, so one call never joins two pieces even if the buffer
  // has room. With a 4-byte buffer, the piece "0123456789" comes out as 4, 4 and 2 bytes, and the
  // call after that gives end-of-stream.
  asio::awaitable<base::Result<std::size_t>> readSome(std::span<char> buf) {
    if (!current) co_return std::unexpected(Error("read without a message reader"));
    auto& pieces = current->pieces;
    if (pieces.empty()) {
      // The failure takes the place of end-of-stream and appears only after the pieces are used
      // up, so the bytes before it are still delivered.
      if (current->failInside) co_return std::unexpected(*current->failInside);
      co_return std::unexpected(Error::eof());
    }
    std::string& piece = pieces.front();
    std::size_t n = std::min(buf.size(), piece.size());
    std::copy_n(piece.data(), n, buf.data());
    piece.erase(0, n);
    // An empty piece is dropped here too, after a successful read of 0 bytes; otherwise it would
    // stay at the front and block the pieces behind it.
    if (piece.empty()) pieces.pop_front();
    co_return n;
  }

  asio::awaitable<base::Status> writeMessage(MessageType type, std::span<const char> data) {
    // Checked before recording, so a failed write leaves nothing in `written`.
    if (writeError) co_return std::unexpected(*writeError);
    written.push_back({type, std::string(data.begin(), data.end())});
    co_return base::Status{};
  }

  void close() { closed = true; }
};

using Wrapper = basicWsConnWrapper<FakeWsConn>;

// Runs one coroutine to its end and returns its result. Each call has its own io_context, so
// anything that must last between reads lives in the wrapper and the fake, not in the loop.
template <class T>
T runOne(asio::awaitable<T> op) {
  asio::io_context ctx;
  // Optional because the result type need not be default-constructible; it is filled when the
  // operation completes.
  std::optional<T> out;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
                 asio::detached);
  // Blocks until no work is left, which keeps the locals captured by reference alive while the
  // coroutine uses them.
  ctx.run();
  return std::move(*out);
}

// Reads with a buffer of `bufSize` until the first error; returns every read's bytes.
std::vector<std::string> readAll(Wrapper& w, std::size_t bufSize, std::optional<Error>* lastError) {
  std::vector<std::string> reads;
  std::vector<char> buf(bufSize);
  // The bound turns a wrapper that never reports an error into a test failure instead of a hang.
  for (int i = 0; i < 10000; ++i) {
    auto n = runOne(w.read(buf));
    if (!n) {
      if (lastError) *lastError = n.error();
      return reads;
    }
    EXPECT_GT(*n, 0u) << "a read returned nothing";
    reads.emplace_back(buf.data(), *n);
  }
  ADD_FAILURE() << "reads did not end";
  return reads;
}

// The 16-byte buffer could hold all 7 bytes, so two separate reads show that the wrapper stops at
// the message end rather than filling the buffer.
TEST(WsConnWrapper, ReadsNeverMixTwoMessages) {
  auto conn = std::make_shared<FakeWsConn>();
  conn->add("abc");
  conn->add("defg");
  Wrapper w(conn);
  std::optional<Error> err;
  auto reads = readAll(w, 16, &err);
  EXPECT_EQ(reads, (std::vector<std::string>{"abc", "defg"}));
  ASSERT_TRUE(err);
  // The end of the connection is its close error, passed on unchanged, never end-of-stream.
  EXPECT_EQ(*err, Error::wsClose(1006, "unexpected EOF"));
  // End-of-stream from a message reader only marks the end of one message, so it must not reach
  // the caller as the end of the connection.
  EXPECT_FALSE(err->isEof());
  EXPECT_EQ(err->text(), "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST(WsConnWrapper, LongMessageIsReadInBufferSizedPiecesBeforeTheNext) {
  auto conn = std::make_shared<FakeWsConn>();
  conn->add("0123456789");
  conn->add("xy");
  Wrapper w(conn);
  auto reads = readAll(w, 4, nullptr);
  // The third read returns 2 bytes although the buffer has room for 4, because "xy" belongs to the
  // next message.
  EXPECT_EQ(reads, (std::vector<std::string>{"0123", "4567", "89", "xy"}));
}

TEST(WsConnWrapper, EmptyMessagesAreSkippedAndTextIsReadAsBytes) {
  auto conn = std::make_shared<FakeWsConn>();
  conn->add("ab");
  conn->add("");
  conn->add("");
  conn->add("cd", MessageType::text);
  Wrapper w(conn);
  auto reads = readAll(w, 16, nullptr);
  EXPECT_EQ(reads, (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(conn->nextReaderCalls, 5);  // four messages, then the end
}

// Messages delivered in pieces (fragments) and read with buffers of several
// sizes: the bytes come out whole and in order, and every read lies inside one
// message.
TEST(WsConnWrapper, FragmentedMessagesWithAnyBufferSize) {
  const std::vector<std::vector<std::string>> messages = {
      {"hel", "lo", "", " world"}, {""}, {"x"}, {"0123456789abcdef", "ghij"}, {"", "", "z"}};
  for (std::size_t bufSize : {1u, 2u, 3u, 7u, 16u, 4096u}) {
    SCOPED_TRACE(bufSize);
    auto conn = std::make_shared<FakeWsConn>();
    std::string all;
    // For the messages above these are 11, 11, 12, 32 and 33; the empty message repeats the offset
    // before it.
    std::vector<std::size_t> ends;  // offsets where messages end
    for (const auto& pieces : messages) {
      FakeWsConn::Incoming m;
      for (const auto& p : pieces) {
        m.pieces.push_back(p);
        all += p;
      }
      conn->incoming.push_back(std::move(m));
      ends.push_back(all.size());
    }
    Wrapper w(conn);
    auto reads = readAll(w, bufSize, nullptr);
    std::string joined;
    for (const auto& r : reads) {
      std::size_t start = joined.size();
      joined += r;
      for (std::size_t end : ends) {
        // Both comparisons are strict, so a read may start or stop exactly at a message end. A
        // read of [5,11) passes, while [5,12) fails because 11 lies inside it.
        EXPECT_FALSE(start < end && end < joined.size()) << "read [" << start << "," << joined.size()
                                                         << ") spans a message end at " << end;
      }
      EXPECT_LE(r.size(), bufSize);
    }
    EXPECT_EQ(joined, all);
  }
}

TEST(WsConnWrapper, ErrorsPassThroughUnchanged) {
  const Error closeFrame = Error::wsClose(1001, "going away");
  const Error protocol("websocket: bad opcode 3");

  {  // a close frame from the relay while waiting for the next message
    auto conn = std::make_shared<FakeWsConn>();
    conn->add("a");
    conn->endError = closeFrame;
    Wrapper w(conn);
    std::optional<Error> err;
    EXPECT_EQ(readAll(w, 8, &err), (std::vector<std::string>{"a"}));
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, closeFrame);
    EXPECT_TRUE(err->isWsClose());
    EXPECT_EQ(err->closeCode(), 1001);
  }
  {  // a failure inside a message, after some of its bytes
    auto conn = std::make_shared<FakeWsConn>();
    FakeWsConn::Incoming m;
    m.pieces = {"part"};
    // The first read succeeds with "part" and the error arrives on the next one, so bytes already
    // received are not lost.
    m.failInside = protocol;
    conn->incoming.push_back(m);
    Wrapper w(conn);
    std::optional<Error> err;
    EXPECT_EQ(readAll(w, 8, &err), (std::vector<std::string>{"part"}));
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, protocol);
  }
}

TEST(WsConnWrapper, EachWriteIsOneBinaryMessage) {
  auto conn = std::make_shared<FakeWsConn>();
  Wrapper w(conn);
  // The 12-byte header and 5-byte payload go out in separate writes and must be recorded as two
  // messages, neither merged nor held back.
  const std::string header(12, '\x01');
  const std::string payload = "hello";
  auto n1 = runOne(w.write(header));
  auto n2 = runOne(w.write(payload));
  ASSERT_TRUE(n1 && n2);
  EXPECT_EQ(*n1, 12u);
  EXPECT_EQ(*n2, 5u);
  ASSERT_EQ(conn->written.size(), 2u);
  EXPECT_EQ(conn->written[0].type, MessageType::binary);
  EXPECT_EQ(conn->written[0].data, header);
  EXPECT_EQ(conn->written[1].type, MessageType::binary);
  EXPECT_EQ(conn->written[1].data, payload);
}

TEST(WsConnWrapper, FailedWriteReportsTheConnectionError) {
  auto conn = std::make_shared<FakeWsConn>();
  conn->writeError = Error::closed();
  Wrapper w(conn);
  auto n = runOne(w.write(std::string("abc")));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), Error::closed());
  EXPECT_TRUE(conn->written.empty());
}

TEST(WsConnWrapper, CloseClosesTheConnection) {
  auto conn = std::make_shared<FakeWsConn>();
  Wrapper w(conn);
  EXPECT_TRUE(runOne(w.close()));
  EXPECT_TRUE(conn->closed);
}

}  // namespace
}  // namespace quorvane::ws
