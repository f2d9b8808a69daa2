// Parsers of the JSON that etcd's gateway answers with. Pure: each takes the
// whole body of one answer (or one message of a stream) and returns what it
// says, or a Failure:
// - an answer of etcd's that reports an error, {"error":"...","message":
//   "...","code":N} (the body of a non-200 answer) or, inside a stream,
//   {"error":{"grpc_code":N,"message":"...",...}}: "etcd: MESSAGE" with the
//   code;
// - anything else that is not the expected message: "etcd: malformed reply:
//   WHY" with code 0.
// Fields left out mean their default (0, false, empty), as the gateway
// leaves them out; a field of the wrong type, a 64-bit number that is not
// one, and a key or value that is not Base64 are malformed.
#pragma once

#include <cstddef>
#include <string_view>

#include "etcd/messages.hpp"

namespace quorvane::etcd {

// A larger body is refused before parsing ("larger than N bytes").
inline constexpr std::size_t maxReplyBytes = 16 * 1024 * 1024;

Result<LeaseGrantReply> parseLeaseGrant(std::string_view body);
// One message of the keep-alive stream ({"result":{...}}).
Result<KeepAliveReply> parseKeepAlive(std::string_view body);
Result<TimeToLiveReply> parseTimeToLive(std::string_view body);
Result<ResponseHeader> parseLeaseRevoke(std::string_view body);
Result<RangeReply> parseRange(std::string_view body);
Result<PutReply> parsePut(std::string_view body);
Result<TxnReply> parseTxn(std::string_view body);
Result<MemberListReply> parseMemberList(std::string_view body);
// One message of the watch stream ({"result":{...}}).
Result<WatchMessage> parseWatchMessage(std::string_view body);

// The failure a non-200 answer reports: the gateway's error object, or
// "etcd: HTTP STATUS" when its body is not one.
Failure parseErrorReply(int status, std::string_view body);

}  // namespace quorvane::etcd
