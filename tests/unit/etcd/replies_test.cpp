/*
 * Checks that JSON bodies from etcd's gateway become the client's typed replies, and that refused
 * or malformed ones become errors with an exact text and code. The tests hand literal bodies to
 * the parse functions with no connection involved, mostly wrapped around one shared header text. A
 * parse gives either a value or an error, so success is asserted before the value is read. A last
 * test covers the key that ends a prefix range.
 */
#include "etcd/replies.hpp"

#include <gtest/gtest.h>

#include <string>

#include "etcd/messages.hpp"

namespace quorvane::etcd {
namespace {

// Bodies as etcd 3.4.23's gateway answered the requests of this client.
constexpr const char* hdr =
    R"("header":{"cluster_id":"15118495548433857066","member_id":"13668033151171901709","revision":"2","raft_term":"2"})";

// The rest must be empty or begin with a comma, since it lands directly behind the header's
// closing brace: with("") gives a body that holds nothing but the header.
std::string with(const std::string& rest) { return "{" + std::string(hdr) + rest + "}"; }

TEST(Replies, LeaseAnswers) {
  auto g = parseLeaseGrant(with(R"(,"ID":"4111121111253766406","TTL":"6")"));
  ASSERT_TRUE(g) << g.error().text();
  // The gateway writes 64-bit numbers as JSON strings. This ID lies above 2^53, so a parser that
  // went through a double would round it.
  EXPECT_EQ(g->id, 4111121111253766406);
  EXPECT_EQ(g->ttl, 6);
  // Larger than the greatest signed 64-bit number, 9223372036854775807, so the cluster ID has to
  // be read as unsigned.
  EXPECT_EQ(g->header.clusterId, 15118495548433857066u);
  EXPECT_EQ(g->header.memberId, 13668033151171901709u);
  EXPECT_EQ(g->header.revision, 2);

  // Stream answers come wrapped in a "result" object, which has to be opened before the lease
  // fields are found.
  auto k = parseKeepAlive("{\"result\":" + with(R"(,"ID":"4111121111253766409","TTL":"60")") + "}");
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(k->ttl, 60);
  // The lease is gone: the answer leaves the TTL out (0).
  auto gone = parseKeepAlive("{\"result\":" + with(R"(,"ID":"123")") + "}");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->id, 123);
  EXPECT_EQ(gone->ttl, 0);
  // A member without a leader answers the stream with an error.
  auto noLeader = parseKeepAlive(
      R"({"error":{"grpc_code":14,"http_code":503,"message":"etcdserver: no leader","http_status":"Service Unavailable"}})");
  ASSERT_FALSE(noLeader);
  EXPECT_EQ(noLeader.error().text(), "etcd: etcdserver: no leader");
  EXPECT_EQ(noLeader.error().code, code::unavailable);

  auto t = parseTimeToLive(with(R"(,"ID":"4111121111253766406","TTL":"5","grantedTTL":"6")"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ttl, 5);
  EXPECT_EQ(t->grantedTtl, 6);
  // Minus one is a valid answer here: the sign must survive, and the missing grantedTTL must not
  // count as an error.
  auto tGone = parseTimeToLive(with(R"(,"ID":"123","TTL":"-1")"));
  ASSERT_TRUE(tGone);
  EXPECT_EQ(tGone->ttl, -1);
}

TEST(Replies, RangeAndTxn) {
  // Keys and values travel as Base64, so this text also checks the decoding: the expected key and
  // value below are plain text.
  const std::string kv =
      R"({"key":"L3F1b3J2YW5lL0QvbmFtZXMvYQ==","create_revision":"2","mod_revision":"3","version":"2","value":"eyJub2RlIjoibjEifQ==","lease":"4111121111253766409"})";
  auto r = parseRange(with(R"(,"kvs":[)" + kv + R"(],"count":"1")"));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->kvs.size(), 1u);
  EXPECT_EQ(r->kvs[0].key, "/quorvane/D/names/a");
  EXPECT_EQ(r->kvs[0].value, R"({"node":"n1"})");
  EXPECT_EQ(r->kvs[0].createRevision, 2);
  EXPECT_EQ(r->kvs[0].modRevision, 3);
  EXPECT_EQ(r->kvs[0].version, 2);
  EXPECT_EQ(r->kvs[0].lease, 4111121111253766409);
  EXPECT_EQ(r->count, 1);
  EXPECT_FALSE(r->more);
  // A body without kvs and count is an empty result, not a malformed one.
  auto empty = parseRange(with(""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->kvs.empty());

  auto won = parseTxn(
      with(R"(,"succeeded":true,"responses":[{"response_put":{"header":{"revision":"2"}}}])"));
  ASSERT_TRUE(won);
  EXPECT_TRUE(won->succeeded);
  ASSERT_EQ(won->responses.size(), 1u);
  // The entry has no type field of its own; its kind follows from which response_ name it holds.
  EXPECT_EQ(won->responses[0].kind, RequestOp::Kind::put);
  // A failed compare leaves "succeeded" out; the failure branch's range.
  auto lost =
      parseTxn(with(R"(,"responses":[{"response_range":{"header":{"revision":"2"},"kvs":[)" + kv +
                    R"(],"count":"1"}}])"));
  ASSERT_TRUE(lost);
  EXPECT_FALSE(lost->succeeded);
  ASSERT_EQ(lost->responses.size(), 1u);
  ASSERT_EQ(lost->responses[0].range.kvs.size(), 1u);
  EXPECT_EQ(lost->responses[0].range.kvs[0].createRevision, 2);
  auto deleted = parseTxn(with(
      R"(,"succeeded":true,"responses":[{"response_delete_range":{"header":{"revision":"5"},"deleted":"1"}}])"));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->responses[0].kind, RequestOp::Kind::deleteRange);
  EXPECT_EQ(deleted->responses[0].deleted, 1);

  auto members = parseMemberList(
      R"({"header":{"cluster_id":"1","member_id":"2","raft_term":"2"},"members":[{"ID":"13668033151171901709","name":"e1","peerURLs":["http://127.0.0.1:23801"],"clientURLs":["http://127.0.0.1:23791"]}]})");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->members.size(), 1u);
  EXPECT_EQ(members->members[0].name, "e1");
  EXPECT_EQ(members->members[0].clientUrls, std::vector<std::string>{"http://127.0.0.1:23791"});
}

TEST(Replies, WatchMessages) {
  auto created = parseWatchMessage("{\"result\":" + with(R"(,"created":true)") + "}");
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->created);
  EXPECT_EQ(created->watchId, 0);

  // The first event has no type and must be read as a put. The second is a DELETE whose kv carries
  // just the key and the revision of the deletion, 4, while the old value sits in prev_kv.
  auto events = parseWatchMessage(
      "{\"result\":" +
      with(
          R"(,"events":[{"kv":{"key":"L3F1b3J2YW5lL0QvbmFtZXMvYg==","create_revision":"3","mod_revision":"3","version":"1","value":"eA=="}},{"type":"DELETE","kv":{"key":"L3F1b3J2YW5lL0QvbmFtZXMvYg==","mod_revision":"4"},"prev_kv":{"key":"L3F1b3J2YW5lL0QvbmFtZXMvYg==","create_revision":"3","mod_revision":"3","version":"1","value":"eA=="}}])") +
      "}");
  ASSERT_TRUE(events) << events.error().text();
  ASSERT_EQ(events->events.size(), 2u);
  EXPECT_EQ(events->events[0].type, WatchEvent::Type::put);
  EXPECT_EQ(events->events[0].kv.key, "/quorvane/D/names/b");
  EXPECT_EQ(events->events[0].kv.value, "x");
  EXPECT_FALSE(events->events[0].prevKv);
  EXPECT_EQ(events->events[1].type, WatchEvent::Type::del);
  EXPECT_EQ(events->events[1].kv.modRevision, 4);
  ASSERT_TRUE(events->events[1].prevKv);
  EXPECT_EQ(events->events[1].prevKv->createRevision, 3);

  // A progress answer: no events, watch_id -1.
  auto progress = parseWatchMessage("{\"result\":" + with(R"(,"watch_id":"-1")") + "}");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->watchId, -1);
  EXPECT_TRUE(progress->events.empty());

  // A cancelled watch is a parsed message with its flag set, not a failure, so the caller can
  // still read compact_revision from it.
  auto compacted = parseWatchMessage(
      R"({"result":{"header":{"cluster_id":"1","member_id":"2","raft_term":"2"},"canceled":true,"compact_revision":"4"}})");
  ASSERT_TRUE(compacted);
  EXPECT_TRUE(compacted->canceled);
  EXPECT_EQ(compacted->compactRevision, 4);
}

TEST(Replies, ErrorAnswers) {
  // In this form "error" is a string with the code beside it; the streaming form further down
  // nests message and grpc_code in an object. Both must give the same kind of text and code.
  Failure notFound = parseErrorReply(
      404,
      R"({"error":"etcdserver: requested lease not found","message":"etcdserver: requested lease not found","code":5})");
  EXPECT_EQ(notFound.text(), "etcd: etcdserver: requested lease not found");
  EXPECT_EQ(notFound.code, code::notFound);
  EXPECT_FALSE(notFound.maybeApplied);
  Failure compacted = parseErrorReply(
      400,
      R"({"error":"etcdserver: mvcc: required revision has been compacted","message":"etcdserver: mvcc: required revision has been compacted","code":11})");
  EXPECT_EQ(compacted.code, code::outOfRange);
  // A streaming call refused before its first message.
  Failure noLeader = parseErrorReply(
      503,
      R"({"error":{"grpc_code":14,"http_code":503,"message":"etcdserver: no leader","http_status":"Service Unavailable"}})");
  EXPECT_EQ(noLeader.text(), "etcd: etcdserver: no leader");
  EXPECT_EQ(noLeader.code, code::unavailable);
  // A body that is not JSON leaves just the HTTP status to report, and the code stays 0.
  Failure plain = parseErrorReply(404, "Not Found\n");
  EXPECT_EQ(plain.text(), "etcd: HTTP 404");
  EXPECT_EQ(plain.code, 0);
}

TEST(Replies, MalformedBodies) {
  // The number rows cover trailing letters, a value beyond 64 bits and a wrong JSON type; the
  // error must name the field at fault.
  const std::pair<std::string, std::string> cases[] = {
      {"", "not JSON"},
      {"{\"header\":", "not JSON"},
      {"[1]", "not a JSON object"},
      {with(R"(,"kvs":{})"), "kvs is not an array"},
      {with(R"(,"kvs":[{"key":"not base64!"}])"), "key is not Base64"},
      {with(R"(,"kvs":[{"key":"YQ==","create_revision":"12x"}])"),
       "create_revision is not a 64-bit number"},
      {with(R"(,"kvs":[{"key":"YQ==","mod_revision":"99999999999999999999"}])"),
       "mod_revision is not a 64-bit number"},
      {with(R"(,"count":true)"), "count is not a 64-bit number"},
      {with(R"(,"more":"yes")"), "more is not true or false"},
      {R"({"header":[]})", "header is not an object"},
      {with(R"(,"kvs":[7])"), "a key-value is not an object"},
  };
  for (const auto& [body, want] : cases) {
    auto r = parseRange(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().text(), "etcd: malformed reply: " + want) << body;
    EXPECT_EQ(r.error().code, 0);
  }
  auto noResult = parseWatchMessage(with(""));
  ASSERT_FALSE(noResult);
  EXPECT_EQ(noResult.error().text(), "etcd: malformed reply: a stream message without a result");
  // Leaving the type out means a put, but an unknown name has to fail: read as a put, MOVE would
  // report a change that was not made.
  auto badType = parseWatchMessage(R"({"result":{"events":[{"type":"MOVE","kv":{}}]}})");
  ASSERT_FALSE(badType);
  EXPECT_EQ(badType.error().text(), "etcd: malformed reply: an event of no known type");
  auto noId = parseLeaseGrant(with(R"(,"TTL":"6")"));
  ASSERT_FALSE(noId);
  EXPECT_EQ(noId.error().text(), "etcd: malformed reply: a lease grant without an ID");
}

TEST(Messages, PrefixEnd) {
  // The last byte goes up by one: '/' is 0x2f and becomes 0x30, which is '0'. Keys from the prefix
  // up to this end, itself excluded, are those that start with the prefix.
  EXPECT_EQ(prefixEnd("/quorvane/D/"), "/quorvane/D0");
  // 0xff cannot be raised, so it is dropped and the byte before it is raised instead.
  EXPECT_EQ(prefixEnd("a\xff"), "b");
  // With no byte left to raise, the end is a single zero byte, which etcd takes as a range without
  // an upper limit. The empty prefix ends the same way.
  EXPECT_EQ(prefixEnd(std::string("\xff\xff")), std::string(1, '\0'));
  EXPECT_EQ(prefixEnd(""), std::string(1, '\0'));
}

}  // namespace
}  // namespace quorvane::etcd
