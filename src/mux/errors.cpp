/*
 * Builds every error afresh on each call and keeps no state here. Most carry only a text; the
 * three time-outs go through named factories of base::Error instead, so that more than their
 * wording marks them.
 */
#include "mux/errors.hpp"

namespace quorvane::mux {

base::Error errSessionShutdown() { return base::Error("session shutdown"); }
base::Error errConnectionWriteTimeout() {
  return base::Error::timeout("connection write timeout", true);
}
// Same factory and second argument as the write time-out above, so only the text tells the two
// apart.
base::Error errTimeout() { return base::Error::timeout("i/o deadline reached", true); }
base::Error errKeepAliveTimeout() { return base::Error::keepAliveTimeout("keepalive timeout"); }
base::Error errUnexpectedEof() { return base::Error("unexpected EOF"); }
base::Error errInvalidVersion() { return base::Error("invalid protocol version"); }
base::Error errInvalidMsgType() { return base::Error("invalid msg type"); }
base::Error errDuplicateStream() { return base::Error("duplicate stream initiated"); }
base::Error errUnexpectedFlag() { return base::Error("unexpected flag"); }
base::Error errRecvWindowExceeded() { return base::Error("recv window exceeded"); }
base::Error errStreamClosed() { return base::Error("stream closed"); }
base::Error errConnectionReset() { return base::Error("connection reset"); }
base::Error errRemoteProtoErr() { return base::Error("yamux protocol error"); }
base::Error errRemoteInternalErr() { return base::Error("remote yamux internal error"); }
base::Error errUnexpectedGoAway() { return base::Error("unexpected go away received"); }
base::Error errRemoteGoAway() { return base::Error("remote end is not accepting connections"); }
base::Error errLocalGoAway() { return base::Error("session going away"); }
base::Error errStreamsExhausted() { return base::Error("streams exhausted"); }
base::Error errInvalidStreamId() { return base::Error("invalid stream id"); }

// The right-hand side is a new object, so the match depends wholly on how base::Error defines ==.
// It asks about this one error, not about other ways a session can end.
bool isSessionShutdown(const base::Error& e) { return e == errSessionShutdown(); }

}  // namespace quorvane::mux
