// What a cluster of relays keeps in etcd, under /quorvane/<domain>/:
//   nodes/<id>    a node: {"link":"host:port","state":"serving"|"draining"},
//                 attached to the node's lease
//   names/<name>  a tunnel name: {"node":"<id>","shard":N,"token":"<fingerprint>",
//                 "claim":"<id>-<n>"}, attached to the holder's lease and
//                 created only when absent; its create revision is the
//                 grant's fence. "claim" tells a node's own claim from any
//                 other (a transaction whose outcome was not known is run
//                 again, and its answer shows whose the key is).
// The codecs are pure: values other nodes wrote are checked, never trusted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "relay/registry.hpp"

namespace quorvane::relay {

class ClusterKeys {
 public:
  explicit ClusterKeys(std::string_view domain);

  // "/quorvane/<domain>/": every key of the cluster.
  const std::string& prefix() const { return prefix_; }
  std::string nameKey(std::string_view name) const {
    return prefix_ + "names/" + std::string(name);
  }
  std::string nodeKey(std::string_view id) const { return prefix_ + "nodes/" + std::string(id); }
  // The name or node id of a key of the cluster; nullopt for other keys.
  std::optional<std::string> nameOf(std::string_view key) const;
  std::optional<std::string> nodeOf(std::string_view key) const;

 private:
  std::string prefix_;
};

struct NameRecord {
  std::string node;
  ShardId shard = 0;
  std::string token;  // the holder's token fingerprint; empty without tokens
  std::string claim;

  friend bool operator==(const NameRecord&, const NameRecord&) = default;
};

struct NodeRecord {
  std::string link;
  std::string state = "serving";  // or "draining"

  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

std::string encode(const NameRecord& r);
std::string encode(const NodeRecord& r);
// nullopt when the value is not a record of that kind (not JSON, a field
// missing or of the wrong type, an empty node id, a state other than
// serving or draining).
std::optional<NameRecord> decodeNameRecord(std::string_view value);
std::optional<NodeRecord> decodeNodeRecord(std::string_view value);

}  // namespace quorvane::relay
