/*
 * Pins the cluster's key layout and the JSON form of its name and node records as literal text.
 * One ClusterKeys, made for a domain, both builds keys and takes them apart, while values pass
 * through encode and back through a decoder that answers nullopt when a field is missing, mistyped
 * or out of range.
 */
#include "relay/cluster_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::relay {
namespace {

TEST(ClusterRecords, KeysOfTheDomain) {
  ClusterKeys k("example.com");
  EXPECT_EQ(k.prefix(), "/quorvane/example.com/");
  EXPECT_EQ(k.nameKey("demo"), "/quorvane/example.com/names/demo");
  EXPECT_EQ(k.nodeKey("n1"), "/quorvane/example.com/nodes/n1");
  EXPECT_EQ(k.nameOf("/quorvane/example.com/names/demo"), "demo");
  EXPECT_EQ(k.nodeOf("/quorvane/example.com/nodes/n1"), "n1");
  // A name is exactly one non-empty segment under this domain's names/: these keys have none, two,
  // another domain and the nodes/ branch.
  for (const char* other : {"/quorvane/example.com/names/", "/quorvane/example.com/names/a/b",
                            "/quorvane/other.com/names/demo", "/quorvane/example.com/nodes/n1"}) {
    EXPECT_EQ(k.nameOf(other), std::nullopt) << other;
  }
}

TEST(ClusterRecords, ValuesRoundTripAndForeignOnesAreRefused) {
  NameRecord n{"n1", 3, "1a2b3c4d", "n1-7"};
  EXPECT_EQ(encode(n), R"({"claim":"n1-7","node":"n1","shard":3,"token":"1a2b3c4d"})");
  EXPECT_EQ(decodeNameRecord(encode(n)), n);
  NodeRecord d{"10.0.0.1:7000", "draining"};
  EXPECT_EQ(decodeNodeRecord(encode(d)), d);
  // 4294967296 is 2^32: cut to 32 bits it would pass as shard 0.
  for (const char* bad : {"", "[]", "{}", R"({"node":"","shard":0,"token":"","claim":""})",
                          R"({"node":"n1","shard":-1,"token":"","claim":""})",
                          R"({"node":"n1","shard":4294967296,"token":"","claim":""})",
                          R"({"node":"n1","shard":0,"token":7,"claim":""})",
                          R"({"node":"n1","shard":0,"token":""})"}) {
    EXPECT_EQ(decodeNameRecord(bad), std::nullopt) << bad;
  }
  for (const char* bad :
       {"{}", R"({"link":"a:1","state":"gone"})", R"({"link":1,"state":"serving"})"}) {
    EXPECT_EQ(decodeNodeRecord(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quorvane::relay
