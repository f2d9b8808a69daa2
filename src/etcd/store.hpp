// What a user of etcd asks of it: the operations of etcd's v3 API this
// project uses. Client (client.hpp) is the real one, over the JSON gateway;
// tests put a scripted store of their own in its place.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "etcd/messages.hpp"

namespace quorvane::etcd {

// One watch stream.
class Watch {
 public:
  virtual ~Watch() = default;
  // The next message. A Failure when the stream ends or breaks (the
  // member lost its leader: code 14; the connection failed: code 0); after
  // one, the watch is over (watch again from the revision after the last
  // one seen).
  virtual asio::awaitable<Result<WatchMessage>> next() = 0;
  // Ends the stream; a pending next() fails.
  virtual void close() = 0;
  // The member it streams from (an index into the store's members).
  virtual std::size_t member() const = 0;
};

// A keep-alive's answer and when its request was sent (the lease lives at
// least its TTL from then on: etcd renewed it on receipt, later).
struct KeepAliveAnswer {
  KeepAliveReply reply;
  std::chrono::steady_clock::time_point sent;
};

class Store {
 public:
  virtual ~Store() = default;

  virtual asio::awaitable<Result<LeaseGrantReply>> grant(std::int64_t ttlSeconds) = 0;
  // One keep-alive, with fail-over across the members for up to `limit`.
  virtual asio::awaitable<Result<KeepAliveAnswer>> keepAlive(std::int64_t id,
                                                             std::chrono::milliseconds limit) = 0;
  virtual asio::awaitable<Result<ResponseHeader>> revoke(std::int64_t id) = 0;
  virtual asio::awaitable<Result<RangeReply>> range(RangeRequest req) = 0;
  virtual asio::awaitable<Result<PutReply>> put(PutRequest req) = 0;
  // A transaction is sent to one member only once: when its outcome is not
  // known (sent, and no answer), the Failure says maybeApplied, and the
  // caller finds out by a request of its own (a transaction built so that
  // running it again is harmless and tells what the first one did).
  virtual asio::awaitable<Result<TxnReply>> txn(TxnRequest req) = 0;
  virtual asio::awaitable<Result<std::unique_ptr<Watch>>> watch(WatchCreate req) = 0;
  // The member requests go to first (it moves on when one fails).
  virtual std::size_t currentMember() const = 0;
};

}  // namespace quorvane::etcd
