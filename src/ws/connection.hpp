// An open RFC 6455 connection in either role: framing, masking, control
// frames, closing and (client role) permessage-deflate (RFC 7692) over a TCP
// or TLS stream. A client masks every frame it sends and refuses masked ones;
// a server sends unmasked frames and refuses unmasked ones (RFC 6455 section
// 5.1), both with close code 1002.
//
// Use: one task reads (readMessage, or nextReader + readSome), one task
// writes data messages (writeMessage), and close() may run on any task at any
// time; reads and writes blocked in the network then fail. Everything runs on
// the one io_context that owns the network stream.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.hpp"

namespace quorvane::net {
class NetStream;
}  // namespace quorvane::net

namespace quorvane::ws {

enum class MessageType : int { text = 1, binary = 2 };

struct Message {
  MessageType type;
  std::string data;
};

// Fills its argument with unpredictable bytes (masking keys, handshake key).
// The default draws from OpenSSL's CSPRNG; tests inject a fixed source.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
RandomSource systemRandom();

using net::NetStream;
class Deflater;
class Inflater;
struct FrameHeader;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Role : std::uint8_t { client, server };

  struct Options {
    Role role = Role::client;
    bool compress = false;  // permessage-deflate negotiated (client role only)
    RandomSource random;    // masking keys; systemRandom() when empty (client role)
  };

  // Takes over a network stream on which the opening handshake has completed;
  // bytes the stream buffered behind the handshake are kept (for a server,
  // see NetStream::preload).
  Connection(std::unique_ptr<NetStream> net, Options options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The whole next data message, collected in memory.
  asio::awaitable<base::Result<Message>> readMessage();

  // Starts the next data message (skipping the unread rest of the current
  // one) and gives its type.
  asio::awaitable<base::Result<MessageType>> nextReader();

  // Up to buf.size() bytes of the current message (at least one for a
  // non-empty buffer); base::Error::eof() at the end of the message.
  asio::awaitable<base::Result<std::size_t>> readSome(std::span<char> buf);

  // What nextReader and readSome would give from the bytes already buffered,
  // without waiting: for a reader that can then skip a coroutine round.
  // nextReaderNow starts the next data message only if its frame header is
  // buffered whole (no control frame, fault or compressed message in the
  // way); readNow gives payload bytes of the current uncompressed message
  // that are buffered, or Error::eof() at its end. Both decline (false,
  // nullopt) whenever the waiting call is needed, errors included.
  bool nextReaderNow();
  std::optional<base::Result<std::size_t>> readNow(std::span<char> buf);
  // The end of the current message when all of it has been read, taken as
  // readNow would report it (with end-of-stream), without making that
  // error: true when it ended.
  bool endMessageNow();

  // Completes once the network has bytes for the reader (or its read
  // failed), so a reader can hold no buffer while the connection is idle.
  // At once inside a compressed message: the inflater may hold output.
  asio::awaitable<void> waitReadable();

  // Sends data as one complete message: frames of at most 4096 payload bytes.
  asio::awaitable<base::Status> writeMessage(MessageType type, std::span<const char> data);

  // Sends each element of messages as one complete message of the given
  // type, in order, with the same frames writeMessage would send one by one
  // (a fresh masking key per frame). Whole frames are gathered into batches
  // of up to batchBytes, each handed to the network in one write; control
  // frames may leave between batches. On failure, failedAt is the index of
  // the first message whose delivery is not known. A message's bytes are read
  // only after the latest suspension: while a batch is out, the caller may
  // repoint a message to another buffer with the same bytes.
  asio::awaitable<base::Status> writeMessages(MessageType type,
                                              std::span<const std::span<const char>> messages,
                                              std::size_t& failedAt);

  // The bytes of all pieces, in order, as messages of the given type of at
  // most 4096 bytes each (one frame, FIN set), regardless of where one piece
  // ends and the next begins: for a peer that reads the messages as one byte
  // stream. Batches, failedAt and repointing as for writeMessages. Only the
  // server role joins; a client, or a connection with compression, sends each
  // piece as a message of its own (writeMessages).
  asio::awaitable<base::Status> writeJoined(MessageType type,
                                            std::span<const std::span<const char>> pieces,
                                            std::size_t& failedAt);

  // The closing handshake started by this end with code 1000 (normal
  // closure): sends the close frame, waits (at most 2 s) for the peer's,
  // dropping data messages that arrive meanwhile, then closes the network
  // stream. Needs the read side to itself.
  asio::awaitable<void> closeNormally();

  // Closes the network stream at once without a close frame (for TLS after a
  // bounded close-notify alert). Safe to call more than once.
  void close();

 private:
  enum class Token : std::uint8_t { acquired, timedOut, closed };

  // Reading.
  asio::awaitable<base::Result<int>> advanceFrame();
  asio::awaitable<base::Status> ensureBuffered(std::size_t n);
  asio::awaitable<base::Status> discardPayload();
  asio::awaitable<base::Result<std::size_t>> readRaw(std::span<char> buf);
  asio::awaitable<base::Result<std::size_t>> readInflated(std::span<char> buf);
  asio::awaitable<base::Status> handleControl(int opcode, std::span<const std::uint8_t> payload);
  asio::awaitable<base::Error> protocolError(const std::string& fault);
  base::Error setReadError(base::Error e);
  base::Error netReadError(const std::error_code& ec);

  // Writing.
  asio::awaitable<base::Status> writeFrame(bool fin, bool rsv1, int opcode, std::size_t n);
  asio::awaitable<base::Status> writeCompressed(std::span<const char> data, int opcode);
  asio::awaitable<base::Status> pushPayload(std::span<const std::uint8_t> bytes, bool& first,
                                            int opcode, bool rsv1);
  asio::awaitable<base::Status> writeControl(int opcode, std::span<const std::uint8_t> payload);
  asio::awaitable<Token> acquireToken(std::chrono::steady_clock::time_point deadline);
  void releaseToken();
  base::Error writeFatal(base::Error e);
  base::Error netWriteError(const std::error_code& ec);
  std::uint32_t nextMaskKey();
  std::span<const std::uint8_t> takeBatch();
  // A batched write begins: fails while another data write runs, else sets
  // dataWriting_ (the caller clears it when it ends) and makes sure of bbuf_.
  base::Status beginBatch();
  asio::awaitable<base::Status> writeUnderToken(std::span<const std::uint8_t> frames);

  void unmaskRead(std::span<std::uint8_t> bytes);
  // Turns the read key so that it applies from n bytes further on.
  void turnReadMask(std::size_t n);
  // Server role: unmasks buffered payload of the current message into buf,
  // through continuation frames whose headers are buffered whole; returns
  // how much (0 when nothing is buffered or the next frame needs
  // advanceFrame()).
  std::size_t unmaskBuffered(std::span<char> buf);
  // Takes a data or continuation frame's header into the read state; false
  // when the message grows past what its length can count.
  bool startDataFrame(const FrameHeader& h);

  std::unique_ptr<NetStream> net_;
  RandomSource random_;
  const bool server_;  // the server role
  bool closed_ = false;

  // Write side. Frames are built in wbuf_: the payload starts after room for
  // the largest client header, which is written directly in front of it (a
  // server's header, 4 bytes shorter, ends at the same place).
  static constexpr std::size_t headerRoom = 14;
  static constexpr std::size_t payloadRoom = 4096;
  // Held only while writeMessage runs, so an idle connection holds none
  // (left uninitialised: only what a write put there is sent).
  std::unique_ptr<std::uint8_t[]> wbuf_;
  std::size_t wlen_ = 0;  // payload bytes in wbuf_ (compressed writes)
  alignas(8) std::array<std::uint8_t, headerRoom + 125> cbuf_{};  // control frames
  // Batched writes: whole frames gathered in bbuf_ (allocated on first use,
  // then reused) and sent with one write once batchBytes are reached.
  static constexpr std::size_t batchBytes = 256 * 1024;
  std::unique_ptr<std::uint8_t[]> bbuf_;
  std::size_t blen_ = 0;
  bool tokenHeld_ = false;                      // the write token
  std::vector<asio::steady_timer*> waiters_;    // tasks waiting for the token
  bool writeInProgress_ = false;                // a frame is on its way to the network
  bool dataWriting_ = false;                    // a writeMessage call is running
  std::optional<base::Error> writeErr_;         // sticky
  asio::steady_timer ctrlTimer_;                // a control frame's write deadline
  std::uint64_t ctrlGen_ = 0;
  bool ctrlTimedOut_ = false;
  asio::steady_timer closeTimer_;               // bounds the TLS close-notify
  std::unique_ptr<Deflater> deflater_;
  std::unique_ptr<std::array<std::uint8_t, payloadRoom>> zbuf_;  // deflate output
  std::array<std::uint8_t, 4> hold_{};          // the last deflate bytes seen so far
  std::size_t holdLen_ = 0;

  // Read side.
  std::int64_t remaining_ = 0;  // payload left in the current frame
  std::uint32_t readMask_ = 0;  // server role: the current frame's key, turned to
                                // where its unread payload starts
  bool readFinal_ = true;       // final fragment of the current message seen
  std::int64_t msgLength_ = 0;  // running length of the current message
  bool inMessage_ = false;      // readSome delivers the current message
  bool msgCompressed_ = false;
  bool inflateEnded_ = false;
  std::size_t tailPos_ = 0;
  std::optional<base::Error> readErr_;  // sticky
  std::unique_ptr<Inflater> inflater_;
  std::array<std::uint8_t, 125> ctrlPayload_{};
};

}  // namespace quorvane::ws
