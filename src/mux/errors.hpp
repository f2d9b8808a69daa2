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
base::Error errRemoteGoAway();            // "remote end is not accepting connections"
base::Error errLocalGoAway();             // "session going away"
base::Error errStreamsExhausted();        // "streams exhausted"
base::Error errInvalidStreamId();         // "invalid stream id"

bool isSessionShutdown(const base::Error& e);

}  // namespace quorvane::mux
