#include "etcd/client.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <utility>

#include "base/text.hpp"
#include "base/url.hpp"
#include "etcd/replies.hpp"
#include "etcd/requests.hpp"
#include "etcd/response_parser.hpp"
#include "net/dial.hpp"
#include "net/tls_trust.hpp"

namespace quorvane::etcd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t idlePerMember = 4;

std::string opensslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : fmt::format("error {:#x}", e);
}

base::Result<std::shared_ptr<asio::ssl::context>> tlsContext(const ClientConfig& cfg) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (cfg.caFile.empty()) {
    if (auto st = net::loadTrustedRoots(native); !st) return base::fail(st.error());
  } else if (SSL_CTX_load_verify_locations(native, cfg.caFile.c_str(), nullptr) != 1) {
    return base::fail(fmt::format("etcd: CA file {}: {}", cfg.caFile, opensslReason()));
  }
  if (cfg.certFile.empty() != cfg.keyFile.empty())
    return base::fail("etcd: a client certificate needs its key, and a key its certificate");
  if (!cfg.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(native, cfg.certFile.c_str()) != 1)
      return base::fail(
          fmt::format("etcd: certificate file {}: {}", cfg.certFile, opensslReason()));
    if (SSL_CTX_use_PrivateKey_file(native, cfg.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return base::fail(fmt::format("etcd: key file {}: {}", cfg.keyFile, opensslReason()));
    if (SSL_CTX_check_private_key(native) != 1)
      return base::fail(fmt::format("etcd: key file {} does not match certificate file {}",
                                    cfg.keyFile, cfg.certFile));
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// Whether an idle kept-alive connection is still open: nothing to read
// (a member that closes an idle connection leaves its end, or a TLS alert,
// to be read).
bool stillOpen(net::NetStream& conn) {
  if (!conn.buffered().empty()) return false;
  auto& sock = conn.socket();
  std::error_code ec;
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  if (ec) return false;
  char c = 0;
  (void)sock.receive(asio::buffer(&c, 1), asio::socket_base::message_peek, ec);
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

Failure transportFailure(base::Error e) { return Failure{std::move(e), 0, false}; }

// A member's answer that says another member may serve the request.
bool unavailable(const Failure& f) {
  return f.code == code::unavailable || f.code == code::deadlineExceeded;
}

// Reads an answer from `conn` (its head only, with headOnly and a 200
// status), the body decoded into `body`; false, with the error in `err`, on
// a failure of the stream or of the answer's framing. `any`: some of the
// answer arrived.
asio::awaitable<bool> readAnswer(net::NetStream& conn, const std::string& where,
                                 ResponseParser& parser, std::string& body, bool headOnly,
                                 bool& any, std::optional<base::Error>& err) {
  for (;;) {
    auto held = conn.buffered();
    if (!held.empty()) {
      any = true;
      std::string_view bytes(reinterpret_cast<const char*>(held.data()), held.size());
      auto step = parser.feed(bytes, body);
      if (!step) {
        err = step.error().wrapPlain(fmt::format("etcd {}", where));
        co_return false;
      }
      conn.consume(step->consumed);
      if (body.size() > maxReplyBytes) {
        err =
            base::Error(fmt::format("etcd {}: answer larger than {} bytes", where, maxReplyBytes));
        co_return false;
      }
      if (step->done || (headOnly && parser.headDone() && parser.head().status == 200)) {
        co_return true;
      }
      if (step->consumed > 0) continue;
    }
    std::error_code ec = co_await conn.fill();
    if (ec) {
      if (net::isEndOfStream(ec) && parser.headDone() && parser.end()) co_return true;
      err = conn.error("read", ec).wrap(fmt::format("etcd {}", where));
      co_return false;
    }
  }
}

// A watch stream on a connection of its own: one JSON message per line of
// the answer's body.
class GatewayWatch : public Watch {
 public:
  GatewayWatch(std::unique_ptr<net::NetStream> conn, ResponseParser parser, std::string body,
               std::size_t member, std::string where)
      : conn_(std::move(conn)),
        parser_(std::move(parser)),
        body_(std::move(body)),
        member_(member),
        where_(std::move(where)) {}
  ~GatewayWatch() override { close(); }

  asio::awaitable<Result<WatchMessage>> next() override {
    for (;;) {
      if (failed_) co_return std::unexpected(*failed_);
      std::size_t nl = body_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = body_.substr(0, nl);
        body_.erase(0, nl + 1);
        scanned_ = 0;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto msg = parseWatchMessage(line);
        if (!msg) failed_ = msg.error();
        co_return msg;
      }
      scanned_ = body_.size();
      if (body_.size() > maxReplyBytes) {
        fail(fmt::format("etcd {}: a watch message larger than {} bytes", where_, maxReplyBytes));
        continue;
      }
      if (parser_.done()) {
        // The gateway ends a stream with an error message without a line
        // end after it.
        if (body_.find_first_not_of(" \t\r") != std::string::npos) {
          body_ += '\n';
          continue;
        }
        fail(fmt::format("etcd {}: the watch stream ended", where_));
        continue;
      }
      if (closed_) {
        fail(fmt::format("etcd {}: the watch was closed", where_));
        continue;
      }
      auto held = conn_->buffered();
      if (!held.empty()) {
        std::string_view bytes(reinterpret_cast<const char*>(held.data()), held.size());
        auto step = parser_.feed(bytes, body_);
        if (!step) {
          failed_ = transportFailure(step.error().wrapPlain(fmt::format("etcd {}", where_)));
          continue;
        }
        conn_->consume(step->consumed);
        continue;
      }
      std::error_code ec = co_await conn_->fill();
      if (ec) {
        if (closed_) {
          fail(fmt::format("etcd {}: the watch was closed", where_));
        } else if (net::isEndOfStream(ec) && parser_.end()) {
          fail(fmt::format("etcd {}: the watch stream ended", where_));
        } else {
          failed_ = transportFailure(conn_->error("read", ec).wrap(fmt::format("etcd {}", where_)));
        }
      }
    }
  }

  void close() override {
    if (conn_) conn_->closeSocket();
    closed_ = true;
  }

  std::size_t member() const override { return member_; }

 private:
  void fail(std::string text) { failed_ = transportFailure(base::Error(std::move(text))); }

  std::unique_ptr<net::NetStream> conn_;
  ResponseParser parser_;
  std::string body_;
  std::size_t scanned_ = 0;  // body_ up to here holds no line end
  std::size_t member_;
  std::string where_;
  bool closed_ = false;
  std::optional<Failure> failed_;
};

}  // namespace

base::Result<std::shared_ptr<Client>> Client::make(asio::any_io_executor ex, ClientConfig cfg) {
  if (cfg.endpoints.empty()) return base::fail("etcd: no endpoint given");
  std::vector<Member> members;
  bool anyTls = false;
  for (const auto& text : cfg.endpoints) {
    auto u = base::parseUrl(text);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname().empty() ||
        (!u->path.empty() && u->path != "/") || !u->rawQuery.empty()) {
      return base::fail(fmt::format(
          "etcd: endpoint {} is not an http:// or https:// URL of a member", base::quote(text)));
    }
    Member m;
    m.url = text;
    m.host = u->hostname();
    m.port = u->port().empty() ? "2379" : u->port();
    m.tls = u->scheme == "https";
    anyTls |= m.tls;
    members.push_back(std::move(m));
  }
  std::shared_ptr<asio::ssl::context> tls;
  if (anyTls) {
    auto ctx = tlsContext(cfg);
    if (!ctx) return std::unexpected(ctx.error());
    tls = std::move(*ctx);
  }
  return std::make_shared<Client>(std::move(ex), std::move(cfg), std::move(members),
                                  std::move(tls));
}

Client::Client(asio::any_io_executor ex, ClientConfig cfg, std::vector<Member> members,
               std::shared_ptr<asio::ssl::context> tls)
    : ex_(std::move(ex)),
      cfg_(std::move(cfg)),
      members_(std::move(members)),
      tls_(std::move(tls)) {}

void Client::closeIdle() {
  for (auto& m : members_) {
    for (auto& c : m.idle) c->closeSocket();
    m.idle.clear();
  }
}

void Client::moveOn(std::size_t failed) {
  if (current_ == failed) current_ = (failed + 1) % members_.size();
}

std::unique_ptr<net::NetStream> Client::takeIdle(std::size_t member) {
  auto& idle = members_[member].idle;
  while (!idle.empty()) {
    auto c = std::move(idle.back());
    idle.pop_back();
    if (stillOpen(*c)) return c;
    c->closeSocket();
  }
  return nullptr;
}

void Client::keepIdle(std::size_t member, std::unique_ptr<net::NetStream> conn) {
  auto& idle = members_[member].idle;
  if (idle.size() >= idlePerMember) {
    conn->closeSocket();
    return;
  }
  idle.push_back(std::move(conn));
}

std::string Client::requestHead(std::size_t member, std::string_view path,
                                std::size_t length) const {
  const Member& m = members_[member];
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nGrpc-Metadata-Hasleader: true\r\n\r\n",
      path, m.host.find(':') != std::string::npos ? "[" + m.host + "]" : m.host, m.port, length);
}

asio::awaitable<base::Result<std::unique_ptr<net::NetStream>>> Client::dial(std::size_t member,
                                                                            Clock::duration limit) {
  const Member& m = members_[member];
  auto deadline = net::startDeadline(ex_, limit);
  net::StreamTarget target;
  target.host = m.host;
  target.port = m.port;
  target.tls = m.tls;
  target.tlsContext = tls_;
  target.direct = true;
  auto conn = co_await net::dialStream(*deadline, target);
  deadline->finish();
  co_return conn;
}

asio::awaitable<Result<Client::Exchange>> Client::attempt(std::size_t member, std::string_view path,
                                                          std::string_view body, Kind kind,
                                                          Clock::duration limit, bool& sent) {
  sent = false;
  const std::string where = fmt::format("{}: POST {}", members_[member].url, path);
  const auto start = Clock::now();
  // A kept-alive connection first; when the member closed it before this
  // request's answer began, a read goes once more on a new one.
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<net::NetStream> conn = round == 0 ? takeIdle(member) : nullptr;
    const bool reused = conn != nullptr;
    const auto left = limit - (Clock::now() - start);
    if (left <= Clock::duration::zero()) break;
    if (!conn) {
      auto dialed = co_await dial(member, left);
      if (!dialed) {
        co_return std::unexpected(
            transportFailure(dialed.error().wrap(fmt::format("etcd {}", members_[member].url))));
      }
      conn = std::move(*dialed);
    }
    // One time limit over the write and the answer: it closes the socket,
    // which ends whichever operation waits.
    auto deadline = net::startDeadline(ex_, limit - (Clock::now() - start));
    deadline->net = conn.get();
    Exchange ex;
    std::string request = requestHead(member, path, body.size());
    request.append(body);
    ex.sent = Clock::now();
    sent = true;
    std::error_code ec = co_await conn->writeAll(
        std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    bool any = false;
    std::optional<base::Error> err;
    ResponseParser parser;
    if (ec) {
      err = conn->error("write", ec).wrap(fmt::format("etcd {}", where));
    } else if (co_await readAnswer(*conn, where, parser, ex.body, false, any, err)) {
      deadline->finish();
      ex.status = parser.head().status;
      if (!parser.head().close && conn->buffered().empty()) {
        keepIdle(member, std::move(conn));
      } else {
        conn->closeSocket();
      }
      co_return ex;
    }
    const bool timedOut = deadline->timedOut;
    deadline->finish();
    conn->closeSocket();
    if (timedOut) {
      co_return std::unexpected(
          transportFailure(base::Error::timeout(fmt::format("etcd {}: i/o timeout", where))));
    }
    if (reused && !any && kind == Kind::read) continue;
    co_return std::unexpected(transportFailure(*err));
  }
  co_return std::unexpected(
      transportFailure(base::Error::timeout(fmt::format("etcd {}: i/o timeout", where))));
}

template <class T, class Parse>
asio::awaitable<Result<T>> Client::call(std::string_view path, std::string body, Kind kind,
                                        Parse parse, std::chrono::milliseconds limit,
                                        Exchange* answered) {
  const auto end = Clock::now() + limit;
  std::optional<Failure> last;
  for (std::size_t tries = 0; tries < members_.size(); ++tries) {
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) break;
    const std::size_t member = current_;
    bool sent = false;
    auto ex = co_await attempt(member, path, body, kind,
                               std::min<Clock::duration>(left, cfg_.requestTimeout), sent);
    Result<T> out =
        ex ? (ex->status == 200 ? parse(std::string_view(ex->body))
                                : Result<T>(std::unexpected(parseErrorReply(ex->status, ex->body))))
           : Result<T>(std::unexpected(std::move(ex.error())));
    if (out) {
      if (answered != nullptr) *answered = std::move(*ex);
      co_return out;
    }
    Failure f = std::move(out.error());
    // An answer that is not "unavailable" is etcd's last word.
    const bool answer = ex && (ex->status == 200 || f.code != 0);
    if (answer && !unavailable(f)) co_return std::unexpected(std::move(f));
    moveOn(member);
    if (kind == Kind::write && sent) {
      f.maybeApplied = true;
      co_return std::unexpected(std::move(f));
    }
    last = std::move(f);
  }
  if (!last) {
    last = transportFailure(
        base::Error::timeout(fmt::format("etcd: POST {}: no member answered in time", path)));
  }
  co_return std::unexpected(std::move(*last));
}

asio::awaitable<Result<LeaseGrantReply>> Client::grant(std::int64_t ttlSeconds) {
  co_return co_await call<LeaseGrantReply>("/v3/lease/grant", leaseGrantBody(ttlSeconds),
                                           Kind::read, parseLeaseGrant,
                                           cfg_.requestTimeout * members_.size());
}

asio::awaitable<Result<KeepAliveAnswer>> Client::keepAlive(std::int64_t id,
                                                           std::chrono::milliseconds limit) {
  Exchange ex;
  auto r = co_await call<KeepAliveReply>("/v3/lease/keepalive", leaseKeepAliveBody(id), Kind::read,
                                         parseKeepAlive, limit, &ex);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return KeepAliveAnswer{*r, ex.sent};
}

asio::awaitable<Result<ResponseHeader>> Client::revoke(std::int64_t id) {
  co_return co_await call<ResponseHeader>("/v3/lease/revoke", leaseRevokeBody(id), Kind::read,
                                          parseLeaseRevoke, cfg_.requestTimeout * members_.size());
}

asio::awaitable<Result<TimeToLiveReply>> Client::timeToLive(std::int64_t id) {
  co_return co_await call<TimeToLiveReply>("/v3/lease/timetolive", leaseTimeToLiveBody(id),
                                           Kind::read, parseTimeToLive,
                                           cfg_.requestTimeout * members_.size());
}

asio::awaitable<Result<RangeReply>> Client::range(RangeRequest req) {
  co_return co_await call<RangeReply>("/v3/kv/range", rangeBody(req), Kind::read, parseRange,
                                      cfg_.requestTimeout * members_.size());
}

asio::awaitable<Result<PutReply>> Client::put(PutRequest req) {
  co_return co_await call<PutReply>("/v3/kv/put", putBody(req), Kind::read, parsePut,
                                    cfg_.requestTimeout * members_.size());
}

asio::awaitable<Result<TxnReply>> Client::txn(TxnRequest req) {
  co_return co_await call<TxnReply>("/v3/kv/txn", txnBody(req), Kind::write, parseTxn,
                                    cfg_.requestTimeout * members_.size());
}

asio::awaitable<Result<MemberListReply>> Client::memberList() {
  co_return co_await call<MemberListReply>("/v3/cluster/member/list", memberListBody(), Kind::read,
                                           parseMemberList, cfg_.requestTimeout * members_.size());
}

asio::awaitable<Result<std::unique_ptr<Watch>>> Client::watch(WatchCreate req) {
  const std::string body = watchCreateBody(req);
  std::optional<Failure> last;
  for (std::size_t tries = 0; tries < members_.size(); ++tries) {
    const std::size_t member = current_;
    const std::string where = fmt::format("{}: POST /v3/watch", members_[member].url);
    auto dialed = co_await dial(member, cfg_.requestTimeout);
    if (!dialed) {
      last = transportFailure(dialed.error().wrap(fmt::format("etcd {}", members_[member].url)));
      moveOn(member);
      continue;
    }
    auto conn = std::move(*dialed);
    auto deadline = net::startDeadline(ex_, cfg_.requestTimeout);
    deadline->net = conn.get();
    std::string request = requestHead(member, "/v3/watch", body.size()) + body;
    std::error_code ec = co_await conn->writeAll(
        std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    ResponseParser parser;
    std::string got;
    bool any = false;
    std::optional<base::Error> err;
    bool read = !ec && co_await readAnswer(*conn, where, parser, got, true, any, err);
    const bool timedOut = deadline->timedOut;
    deadline->finish();
    if (read && parser.head().status == 200) {
      co_return std::make_unique<GatewayWatch>(std::move(conn), std::move(parser), std::move(got),
                                               member, where);
    }
    conn->closeSocket();
    Failure f =
        read ? parseErrorReply(parser.head().status, got)
        : timedOut
            ? transportFailure(base::Error::timeout(fmt::format("etcd {}: i/o timeout", where)))
        : ec ? transportFailure(conn->error("write", ec).wrap(fmt::format("etcd {}", where)))
             : transportFailure(*err);
    if (read && !unavailable(f)) co_return std::unexpected(std::move(f));
    moveOn(member);
    last = std::move(f);
  }
  co_return std::unexpected(std::move(*last));
}

}  // namespace quorvane::etcd
