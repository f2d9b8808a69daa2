#include "etcd/requests.hpp"

#include <nlohmann/json.hpp>

#include "base/base64.hpp"

namespace quorvane::etcd {
namespace {

using nlohmann::json;

// 64-bit numbers go as decimal strings, as the gateway writes them too.
std::string number(std::int64_t n) { return std::to_string(n); }

json rangeOf(const std::string& key, const std::string& rangeEnd) {
  json j;
  j["key"] = base::base64(key);
  if (!rangeEnd.empty()) j["range_end"] = base::base64(rangeEnd);
  return j;
}

json opOf(const RequestOp& op) {
  json j;
  switch (op.kind) {
    case RequestOp::Kind::range:
      j["request_range"] = rangeOf(op.key, op.rangeEnd);
      break;
    case RequestOp::Kind::put: {
      json put;
      put["key"] = base::base64(op.key);
      put["value"] = base::base64(op.value);
      if (op.lease != 0) put["lease"] = number(op.lease);
      j["request_put"] = std::move(put);
      break;
    }
    case RequestOp::Kind::deleteRange:
      j["request_delete_range"] = rangeOf(op.key, op.rangeEnd);
      break;
  }
  return j;
}

const char* targetName(Compare::Target t) {
  switch (t) {
    case Compare::Target::version:
      return "VERSION";
    case Compare::Target::create:
      return "CREATE";
    case Compare::Target::mod:
      return "MOD";
    case Compare::Target::value:
      return "VALUE";
    case Compare::Target::lease:
      return "LEASE";
  }
  return "CREATE";
}

const char* resultName(Compare::Result r) {
  switch (r) {
    case Compare::Result::equal:
      return "EQUAL";
    case Compare::Result::greater:
      return "GREATER";
    case Compare::Result::less:
      return "LESS";
    case Compare::Result::notEqual:
      return "NOT_EQUAL";
  }
  return "EQUAL";
}

json compareOf(const Compare& c) {
  json j;
  j["key"] = base::base64(c.key);
  j["target"] = targetName(c.target);
  j["result"] = resultName(c.result);
  switch (c.target) {
    case Compare::Target::version:
      j["version"] = number(c.number);
      break;
    case Compare::Target::create:
      j["create_revision"] = number(c.number);
      break;
    case Compare::Target::mod:
      j["mod_revision"] = number(c.number);
      break;
    case Compare::Target::value:
      j["value"] = base::base64(c.value);
      break;
    case Compare::Target::lease:
      j["lease"] = number(c.number);
      break;
  }
  return j;
}

std::string idBody(std::int64_t id) { return json{{"ID", number(id)}}.dump(); }

}  // namespace

std::string leaseGrantBody(std::int64_t ttlSeconds) {
  return json{{"TTL", number(ttlSeconds)}}.dump();
}
std::string leaseKeepAliveBody(std::int64_t id) { return idBody(id); }
std::string leaseRevokeBody(std::int64_t id) { return idBody(id); }
std::string leaseTimeToLiveBody(std::int64_t id) { return idBody(id); }

std::string rangeBody(const RangeRequest& req) {
  json j = rangeOf(req.key, req.rangeEnd);
  if (req.revision != 0) j["revision"] = number(req.revision);
  if (req.limit != 0) j["limit"] = number(req.limit);
  if (req.serializable) j["serializable"] = true;
  return j.dump();
}

std::string putBody(const PutRequest& req) {
  json j;
  j["key"] = base::base64(req.key);
  j["value"] = base::base64(req.value);
  if (req.lease != 0) j["lease"] = number(req.lease);
  return j.dump();
}

std::string txnBody(const TxnRequest& req) {
  json j = json::object();
  json& compare = j["compare"] = json::array();
  for (const auto& c : req.compare) compare.push_back(compareOf(c));
  json& success = j["success"] = json::array();
  for (const auto& op : req.success) success.push_back(opOf(op));
  json& failure = j["failure"] = json::array();
  for (const auto& op : req.failure) failure.push_back(opOf(op));
  return j.dump();
}

std::string memberListBody() { return "{}"; }

std::string watchCreateBody(const WatchCreate& req) {
  json create = rangeOf(req.key, req.rangeEnd);
  if (req.startRevision != 0) create["start_revision"] = number(req.startRevision);
  if (req.progressNotify) create["progress_notify"] = true;
  if (req.prevKv) create["prev_kv"] = true;
  return json{{"create_request", std::move(create)}}.dump();
}

}  // namespace quorvane::etcd
