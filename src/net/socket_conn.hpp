// A byte stream over one socket (base::Conn) with the three operations a
// relay needs on the public side beyond reading, writing and closing: stop
// reading, end the sending side, and close with a reset. TcpConn and TlsConn
// are the two kinds; tests put a scripted in-memory stream behind it.
#pragma once

#include "base/conn.hpp"

namespace quorvane::net {

class SocketConn : public base::Conn {
 public:
  // Ends a pending read or wait, and every later read fails.
  virtual void stopReading() = 0;
  // Ends the sending side (FIN; over TLS close_notify first); reading goes on.
  virtual void shutdownSend() = 0;
  // Closes the connection with a reset (RST) instead of an orderly end.
  virtual void reset() = 0;
};

}  // namespace quorvane::net
