// An open RFC 6455 client connection: framing, masking, control frames,
// closing and permessage-deflate (RFC 7692) over a TCP or TLS stream.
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

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.hpp"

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

class NetStream;
class Deflater;
class Inflater;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Options {
    bool compress = false;  // permessage-deflate negotiated
    RandomSource random;    // masking keys; systemRandom() when empty
  };

  // Takes over a network stream on which the opening handshake has completed;
  // bytes the stream buffered behind the handshake response are kept.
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

  // Sends data as one complete message: frames of at most 4096 payload bytes.
  asio::awaitable<base::Status> writeMessage(MessageType type, std::span<const char> data);

  // Closes the network stream at once without a close frame (for TLS after a
  // bounded close-notify alert). Safe to call more than once.
  void close();

 private:
  struct FrameStart;
  enum class Fill : std::uint8_t { ok, eof, error };

  asio::awaitable<base::Result<int>> advanceFrame();
  asio::awaitable<base::Status> readExact(std::uint8_t* out, std::size_t n);
  asio::awaitable<base::Status> discard(std::int64_t n);
  asio::awaitable<base::Result<std::size_t>> readRaw(std::span<char> buf);
  asio::awaitable<base::Result<std::size_t>> readInflated(std::span<char> buf);
  asio::awaitable<base::Status> handleControl(int opcode, std::span<const std::uint8_t> payload);
  asio::awaitable<base::Error> protocolError(std::string fault);
  base::Error setReadError(base::Error e);
  base::Error netReadError(const base::Error& e);

  asio::awaitable<base::Status> writeFrame(bool fin, bool rsv1, int opcode, std::size_t n);
  asio::awaitable<base::Status> writeControl(int opcode, std::span<const std::uint8_t> payload);
  asio::awaitable<base::Status> flushPayload(std::span<const char> data, bool& first, int opcode,
                                             bool rsv1, bool last);
  asio::awaitable<bool> acquireToken(std::optional<std::chrono::steady_clock::time_point> deadline);
  void releaseToken();
  base::Error writeFatal(base::Error e);
  std::optional<base::Error> stickyWriteError() const { return writeErr_; }

  std::unique_ptr<NetStream> net_;
  RandomSource random_;
  bool closed_ = false;

  // Write side.
  static constexpr std::size_t headerRoom = 14;
  static constexpr std::size_t payloadRoom = 4096;
  alignas(8) std::array<std::uint8_t, headerRoom + payloadRoom> wbuf_{};
  std::size_t wlen_ = 0;                      // payload bytes buffered in wbuf_
  alignas(8) std::array<std::uint8_t, headerRoom + 125> cbuf_{};  // control frames
  bool tokenHeld_ = false;
  bool writeInProgress_ = false;              // a frame is on its way to the network
  bool dataWriting_ = false;                  // a writeMessage call is running
  std::array<asio::steady_timer*, 4> waiters_{};
  std::optional<base::Error> writeErr_;
  std::unique_ptr<Deflater> deflater_;

  // Read side.
  std::int64_t remaining_ = 0;   // payload left in the current frame
  bool readFinal_ = true;        // final fragment of the current message seen
  std::int64_t msgLength_ = 0;   // running length of the current message
  bool inMessage_ = false;       // readSome refers to a live message
  bool msgCompressed_ = false;
  bool tailFed_ = false;
  std::optional<base::Error> readErr_;
  std::unique_ptr<Inflater> inflater_;
  std::array<std::uint8_t, 125> ctrlPayload_{};
};

}  // namespace quorvane::ws
