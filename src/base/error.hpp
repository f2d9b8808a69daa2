// Error values. Failures travel as values (std::expected), never as exceptions
// across layer boundaries. An error carries the text exactly as it is printed
// and an identity for the few cases code must recognise without reading text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvane::base {

enum class ErrorKind : std::uint8_t {
  other,
  eof,        // the byte stream ended normally; not a failure
  timeout,    // a deadline passed
  keepAliveTimeout,  // no answer to a keep-alive ping in time (also a time-out)
  closed,     // the connection was closed by this side
  connectionReset,   // the peer reset the connection
  wsClose,    // a WebSocket close error with code and reason
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text) : text_(std::move(text)) {}

  // End of stream: text "EOF", recognised by identity only.
  static Error eof();
  // A time-out; `temporary` marks errors a caller may retry or ignore.
  static Error timeout(std::string text, bool temporary = true);
  // The keep-alive ping went unanswered: a time-out that is not temporary.
  static Error keepAliveTimeout(std::string text);
  // Use of a connection this side already closed.
  static Error closed(std::string text = "use of closed network connection");
  // The peer reset the connection ("connection reset by peer").
  static Error connectionReset(std::string text);
  // A WebSocket close error: "websocket: close CODE[ (name)][: reason]".
  static Error wsClose(int code, std::string reason);
  // A plain error that a caller may treat as temporary.
  static Error temporary(std::string text);

  const std::string& text() const noexcept { return text_; }
  bool isEof() const noexcept { return kind_ == ErrorKind::eof; }
  bool isTimeout() const noexcept {
    return kind_ == ErrorKind::timeout || kind_ == ErrorKind::keepAliveTimeout;
  }
  bool isKeepAliveTimeout() const noexcept { return kind_ == ErrorKind::keepAliveTimeout; }
  bool isClosed() const noexcept { return kind_ == ErrorKind::closed; }
  bool isConnectionReset() const noexcept { return kind_ == ErrorKind::connectionReset; }
  bool isWsClose() const noexcept { return kind_ == ErrorKind::wsClose; }
  bool isTemporary() const noexcept { return temporary_; }
  int closeCode() const noexcept { return closeCode_; }

  // "description: inner text", keeping this error's identity.
  Error wrap(std::string_view description) const;
  // "description: inner text" as a plain error with no identity.
  Error wrapPlain(std::string_view description) const;

  friend bool operator==(const Error& a, const Error& b) = default;

 private:
  Error(std::string text, ErrorKind kind) : text_(std::move(text)), kind_(kind) {}

  std::string text_;
  ErrorKind kind_ = ErrorKind::other;
  bool temporary_ = false;
  int closeCode_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The close-code name appended after the code in a close error's text, or "".
std::string_view closeCodeName(int code);

}  // namespace quorvane::base

// %v of an error is its text.
template <>
struct fmt::formatter<quorvane::base::Error> : fmt::formatter<std::string_view> {
  auto format(const quorvane::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
