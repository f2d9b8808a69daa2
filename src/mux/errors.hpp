// The fixed error texts of the Yamux session and its streams.
#pragma once

#include "base/error.hpp"

namespace quorvane::mux {

base::Error errSessionShutdown();         // "session shutdown"
base::Error errConnectionWriteTimeout();  // "connection write timeout" (time-out)
base::Error errTimeout();                 // "i/o deadline reached" (time-out)
base::Error errKeepAliveTimeout();        // "keepalive timeout" (keep-alive time-out)
base::Error errUnexpectedEof();           // "unexpected EOF"
base::Error errInvalidVersion();          // "invalid protocol version"
base::Error errInvalidMsgType();          // "invalid msg type"
base::Error errDuplicateStream();         // "duplicate stream initiated"
base::Error errUnexpectedFlag();          // "unexpected flag"
base::Error errRecvWindowExceeded();      // "recv window exceeded"
base::Error errStreamClosed();            // "stream closed"
base::Error errConnectionReset();         // "connection reset"
base::Error errRemoteProtoErr();          // "yamux protocol error"
base::Error errRemoteInternalErr();       // "remote yamux internal error"
base::Error errUnexpectedGoAway();        // "unexpected go away received"

bool isSessionShutdown(const base::Error& e);

}  // namespace quorvane::mux
