// A scripted etcd for the registry's tests: an in-process etcd::Store with
// etcd's semantics where the registry relies on them (revisions, create
// revisions, leases with their keys, compare-and-create, watches from a
// revision with their events in order, compaction) and switches that make
// it fail as a cluster does: keep-alives unanswered, a transaction applied
// (or not) but answered with an unknown outcome, watches broken, a lease
// expired now. Several registries (nodes) may share one FakeEtcd. One
// thread, one io_context.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "etcd/store.hpp"

namespace quorvane::relay::test {

// Key changes go through putKey and removeKey, which keep kvs_, leases_, history_ and the open
// streams in step and stamp whatever revision_ holds. A caller that writes therefore raises
// revision_ once first and may then make several changes under it. The Store methods here run
// without suspending, only a stream's next() waits, so no other coroutine sees a half-done change.
class FakeEtcd : public etcd::Store, public std::enable_shared_from_this<FakeEtcd> {
 public:
  explicit FakeEtcd(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // ---- switches
  // Keep-alives fail (no answer) while set.
  bool silent = false;
  // The next transaction is applied (or not) and then answered as unknown.
  enum class Unknown { no, applied, notApplied };
  // Good for one transaction: txn() takes the value and sets it back to no. A call refused because
  // of unavailable does not use it up.
  Unknown nextTxn = Unknown::no;
  // Every transaction fails with "unavailable" (code 14) while set.
  bool unavailable = false;

  // The lease is gone now: its keys are deleted (events to the watches).
  void expire(std::int64_t id) {
    auto it = leases_.find(id);
    if (it == leases_.end()) return;
    // A copy, since erasing the lease destroys its set. With the lease gone first, removeKey finds
    // no lease entry to edit.
    auto keys = it->second;
    leases_.erase(it);
    if (keys.empty()) return;
    // One revision for the whole expiry: a lease with three keys that ends at revision 7 gives
    // three delete events, all at 8.
    ++revision_;
    for (const auto& k : keys) removeKey(k);
  }
  // Every open watch stream fails now.
  void breakWatches() {
    for (auto& w : watches_) {
      if (auto s = w.lock()) s->fail();
    }
  }
  // History before `rev` is dropped; a watch from before it is canceled.
  void compact(std::int64_t rev) { compacted_ = rev; }

  // ---- what the tests look at
  std::int64_t revision() const { return revision_; }
  std::optional<etcd::KeyValue> get(const std::string& key) const {
    auto it = kvs_.find(key);
    if (it == kvs_.end()) return std::nullopt;
    return it->second;
  }
  // The start revisions of the watches opened so far.
  std::vector<std::int64_t> watchStarts;
  // Counts calls to range(); range operations inside a transaction are not added.
  int ranges = 0;
  // Counts each call to txn(), also those then refused or answered as unknown.
  int txns = 0;
  std::vector<std::int64_t> leases() const {
    std::vector<std::int64_t> out;
    for (const auto& [id, keys] : leases_) out.push_back(id);
    return out;
  }
  // A key put by a test as another node would (with its lease).
  std::int64_t putAs(const std::string& key, const std::string& value, std::int64_t lease) {
    // Goes straight to putKey, so the lease check of put() and the switches and counter of txn()
    // do not apply. The result is the create revision, which stays the old one when the key
    // already existed.
    ++revision_;
    putKey(key, value, lease);
    return kvs_[key].createRevision;
  }
  // Ids count up from 101 and are not reused. Granting a lease does not raise the revision, since
  // no key changes.
  std::int64_t grantNow() {
    leases_[++nextLease_];
    return nextLease_;
  }
  void removeNow(const std::string& key) {
    if (!kvs_.contains(key)) return;
    ++revision_;
    removeKey(key);
  }

  // ---- etcd::Store
  asio::awaitable<etcd::Result<etcd::LeaseGrantReply>> grant(std::int64_t ttl) override {
    etcd::LeaseGrantReply r;
    r.id = grantNow();
    r.ttl = ttl;
    ttl_ = ttl;
    r.header.revision = revision_;
    co_return r;
  }

  asio::awaitable<etcd::Result<etcd::KeepAliveAnswer>> keepAlive(
      std::int64_t id, std::chrono::milliseconds) override {
    if (silent) co_return etcd::failure("etcd fake: POST /v3/lease/keepalive: i/o timeout");
    etcd::KeepAliveAnswer a;
    a.sent = std::chrono::steady_clock::now();
    a.reply.id = id;
    // A TTL of 0 is how etcd answers a keep-alive for a lease it no longer has; the call itself
    // still succeeds. Live leases share one TTL, that of the latest grant(), or 6 if there was
    // none.
    a.reply.ttl = leases_.contains(id) ? ttl_ : 0;
    co_return a;
  }

  asio::awaitable<etcd::Result<etcd::ResponseHeader>> revoke(std::int64_t id) override {
    if (!leases_.contains(id)) {
      co_return etcd::failure("etcd: etcdserver: requested lease not found", etcd::code::notFound);
    }
    // Revoking deletes the keys as expiry does, with the same events. The header below is built
    // afterwards, so it carries the revision of those deletes.
    expire(id);
    co_return etcd::ResponseHeader{0, 0, revision_, 1};
  }

  asio::awaitable<etcd::Result<etcd::RangeReply>> range(etcd::RangeRequest req) override {
    ++ranges;
    etcd::RangeReply r;
    r.header.revision = revision_;
    for (const auto& [k, kv] : kvs_) {
      if (inRange(k, req.key, req.rangeEnd)) r.kvs.push_back(kv);
    }
    r.count = static_cast<std::int64_t>(r.kvs.size());
    co_return r;
  }

  asio::awaitable<etcd::Result<etcd::PutReply>> put(etcd::PutRequest req) override {
    // Lease 0 means no lease. The check comes before the revision is raised, so a refused put
    // leaves no trace.
    if (req.lease != 0 && !leases_.contains(req.lease)) {
      co_return etcd::failure("etcd: etcdserver: requested lease not found", etcd::code::notFound);
    }
    ++revision_;
    putKey(req.key, req.value, req.lease);
    co_return etcd::PutReply{{0, 0, revision_, 1}};
  }

  asio::awaitable<etcd::Result<etcd::TxnReply>> txn(etcd::TxnRequest req) override {
    ++txns;
    if (unavailable) {
      co_return etcd::failure("etcd: etcdserver: request timed out", etcd::code::unavailable);
    }
    // Taken here so that the switch is spent whatever the outcome below, even if the transaction
    // is then refused for a missing lease.
    const Unknown unknown = std::exchange(nextTxn, Unknown::no);
    if (unknown == Unknown::notApplied) {
      auto f = etcd::failure("etcd fake: POST /v3/kv/txn: i/o timeout");
      f.error().maybeApplied = true;
      co_return f;
    }
    etcd::TxnReply r;
    r.succeeded = true;
    // All comparisons must hold for the success branch; with none given it is taken as well.
    for (const auto& c : req.compare) r.succeeded = r.succeeded && holds(c);
    const auto& ops = r.succeeded ? req.success : req.failure;
    // The leases of the chosen branch are checked before anything is written, so a refused
    // transaction changes nothing and a put never revives a dead lease.
    for (const auto& op : ops) {
      if (op.kind == etcd::RequestOp::Kind::put && op.lease != 0 && !leases_.contains(op.lease)) {
        co_return etcd::failure("etcd: etcdserver: requested lease not found",
                                etcd::code::notFound);
      }
    }
    bool wrote = false;
    for (const auto& op : ops) wrote |= op.kind != etcd::RequestOp::Kind::range;
    // One revision for all writes of the transaction, raised before the first of them because
    // putKey and removeKey stamp it. A transaction that only reads keeps the old one.
    if (wrote) ++revision_;
    // Operations run in order, so a range placed after a put sees the new value.
    for (const auto& op : ops) {
      etcd::ResponseOp out;
      out.kind = op.kind;
      if (op.kind == etcd::RequestOp::Kind::range) {
        for (const auto& [k, kv] : kvs_) {
          if (inRange(k, op.key, op.rangeEnd)) out.range.kvs.push_back(kv);
        }
      } else if (op.kind == etcd::RequestOp::Kind::put) {
        putKey(op.key, op.value, op.lease);
      } else {
        // The keys are collected first: removeKey erases from kvs_, which would invalidate the
        // iterator of a loop over it.
        std::vector<std::string> doomed;
        for (const auto& [k, kv] : kvs_) {
          if (inRange(k, op.key, op.rangeEnd)) doomed.push_back(k);
        }
        for (const auto& k : doomed) removeKey(k);
        out.deleted = static_cast<std::int64_t>(doomed.size());
      }
      r.responses.push_back(std::move(out));
    }
    r.header.revision = revision_;
    // By now the writes are in kvs_ and their events are with the watches; only the answer is
    // withheld. The caller has to read the key back to learn what happened.
    if (unknown == Unknown::applied) {
      auto f = etcd::failure("etcd fake: POST /v3/kv/txn: i/o timeout");
      f.error().maybeApplied = true;
      co_return f;
    }
    co_return r;
  }

  asio::awaitable<etcd::Result<std::unique_ptr<etcd::Watch>>> watch(
      etcd::WatchCreate req) override {
    watchStarts.push_back(req.startRevision);
    auto w = std::make_shared<Stream>(ex_, req);
    etcd::WatchMessage created;
    created.created = true;
    created.header.revision = revision_;
    // The created message is queued before any event or cancellation, so it is the first thing
    // next() returns.
    w->push(created);
    if (req.startRevision != 0 && req.startRevision <= compacted_) {
      etcd::WatchMessage canceled;
      canceled.canceled = true;
      canceled.compactRevision = compacted_;
      w->push(canceled);
    } else {
      // Replays what the watcher missed: with start revision 5, the events at 5 and later in the
      // order they happened. Nothing suspends between this loop and the registration below, so no
      // event is lost or delivered twice in between.
      for (const auto& [rev, e] : history_) {
        if (rev >= req.startRevision && inRange(e.kv.key, req.key, req.rangeEnd)) w->push(batch(e));
      }
    }
    watches_.push_back(w);
    co_return std::unique_ptr<etcd::Watch>(new Handle(w));
  }

  std::size_t currentMember() const override { return member; }
  std::size_t member = 0;

 private:
  // One watch stream's queue.
  class Stream {
   public:
    Stream(asio::any_io_executor ex, etcd::WatchCreate req) : wake_(ex), req_(std::move(req)) {
      // The timer serves only as a wake-up signal: it is set never to fire by itself, and push()
      // and fail() cancel it to resume the waiter.
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
    }
    void push(etcd::WatchMessage m) {
      queue_.push_back(std::move(m));
      wake_.cancel();
    }
    void fail() {
      failed_ = true;
      wake_.cancel();
    }
    const etcd::WatchCreate& req() const { return req_; }
    asio::awaitable<etcd::Result<etcd::WatchMessage>> next() {
      // Checked again after each wake-up, as a cancelled wait tells nothing about its reason. A
      // message pushed while nobody waits is found here without waiting.
      while (queue_.empty() && !failed_) {
        wake_.expires_at(std::chrono::steady_clock::time_point::max());
        (void)co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      // Failure comes before the queue: messages not yet read are lost, as when a connection
      // breaks.
      if (failed_) co_return etcd::failure("etcd fake: the watch stream ended");
      auto m = std::move(queue_.front());
      queue_.pop_front();
      co_return m;
    }

   private:
    asio::steady_timer wake_;
    etcd::WatchCreate req_;
    std::deque<etcd::WatchMessage> queue_;
    bool failed_ = false;
  };
  // What the registry owns. It holds the stream's lasting shared pointer, while watches_ has weak
  // ones, so dropping the handle ends the stream's deliveries.
  class Handle : public etcd::Watch {
   public:
    explicit Handle(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
    ~Handle() override { s_->fail(); }
    asio::awaitable<etcd::Result<etcd::WatchMessage>> next() override { return s_->next(); }
    void close() override { s_->fail(); }
    std::size_t member() const override { return 0; }

   private:
    std::shared_ptr<Stream> s_;
  };

  // etcd's key ranges: an empty end means the one key, an end of a single zero byte means every
  // key from `key` on, otherwise the end is excluded. From "a/" to "a0", "a/x" is in and "a0" is
  // not.
  static bool inRange(const std::string& k, const std::string& key, const std::string& end) {
    if (end.empty()) return k == key;
    return k >= key && (end == std::string(1, '\0') || k < end);
  }

  bool holds(const etcd::Compare& c) const {
    auto it = kvs_.find(c.key);
    // A missing key has 0 for its revisions, so "create revision equals 0" holds just when the key
    // does not exist; that is the test behind compare-and-create.
    std::int64_t have = 0;
    if (it != kvs_.end()) {
      switch (c.target) {
        case etcd::Compare::Target::create:
          have = it->second.createRevision;
          break;
        case etcd::Compare::Target::mod:
          have = it->second.modRevision;
          break;
        case etcd::Compare::Target::version:
          have = it->second.version;
          break;
        case etcd::Compare::Target::lease:
          have = it->second.lease;
          break;
        case etcd::Compare::Target::value:
          return it->second.value == c.value;
      }
    }
    switch (c.result) {
      case etcd::Compare::Result::equal:
        return have == c.number;
      case etcd::Compare::Result::notEqual:
        return have != c.number;
      case etcd::Compare::Result::greater:
        return have > c.number;
      case etcd::Compare::Result::less:
        return have < c.number;
    }
    return false;
  }

  static etcd::WatchMessage batch(const etcd::WatchEvent& e) {
    etcd::WatchMessage m;
    m.header.revision = e.kv.modRevision;
    m.events.push_back(e);
    return m;
  }

  // Call it after the change, with revision_ already raised: the event goes into the history for
  // later watches, then to each open stream whose range has the key.
  void publish(const etcd::WatchEvent& e) {
    history_.emplace_back(revision_, e);
    for (auto& w : watches_) {
      auto s = w.lock();
      if (s && inRange(e.kv.key, s->req().key, s->req().rangeEnd)) s->push(batch(e));
    }
  }

  // Put at revision 2, a new key gets create 2, mod 2, version 1; put again at 3 it has create 2,
  // mod 3, version 2. After a delete it starts afresh.
  void putKey(const std::string& key, const std::string& value, std::int64_t lease) {
    auto& kv = kvs_[key];
    if (kv.createRevision == 0) {
      kv.key = key;
      kv.createRevision = revision_;
      kv.version = 0;
    }
    // A key belongs to one lease at a time. Left in the old set, it would be deleted when the old
    // lease expires, though a newer one now holds it.
    if (kv.lease != 0 && leases_.contains(kv.lease)) leases_[kv.lease].erase(key);
    kv.modRevision = revision_;
    ++kv.version;
    kv.value = value;
    kv.lease = lease;
    if (lease != 0) leases_[lease].insert(key);
    publish(etcd::WatchEvent{etcd::WatchEvent::Type::put, kv, std::nullopt});
  }

  void removeKey(const std::string& key) {
    auto it = kvs_.find(key);
    if (it == kvs_.end()) return;
    if (it->second.lease != 0 && leases_.contains(it->second.lease)) {
      leases_[it->second.lease].erase(key);
    }
    etcd::KeyValue gone;
    gone.key = key;
    // The delete event carries the revision of the delete, not of the last put; batch() takes the
    // message's header revision from it.
    gone.modRevision = revision_;
    kvs_.erase(it);
    publish(etcd::WatchEvent{etcd::WatchEvent::Type::del, gone, std::nullopt});
  }

  asio::any_io_executor ex_;
  std::int64_t revision_ = 1;
  std::int64_t nextLease_ = 100;
  std::int64_t compacted_ = 0;
  std::int64_t ttl_ = 6;
  std::map<std::string, etcd::KeyValue> kvs_;
  std::map<std::int64_t, std::set<std::string>> leases_;
  std::vector<std::pair<std::int64_t, etcd::WatchEvent>> history_;
  std::vector<std::weak_ptr<Stream>> watches_;
};

}  // namespace quorvane::relay::test
