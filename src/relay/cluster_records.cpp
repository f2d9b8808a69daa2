/*
 * Builds and takes apart the cluster's keys, and turns its records into JSON text and back.
 * Decoding runs from parse to object check to field checks, and copies values out only when all
 * have passed, so a bad value gives nullopt rather than a half-filled record.
 */
#include "relay/cluster_records.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace quorvane::relay {
namespace {

using nlohmann::json;

std::optional<std::string> after(std::string_view key, const std::string& prefix) {
  // Under the prefix "/quorvane/d/names/", the key "/quorvane/d/names/a" gives "a"; the bare
  // prefix and a deeper "a/b" give nothing.
  if (!key.starts_with(prefix) || key.size() == prefix.size()) return std::nullopt;
  std::string_view rest = key.substr(prefix.size());
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

const std::string* stringField(const json& j, const char* name) {
  auto it = j.find(name);
  // The pointer leads into j, so it holds only while j lives unchanged.
  return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

ClusterKeys::ClusterKeys(std::string_view domain)
    : prefix_("/quorvane/" + std::string(domain) + "/") {}

std::optional<std::string> ClusterKeys::nameOf(std::string_view key) const {
  return after(key, prefix_ + "names/");
}

std::optional<std::string> ClusterKeys::nodeOf(std::string_view key) const {
  return after(key, prefix_ + "nodes/");
}

std::string encode(const NameRecord& r) {
  return json{{"node", r.node}, {"shard", r.shard}, {"token", r.token}, {"claim", r.claim}}.dump();
}

std::string encode(const NodeRecord& r) {
  return json{{"link", r.link}, {"state", r.state}}.dump();
}

std::optional<NameRecord> decodeNameRecord(std::string_view value) {
  // With exceptions turned off, malformed text yields a discarded value, which the object check
  // then rejects.
  json j = json::parse(value, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const std::string* node = stringField(j, "node");
  const std::string* token = stringField(j, "token");
  const std::string* claim = stringField(j, "claim");
  auto shard = j.find("shard");
  // The type check must come before get(), and the range check before the cast to ShardId, which
  // would otherwise cut a large number down to another shard's id. Token and claim may be empty,
  // but must be strings.
  if (node == nullptr || node->empty() || token == nullptr || claim == nullptr ||
      shard == j.end() || !shard->is_number_unsigned() ||
      shard->get<std::uint64_t>() > std::numeric_limits<ShardId>::max()) {
    return std::nullopt;
  }
  return NameRecord{*node, static_cast<ShardId>(shard->get<std::uint64_t>()), *token, *claim};
}

std::optional<NodeRecord> decodeNodeRecord(std::string_view value) {
  json j = json::parse(value, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const std::string* link = stringField(j, "link");
  const std::string* state = stringField(j, "state");
  if (link == nullptr || state == nullptr || (*state != "serving" && *state != "draining")) {
    return std::nullopt;
  }
  return NodeRecord{*link, *state};
}

}  // namespace quorvane::relay
