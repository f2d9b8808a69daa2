// The messages of etcd's v3 API that this client sends and reads through
// the JSON gateway (etcd's rpc.proto, as grpc-gateway maps it to JSON: 64-bit
// numbers as decimal strings, bytes in Base64, fields at their default value
// left out). Keys and values here are the raw bytes; the codecs encode and
// decode them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvane::etcd {

// How a request failed: the error's text, and what a caller decides on.
struct Failure {
  base::Error error;
  // The gRPC status code of an answer of etcd's (5: not found, 11: out of
  // range, 14: unavailable...); 0 when etcd gave no answer (the network, a
  // time limit, a reply that could not be read).
  int code = 0;
  // A write that may have taken effect although no answer says so (its
  // request was sent, no answer came back).
  bool maybeApplied = false;

  const std::string& text() const { return error.text(); }
};

template <class T>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> failure(std::string text, int code = 0) {
  return std::unexpected<Failure>(Failure{base::Error(std::move(text)), code, false});
}

// gRPC status codes that callers tell apart.
namespace code {
inline constexpr int invalidArgument = 3;
inline constexpr int deadlineExceeded = 4;
inline constexpr int notFound = 5;
inline constexpr int outOfRange = 11;
inline constexpr int unavailable = 14;
}  // namespace code

struct ResponseHeader {
  std::uint64_t clusterId = 0;
  std::uint64_t memberId = 0;
  std::int64_t revision = 0;
  std::int64_t raftTerm = 0;
};

struct KeyValue {
  std::string key;
  std::string value;
  std::int64_t createRevision = 0;
  std::int64_t modRevision = 0;
  std::int64_t version = 0;
  std::int64_t lease = 0;
};

struct LeaseGrantReply {
  ResponseHeader header;
  std::int64_t id = 0;
  std::int64_t ttl = 0;  // seconds, as granted (etcd may raise a TTL below its minimum)
};

struct KeepAliveReply {
  ResponseHeader header;
  std::int64_t id = 0;
  // Seconds the lease now has; 0 or less: the lease does not exist (it
  // expired, or was revoked).
  std::int64_t ttl = 0;
};

struct TimeToLiveReply {
  ResponseHeader header;
  std::int64_t id = 0;
  std::int64_t ttl = 0;  // seconds left; -1: the lease does not exist
  std::int64_t grantedTtl = 0;
};

struct RangeRequest {
  std::string key;
  std::string rangeEnd;       // empty: the one key; see prefixEnd()
  std::int64_t revision = 0;  // 0: the newest
  std::int64_t limit = 0;
  bool serializable = false;  // false: a linearizable read, through the leader
};

struct RangeReply {
  ResponseHeader header;
  std::vector<KeyValue> kvs;
  bool more = false;
  std::int64_t count = 0;
};

struct PutRequest {
  std::string key;
  std::string value;
  std::int64_t lease = 0;
};

struct PutReply {
  ResponseHeader header;
};

struct Compare {
  enum class Target { version, create, mod, value, lease };
  enum class Result { equal, greater, less, notEqual };
  Target target = Target::create;
  Result result = Result::equal;
  std::string key;
  std::int64_t number = 0;  // for version, create, mod, lease
  std::string value;        // for value
};

struct RequestOp {
  enum class Kind { range, put, deleteRange };
  Kind kind = Kind::range;
  std::string key;
  std::string rangeEnd;    // range and deleteRange
  std::string value;       // put
  std::int64_t lease = 0;  // put
};

struct TxnRequest {
  std::vector<Compare> compare;
  std::vector<RequestOp> success;
  std::vector<RequestOp> failure;
};

struct ResponseOp {
  RequestOp::Kind kind = RequestOp::Kind::range;
  RangeReply range;          // range
  std::int64_t deleted = 0;  // deleteRange
};

struct TxnReply {
  ResponseHeader header;  // header.revision: the store's revision after the txn
  bool succeeded = false;
  std::vector<ResponseOp> responses;
};

struct Member {
  std::uint64_t id = 0;
  std::string name;
  std::vector<std::string> peerUrls;
  std::vector<std::string> clientUrls;
};

struct MemberListReply {
  ResponseHeader header;
  std::vector<Member> members;
};

struct WatchCreate {
  std::string key;
  std::string rangeEnd;
  std::int64_t startRevision = 0;  // 0: from the next change on
  bool progressNotify = true;      // progress messages when the watch is idle
  bool prevKv = false;
};

struct WatchEvent {
  enum class Type { put, del };
  Type type = Type::put;
  KeyValue kv;  // for del: the key and the deletion's mod revision only
  std::optional<KeyValue> prevKv;
};

// One message of a watch stream: the watch was created, events, progress
// (no events: every change up to header.revision was delivered), or the
// watch was canceled (compactRevision > 0: the start revision was compacted
// away; read the range again and watch from its revision).
struct WatchMessage {
  ResponseHeader header;
  std::int64_t watchId = 0;
  bool created = false;
  bool canceled = false;
  std::int64_t compactRevision = 0;
  std::string cancelReason;
  std::vector<WatchEvent> events;
};

// The end of the range of every key that starts with `prefix` (the prefix
// with its last byte below 0xff raised by one, the bytes after it dropped;
// "\0" for a prefix of 0xff bytes only, which means every key from prefix on).
std::string prefixEnd(std::string_view prefix);

}  // namespace quorvane::etcd
