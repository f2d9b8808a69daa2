// The JSON bodies of the requests this client sends to etcd's gateway, one
// function per endpoint (the path beside each). Pure.
#pragma once

#include <cstdint>
#include <string>

#include "etcd/messages.hpp"

namespace quorvane::etcd {

std::string leaseGrantBody(std::int64_t ttlSeconds);  // /v3/lease/grant
std::string leaseKeepAliveBody(std::int64_t id);      // /v3/lease/keepalive
std::string leaseRevokeBody(std::int64_t id);         // /v3/lease/revoke
std::string leaseTimeToLiveBody(std::int64_t id);     // /v3/lease/timetolive
std::string rangeBody(const RangeRequest& req);       // /v3/kv/range
std::string putBody(const PutRequest& req);           // /v3/kv/put
std::string txnBody(const TxnRequest& req);           // /v3/kv/txn
std::string memberListBody();                         // /v3/cluster/member/list
std::string watchCreateBody(const WatchCreate& req);  // /v3/watch

}  // namespace quorvane::etcd
