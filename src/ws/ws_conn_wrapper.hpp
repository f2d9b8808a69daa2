// A WebSocket connection (either role) as a plain byte stream: the transport
// under a Yamux session, on the client's side and on the relay's.
//
// On the way in, message boundaries are erased: the payloads of successive
// data messages (text or binary alike) form one continuous byte stream. One
// read never returns bytes of two messages, and an empty message yields
// nothing. On the way out every write is exactly one binary message. Errors of
// the WebSocket connection pass through unchanged; in particular the adapter
// never reports end-of-stream itself: a lost connection is the close error of
// code 1006, a received close frame the close error of its code.
//
// Not safe for two concurrent reads or two concurrent writes; the session's
// receive task is the only reader and its send task the only writer. Nothing
// is buffered or copied here: reads land in the caller's buffer and writes hand
// the caller's bytes to the connection (a batch of writes is framed into the
// connection's own reused buffer and sent in one network write).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/conn.hpp"
#include "base/error.hpp"
#include "ws/connection.hpp"

namespace quorvane::ws {

// WsConn is Connection in the program; tests give it a scripted stand-in
// with the same four operations (nextReader, readSome, writeMessage, close).
template <class WsConn>
class basicWsConnWrapper final : public base::Conn {
 public:
  explicit basicWsConnWrapper(std::shared_ptr<WsConn> conn) : conn_(std::move(conn)) {}

  // The calls that only pass on to the connection return its own awaitable,
  // without a task of their own in between.
  asio::awaitable<void> waitReadable() override {
    if constexpr (requires { conn_->waitReadable(); }) {
      return conn_->waitReadable();
    } else {
      return base::Conn::waitReadable();
    }
  }

  asio::awaitable<base::Result<std::size_t>> read(std::span<char> buf) override {
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
      if (!reader_) {
        // The message type is not looked at: text is read as bytes too.
        auto next = co_await conn_->nextReader();
        if (!next) co_return std::unexpected(std::move(next.error()));
        reader_ = true;
      }
      auto n = co_await conn_->readSome(buf);
      if (n) {
        if (*n > 0) co_return *n;
        continue;  // an empty fragment: keep reading this message
      }
      if (n.error().isEof()) {
        // End of this message; an empty one is skipped without a result.
        reader_ = false;
        continue;
      }
      co_return std::unexpected(std::move(n.error()));
    }
  }

  // Bytes already buffered, across the ends of messages, without waiting;
  // nullopt for anything else (errors included: read() reports them). A
  // stand-in without the connection's own readNow never answers.
  std::optional<base::Result<std::size_t>> readNow(std::span<char> buf) override {
    if constexpr (requires { conn_->readNow(buf); }) {
      if (buf.empty()) return std::nullopt;
      for (;;) {
        if (!reader_) {
          if (!conn_->nextReaderNow()) return std::nullopt;
          reader_ = true;
        }
        if constexpr (requires { conn_->endMessageNow(); }) {
          // The usual end of a message, without an error value made for it.
          if (conn_->endMessageNow()) {
            reader_ = false;
            continue;
          }
        }
        auto n = conn_->readNow(buf);
        if (!n) return std::nullopt;
        if (*n) return **n > 0 ? n : std::nullopt;
        if (!n->error().isEof()) return std::nullopt;
        reader_ = false;  // the end of this message
      }
    } else {
      return std::nullopt;
    }
  }

  asio::awaitable<base::Result<std::size_t>> write(std::span<const char> data) override {
    auto st = co_await conn_->writeMessage(MessageType::binary, data);
    if (!st) co_return std::unexpected(std::move(st.error()));
    co_return data.size();
  }

  // Each piece is one binary message; a connection that can gather frames
  // sends them together, others (the tests' stand-ins) one by one.
  asio::awaitable<base::Status> writeBatch(std::span<const std::span<const char>> pieces,
                                           std::size_t& failedAt) override {
    if constexpr (requires { conn_->writeMessages(MessageType::binary, pieces, failedAt); }) {
      return conn_->writeMessages(MessageType::binary, pieces, failedAt);
    } else {
      return base::Conn::writeBatch(pieces, failedAt);
    }
  }

  // The pieces as one byte stream, cut into messages by the connection (see
  // Connection::writeJoined); a stand-in without it sends them one by one.
  asio::awaitable<base::Status> writeJoined(std::span<const std::span<const char>> pieces,
                                            std::size_t& failedAt) override {
    if constexpr (requires { conn_->writeJoined(MessageType::binary, pieces, failedAt); }) {
      return conn_->writeJoined(MessageType::binary, pieces, failedAt);
    } else {
      return writeBatch(pieces, failedAt);
    }
  }

  // Closes the network stream at once, without a close frame.
  asio::awaitable<base::Status> close() override {
    if constexpr (std::is_void_v<decltype(conn_->close())>) {
      conn_->close();
      co_return base::Status{};
    } else {
      co_return conn_->close();
    }
  }

 private:
  std::shared_ptr<WsConn> conn_;
  bool reader_ = false;  // a message is being read
};

// The adapter over the program's WebSocket connection, compiled once in
// ws_conn_wrapper.cpp.
extern template class basicWsConnWrapper<Connection>;
using wsConnWrapper = basicWsConnWrapper<Connection>;

}  // namespace quorvane::ws
