/*
 * Parses the JSON bodies of etcd's replies into the structs of messages.hpp. The reply parsers
 * give read() a checked object, straight from object() or unwrapped by streamMessage(), and a
 * lambda that fills the struct through a Reader. The Reader notes the first fault and goes on with
 * default values, so the lambdas need not test after each field; read() drops the struct if there
 * was a fault. parseErrorReply() works differently: it makes a Failure of whatever it can read in
 * an error body.
 */
#include "etcd/replies.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>

#include "base/base64.hpp"

namespace quorvane::etcd {
namespace {

using nlohmann::json;

// Reading one message: the first fault found ends it, with its description.
class Reader {
 public:
  bool ok() const { return !why_; }
  // To be called only after a fault: why_ is empty while ok() holds.
  const std::string& why() const { return *why_; }
  void fault(std::string why) {
    if (!why_) why_ = std::move(why);
  }

  // The object member `name`, or null when left out (or j is no object: the
  // caller checks the message itself).
  static const json* member(const json& j, const char* name) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(name);
    // An explicit null counts as left out. The pointer leads into j and is good only as long as j
    // lives.
    return it == j.end() || it->is_null() ? nullptr : &*it;
  }

  // Takes a JSON number or the gateway's decimal string. A field left out gives 0 without a fault,
  // because the gateway omits default values; anything that no branch returns for reaches the
  // fault at the end.
  template <class Int>
  Int integer(const json& j, const char* name) {
    const json* v = member(j, name);
    if (v == nullptr) return 0;
    if (v->is_number_integer()) {
      if constexpr (std::is_unsigned_v<Int>) {
        if (v->is_number_unsigned()) return v->get<Int>();
        if (v->get<std::int64_t>() >= 0) return static_cast<Int>(v->get<std::int64_t>());
      } else {
        // The JSON parser stores a number without a minus sign as unsigned, so positive values for
        // a signed field arrive here. 9223372036854775808 is one above INT64_MAX and falls through
        // to the fault.
        if (v->is_number_unsigned()) {
          if (v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<Int>(v->get<std::uint64_t>());
        } else {
          return v->get<Int>();
        }
      }
    } else if (v->is_string()) {
      const std::string& s = v->get_ref<const std::string&>();
      Int n = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      // The whole string must be used up: "12x" stops at the x and is a fault, as are an empty
      // string and a number too large for Int.
      if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return n;
    }
    fault(fmt::format("{} is not a 64-bit number", name));
    return 0;
  }

  bool boolean(const json& j, const char* name) {
    const json* v = member(j, name);
    if (v == nullptr) return false;
    if (!v->is_boolean()) {
      fault(fmt::format("{} is not true or false", name));
      return false;
    }
    return v->get<bool>();
  }

  std::string text(const json& j, const char* name) {
    const json* v = member(j, name);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      fault(fmt::format("{} is not a string", name));
      return {};
    }
    return v->get<std::string>();
  }

  std::string bytes(const json& j, const char* name) {
    std::string b64 = text(j, name);
    // When the value is not a string, text() has already noted that fault, and it stands whatever
    // comes of decoding the empty text.
    auto decoded = base::base64Decode(b64);
    if (!decoded) {
      fault(fmt::format("{} is not Base64", name));
      return {};
    }
    return std::move(*decoded);
  }

  // The array member `name` (empty when left out).
  const json& array(const json& j, const char* name) {
    // Static because a reference is returned: callers loop over it after this function has ended.
    static const json none = json::array();
    const json* v = member(j, name);
    if (v == nullptr) return none;
    if (!v->is_array()) {
      fault(fmt::format("{} is not an array", name));
      return none;
    }
    return *v;
  }

  // The object member `name` (an empty object when left out).
  const json& object(const json& j, const char* name) {
    static const json none = json::object();
    const json* v = member(j, name);
    if (v == nullptr) return none;
    if (!v->is_object()) {
      fault(fmt::format("{} is not an object", name));
      return none;
    }
    return *v;
  }

  std::vector<std::string> strings(const json& j, const char* name) {
    std::vector<std::string> out;
    for (const auto& s : array(j, name)) {
      if (!s.is_string()) {
        fault(fmt::format("{} holds a value that is not a string", name));
        return {};
      }
      out.push_back(s.get<std::string>());
    }
    return out;
  }

  ResponseHeader header(const json& j) {
    // With the header left out this is an empty object, and every field below reads as 0.
    const json& h = object(j, "header");
    ResponseHeader out;
    out.clusterId = integer<std::uint64_t>(h, "cluster_id");
    out.memberId = integer<std::uint64_t>(h, "member_id");
    out.revision = integer<std::int64_t>(h, "revision");
    out.raftTerm = integer<std::int64_t>(h, "raft_term");
    return out;
  }

  KeyValue keyValue(const json& j) {
    KeyValue kv;
    // Checked here because member() treats a value that is not an object as one with all its
    // members left out, which would pass for an empty key-value.
    if (!j.is_object()) {
      fault("a key-value is not an object");
      return kv;
    }
    kv.key = bytes(j, "key");
    kv.value = bytes(j, "value");
    kv.createRevision = integer<std::int64_t>(j, "create_revision");
    kv.modRevision = integer<std::int64_t>(j, "mod_revision");
    kv.version = integer<std::int64_t>(j, "version");
    kv.lease = integer<std::int64_t>(j, "lease");
    return kv;
  }

  RangeReply range(const json& j) {
    RangeReply r;
    r.header = header(j);
    for (const auto& kv : array(j, "kvs")) r.kvs.push_back(keyValue(kv));
    r.more = boolean(j, "more");
    r.count = integer<std::int64_t>(j, "count");
    return r;
  }

 private:
  std::optional<std::string> why_;
};

// Code 0 says that no status of etcd's could be read, so callers cannot take this for an answer
// such as "not found".
Failure malformed(std::string_view why) {
  return Failure{base::Error(fmt::format("etcd: malformed reply: {}", why)), 0, false};
}

Failure gatewayError(std::string_view message, int code) {
  return Failure{base::Error(fmt::format("etcd: {}", message.empty() ? "error" : message)), code,
                 false};
}

// The body as a JSON object; the failure when it is not one.
Result<json> object(std::string_view body) {
  // Tested before parsing, so that an oversized body costs no parsing time or memory.
  if (body.size() > maxReplyBytes)
    return std::unexpected(malformed(fmt::format("larger than {} bytes", maxReplyBytes)));
  // With exceptions turned off, a syntax error gives a discarded value, tested next, instead of a
  // throw.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(malformed("not JSON"));
  if (!j.is_object()) return std::unexpected(malformed("not a JSON object"));
  return j;
}

// A message of a stream: the "result" object, or the failure its "error"
// object reports.
Result<json> streamMessage(std::string_view body) {
  auto j = object(body);
  if (!j) return j;
  Reader r;
  // Looked at before the result, so a message that holds both counts as failed. An error without a
  // message still gives a failure with its code; a message or code of the wrong type falls through
  // to malformed.
  if (const json* err = Reader::member(*j, "error")) {
    if (err->is_object()) {
      std::string message = r.text(*err, "message");
      int code = r.integer<int>(*err, "grpc_code");
      if (r.ok()) return std::unexpected(gatewayError(message, code));
    }
    return std::unexpected(malformed("an error that is not an object with a message"));
  }
  const json* result = Reader::member(*j, "result");
  if (result == nullptr || !result->is_object())
    return std::unexpected(malformed("a stream message without a result"));
  // Copies the inner object out, since the document it lies in ends with this function.
  return *result;
}

// A failure of the earlier step passes through unchanged, so the gRPC code of a stream's error
// reaches the caller. Otherwise fn runs to its end even past a fault, and only then is the Reader
// asked whether the struct may be used.
template <class T, class Fn>
Result<T> read(Result<json> j, Fn fn) {
  if (!j) return std::unexpected(std::move(j.error()));
  Reader r;
  T out = fn(r, *j);
  if (!r.ok()) return std::unexpected(malformed(r.why()));
  return out;
}

}  // namespace

Result<LeaseGrantReply> parseLeaseGrant(std::string_view body) {
  return read<LeaseGrantReply>(object(body), [](Reader& r, const json& j) {
    LeaseGrantReply out;
    out.header = r.header(j);
    out.id = r.integer<std::int64_t>(j, "ID");
    out.ttl = r.integer<std::int64_t>(j, "TTL");
    // A grant refused by etcd comes as a 200 with an error text.
    if (std::string e = r.text(j, "error"); !e.empty())
      r.fault(fmt::format("lease not granted: {}", e));
    // A refusal usually lacks an ID as well; its error text was noted first, so that is what the
    // caller reads, with code 0.
    if (out.id == 0) r.fault("a lease grant without an ID");
    return out;
  });
}

Result<KeepAliveReply> parseKeepAlive(std::string_view body) {
  return read<KeepAliveReply>(streamMessage(body), [](Reader& r, const json& j) {
    KeepAliveReply out;
    out.header = r.header(j);
    out.id = r.integer<std::int64_t>(j, "ID");
    // A TTL left out reads as 0, which LeaseKeeper::answered() takes as a lost lease, so a missing
    // field here is an answer and not a fault.
    out.ttl = r.integer<std::int64_t>(j, "TTL");
    return out;
  });
}

Result<TimeToLiveReply> parseTimeToLive(std::string_view body) {
  return read<TimeToLiveReply>(object(body), [](Reader& r, const json& j) {
    TimeToLiveReply out;
    out.header = r.header(j);
    out.id = r.integer<std::int64_t>(j, "ID");
    out.ttl = r.integer<std::int64_t>(j, "TTL");
    out.grantedTtl = r.integer<std::int64_t>(j, "grantedTTL");
    return out;
  });
}

Result<ResponseHeader> parseLeaseRevoke(std::string_view body) {
  return read<ResponseHeader>(object(body), [](Reader& r, const json& j) { return r.header(j); });
}

Result<RangeReply> parseRange(std::string_view body) {
  return read<RangeReply>(object(body), [](Reader& r, const json& j) { return r.range(j); });
}

Result<PutReply> parsePut(std::string_view body) {
  return read<PutReply>(object(body),
                        [](Reader& r, const json& j) { return PutReply{r.header(j)}; });
}

Result<TxnReply> parseTxn(std::string_view body) {
  return read<TxnReply>(object(body), [](Reader& r, const json& j) {
    TxnReply out;
    out.header = r.header(j);
    out.succeeded = r.boolean(j, "succeeded");
    // The order is kept, so each response can be matched by position to the operation that ran.
    for (const auto& op : r.array(j, "responses")) {
      ResponseOp resp;
      if (const json* range = Reader::member(op, "response_range")) {
        resp.kind = RequestOp::Kind::range;
        resp.range = r.range(*range);
      } else if (Reader::member(op, "response_put") != nullptr) {
        // Presence alone tells a put: an empty object is enough, and nothing inside it is read.
        resp.kind = RequestOp::Kind::put;
      } else if (const json* del = Reader::member(op, "response_delete_range")) {
        resp.kind = RequestOp::Kind::deleteRange;
        resp.deleted = r.integer<std::int64_t>(*del, "deleted");
      } else {
        // The entry is still added below, but read() discards the whole reply because of the
        // fault.
        r.fault("a txn response of no known kind");
      }
      out.responses.push_back(std::move(resp));
    }
    return out;
  });
}

Result<MemberListReply> parseMemberList(std::string_view body) {
  return read<MemberListReply>(object(body), [](Reader& r, const json& j) {
    MemberListReply out;
    out.header = r.header(j);
    for (const auto& m : r.array(j, "members")) {
      // Without this test the entry would read as a member with default fields. Leaving the loop
      // is enough, as the fault already dooms the reply.
      if (!m.is_object()) {
        r.fault("a member is not an object");
        break;
      }
      Member member;
      // Unsigned, because member IDs use all 64 bits and may lie above INT64_MAX.
      member.id = r.integer<std::uint64_t>(m, "ID");
      member.name = r.text(m, "name");
      member.peerUrls = r.strings(m, "peerURLs");
      member.clientUrls = r.strings(m, "clientURLs");
      out.members.push_back(std::move(member));
    }
    return out;
  });
}

Result<WatchMessage> parseWatchMessage(std::string_view body) {
  return read<WatchMessage>(streamMessage(body), [](Reader& r, const json& j) {
    WatchMessage out;
    out.header = r.header(j);
    out.watchId = r.integer<std::int64_t>(j, "watch_id");
    out.created = r.boolean(j, "created");
    out.canceled = r.boolean(j, "canceled");
    out.compactRevision = r.integer<std::int64_t>(j, "compact_revision");
    out.cancelReason = r.text(j, "cancel_reason");
    for (const auto& e : r.array(j, "events")) {
      WatchEvent ev;
      // PUT is the default value, which the gateway leaves out, so an empty type is a put.
      std::string type = r.text(e, "type");
      if (type == "DELETE") {
        ev.type = WatchEvent::Type::del;
      } else if (!type.empty() && type != "PUT") {
        r.fault("an event of no known type");
      }
      ev.kv = r.keyValue(r.object(e, "kv"));
      // Set only when sent, so that a caller can tell "no previous value" from an empty one.
      if (const json* prev = Reader::member(e, "prev_kv")) ev.prevKv = r.keyValue(*prev);
      out.events.push_back(std::move(ev));
    }
    return out;
  });
}

// Tries the most telling form first: a stream error with a gRPC code, then a flat object with a
// message and code, then the bare HTTP status. A 503 whose body is not JSON gives "etcd: HTTP 503"
// with code 0.
Failure parseErrorReply(int status, std::string_view body) {
  auto j = object(body);
  // A stream's error, before its first message: {"error":{"grpc_code":...}}.
  if (j && Reader::member(*j, "error") != nullptr && Reader::member(*j, "error")->is_object()) {
    auto failed = streamMessage(body);
    // Code 0 means that the error object was malformed or had no code, so the flat form below gets
    // its turn.
    if (!failed && failed.error().code != 0) return failed.error();
  }
  if (j) {
    Reader r;
    std::string message = r.text(*j, "message");
    // "error" is read only when "message" is empty. If it holds an object, that is a fault, and
    // the HTTP status is reported instead.
    if (message.empty()) message = r.text(*j, "error");
    int code = r.integer<int>(*j, "code");
    if (r.ok() && !message.empty()) return gatewayError(message, code);
  }
  return Failure{base::Error(fmt::format("etcd: HTTP {}", status)), 0, false};
}

}  // namespace quorvane::etcd
