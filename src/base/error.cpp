/*
 * Builds error values that pair printable text with a kind, a temporary mark and a close code, so
 * that callers can tell cases apart without parsing text.
 */
#include "base/error.hpp"

#include <fmt/format.h>

namespace quorvane::base {

Error Error::eof() { return Error("EOF", ErrorKind::eof); }

Error Error::timeout(std::string text, bool temporary) {
  Error e(std::move(text), ErrorKind::timeout);
  e.temporary_ = temporary;
  return e;
}

Error Error::keepAliveTimeout(std::string text) {
  return Error(std::move(text), ErrorKind::keepAliveTimeout);
}

Error Error::closed(std::string text) { return Error(std::move(text), ErrorKind::closed); }

Error Error::connectionReset(std::string text) {
  return Error(std::move(text), ErrorKind::connectionReset);
}

// The kind stays `other`, so isTemporary() holds but isTimeout() does not.
Error Error::temporary(std::string text) {
  Error e(std::move(text));
  e.temporary_ = true;
  return e;
}

std::string_view closeCodeName(int code) {
  switch (code) {
    case 1000: return " (normal)";
    case 1001: return " (going away)";
    case 1002: return " (protocol error)";
    case 1003: return " (unsupported data)";
    case 1005: return " (no status)";
    case 1006: return " (abnormal closure)";
    case 1007: return " (invalid payload data)";
    case 1008: return " (policy violation)";
    case 1009: return " (message too big)";
    case 1010: return " (mandatory extension missing)";
    case 1011: return " (internal server error)";
    case 1015: return " (TLS handshake error)";
    default: return "";
  }
}

// Code 1001 with reason "bye" gives "websocket: close 1001 (going away): bye"; 4000 with no reason
// gives just "websocket: close 4000". The names carry their own leading space, so an unknown code
// leaves no gap.
Error Error::wsClose(int code, std::string reason) {
  std::string text = fmt::format("websocket: close {}{}", code, closeCodeName(code));
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  Error e(std::move(text), ErrorKind::wsClose);
  e.closeCode_ = code;
  return e;
}

// Copies the whole error and replaces only the text, so kind, temporary mark and close code
// survive.
Error Error::wrap(std::string_view description) const {
  Error e = *this;
  e.text_ = fmt::format("{}: {}", description, text_);
  return e;
}

// Starts from a new error, so even a temporary mark is dropped.
Error Error::wrapPlain(std::string_view description) const {
  return Error(fmt::format("{}: {}", description, text_));
}

}  // namespace quorvane::base
