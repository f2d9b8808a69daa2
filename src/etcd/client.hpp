// A client of etcd's v3 API through its JSON gateway: HTTP/1.1 POSTs to
// /v3/... on this project's TCP and TLS streams, on one io_context, every
// request a coroutine.
//
// Members and fail-over. The client is given every member's URL
// (http://host:port or https://host:port). Requests go to the current
// member; when one fails there (it cannot be reached, a time limit passes,
// the member answers "unavailable": it has no leader, or its request timed
// out inside etcd), the next member becomes the current one and a request
// that is safe to send again is sent there: reads, keep-alives, revokes,
// puts, grants (a second lease that nobody keeps alive expires by itself).
// A transaction is sent again only when it surely never reached a member
// (the connection could not be made); once sent, a failure without an
// answer says maybeApplied and the caller decides (store.hpp). Every
// request is bounded in time: each attempt by requestTimeout (dial
// included), all attempts together by the request's own limit.
//
// Every request carries "Grpc-Metadata-Hasleader: true", which the gateway
// passes to etcd as the gRPC metadata etcd's own client sets: a member
// without a leader refuses it at once (code 14) instead of holding it until
// its own time limit, and ends a watch stream when it loses its leader.
//
// Connections are kept alive, a few per member, and a connection that the
// member closed while idle is noticed before a request is written to it. A
// watch has a connection of its own.
//
// etcd 3.4's gateway answers a streaming call (watch, keep-alive) only once
// the request body has ended: one keep-alive per POST (the answer is one
// stream message, then the end of the body), and a watch is one POST whose
// body is the create request, after which the answer streams for as long as
// the watch lasts (so no progress request can be sent on it).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "etcd/store.hpp"
#include "net/net_stream.hpp"

namespace quorvane::etcd {

struct ClientConfig {
  // The members' client URLs, e.g. https://10.0.0.1:2379 (port 2379 when
  // left out).
  std::vector<std::string> endpoints;
  // For https members: the CA (PEM) their certificates are checked against
  // (etcd's --trusted-ca-file side); empty: the system's trust anchors.
  std::string caFile;
  // A client certificate and its key (PEM), for members that ask for one
  // (--client-cert-auth).
  std::string certFile;
  std::string keyFile;
  std::chrono::milliseconds requestTimeout{3000};  // one attempt, its dial included
};

class Client : public Store, public std::enable_shared_from_this<Client> {
 public:
  // Errors: an endpoint that is not an http or https URL, an unreadable
  // CA, certificate or key file.
  static base::Result<std::shared_ptr<Client>> make(asio::any_io_executor ex, ClientConfig cfg);

  asio::awaitable<Result<LeaseGrantReply>> grant(std::int64_t ttlSeconds) override;
  asio::awaitable<Result<KeepAliveAnswer>> keepAlive(std::int64_t id,
                                                     std::chrono::milliseconds limit) override;
  asio::awaitable<Result<ResponseHeader>> revoke(std::int64_t id) override;
  asio::awaitable<Result<TimeToLiveReply>> timeToLive(std::int64_t id);
  asio::awaitable<Result<RangeReply>> range(RangeRequest req) override;
  asio::awaitable<Result<PutReply>> put(PutRequest req) override;
  asio::awaitable<Result<TxnReply>> txn(TxnRequest req) override;
  asio::awaitable<Result<MemberListReply>> memberList();
  asio::awaitable<Result<std::unique_ptr<Watch>>> watch(WatchCreate req) override;

  std::size_t currentMember() const override { return current_; }
  std::size_t members() const { return members_.size(); }
  const std::string& memberUrl(std::size_t i) const { return members_[i].url; }

  // Closes the idle connections (a request under way, and a watch, end by
  // themselves).
  void closeIdle();

  struct Member {
    std::string url;
    std::string host;
    std::string port;
    bool tls = false;
    std::vector<std::unique_ptr<net::NetStream>> idle;
  };

  // One request and its answer, as sent and received on one member.
  struct Exchange {
    int status = 0;
    std::string body;
    std::chrono::steady_clock::time_point sent;
  };
  // How a request may be sent again after a failure: a read-like request
  // on the next member, a write only when it was surely never sent.
  enum class Kind { read, write };

  Client(asio::any_io_executor ex, ClientConfig cfg, std::vector<Member> members,
         std::shared_ptr<asio::ssl::context> tls);

 private:
  template <class T, class Parse>
  asio::awaitable<Result<T>> call(std::string_view path, std::string body, Kind kind, Parse parse,
                                  std::chrono::milliseconds limit, Exchange* answered = nullptr);
  // One attempt on one member. `sent` tells whether the request (or a part
  // of it) may have left. A read that a kept-alive connection failed before
  // any answer goes once more on a new connection; a write does not.
  asio::awaitable<Result<Exchange>> attempt(std::size_t member, std::string_view path,
                                            std::string_view body, Kind kind,
                                            std::chrono::steady_clock::duration limit, bool& sent);
  asio::awaitable<base::Result<std::unique_ptr<net::NetStream>>> dial(
      std::size_t member, std::chrono::steady_clock::duration limit);
  void keepIdle(std::size_t member, std::unique_ptr<net::NetStream> conn);
  std::unique_ptr<net::NetStream> takeIdle(std::size_t member);
  void moveOn(std::size_t failed);
  std::string requestHead(std::size_t member, std::string_view path, std::size_t length) const;

  asio::any_io_executor ex_;
  ClientConfig cfg_;
  std::vector<Member> members_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::size_t current_ = 0;
};

}  // namespace quorvane::etcd
