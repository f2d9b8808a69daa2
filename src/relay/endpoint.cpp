// The tunnel endpoint: a WebSocket upgrade on /connect becomes a tunnel.
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/log.hpp"
#include "base/socket.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "mux/session.hpp"
#include "net/net_stream.hpp"
#include "net/tls_conn.hpp"
#include "relay/refusal.hpp"
#include "relay/replies.hpp"
#include "relay/session_events.hpp"
#include "relay/shard.hpp"
#include "ws/connection.hpp"
#include "ws/greeting.hpp"
#include "ws/server_handshake.hpp"
#include "ws/ws_conn_wrapper.hpp"

namespace quorvane::relay {

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Refuses a tunnel after the upgrade: the reason as the first message, then
// a normal close; counted in the metrics by its reason.
// `who`: the client's address, and the fingerprint of its token if any.
asio::awaitable<void> refuse(std::shared_ptr<ws::Connection> conn, const Refusal& refusal,
                             const std::string& who, Metrics& metrics) {
  ++metrics.refusals[std::string(refusal.label())];
  base::logf("tunnel refused to {}: {}", who, refusal.text);
  std::string msg = std::string(ws::refusalPrefix) + refusal.text;
  // (Results are kept in locals: GCC 12 miscompiles some co_await
  // expressions used directly as a condition.)
  base::Status sent = co_await conn->writeMessage(ws::MessageType::text, msg);
  if (sent) co_await conn->closeNormally();
  conn->close();
}

}  // namespace

asio::awaitable<void> Shard::serveTunnelClient(Link link, const RequestInfo& req,
                                               const base::FieldMap& fields, std::string bytes,
                                               ClientAddress client) {
  auto self = shared_from_this();
  ws::UpgradeVerdict verdict = ws::checkUpgradeRequest(req.method, req.major, req.minor, fields);
  if (!verdict.accepted()) {
    co_await reply(link, verdict.status, verdict.reason, verdict.extraFields);
    co_return;
  }
  if (stopping_) {
    co_await reply(link, 503, "the relay is shutting down");
    co_return;
  }
  ++metrics_.connections["tunnel"];
  std::string answer = ws::switchingProtocolsResponse(verdict.key);
  std::unique_ptr<net::NetStream> net;
  if (auto* sock = link.plain()) {
    auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(answer), asTuple);
    (void)n;
    if (ec) {
      base::closeSocket(*sock);
      co_return;
    }
    net = std::make_unique<net::NetStream>(std::move(*sock));
    // A tunnel carries the downloads of all its public connections, in
    // frames of a few KiB: one read takes many of them, up to a stream's
    // whole window (256 KiB; with 64 KiB a download took four times as many
    // reads, and the relay a fifth more CPU per GiB than bench-relay). Idle,
    // it holds no buffer.
    net->useLargeBuffer(256 * 1024);
  } else {
    net::TlsConn* tls = link.tls();
    auto sent = co_await tls->write(std::span<const char>(answer.data(), answer.size()));
    if (!sent) {
      base::closeSocket(tls->socket());
      co_return;
    }
    // The head was read straight into `bytes`, so the stream's own buffer
    // is empty and takes the bytes behind it.
    net = tls->release();
    net->useLargeBuffer(net::NetStream::tlsRecordSize);
  }
  // Bytes the client sent behind its head belong to the WebSocket stream.
  std::string_view behind = std::string_view(bytes).substr(req.headLength);
  if (!net->preload(
          std::span(reinterpret_cast<const std::uint8_t*>(behind.data()), behind.size()))) {
    // More than a client sends before it has seen the answer.
    net->closeSocket();
    co_return;
  }
  ws::Connection::Options opts;
  opts.role = ws::Connection::Role::server;
  auto conn = std::make_shared<ws::Connection>(std::move(net), std::move(opts));

  auto query = base::parseQuery(req.rawQuery);
  auto first = [&](const std::string& key) {
    auto it = query.values.find(key);
    return it == query.values.end() || it->second.empty() ? std::string() : it->second.front();
  };
  ClaimRequest claim;
  claim.asked = first("subdomain");
  claim.client = client;
  claim.shard = id_;
  const std::string peer = client.textWithPort();
  // With a tokens file the client names its token in the query. A copy: a
  // reload may replace the set while this client waits.
  std::string who = peer;
  if (*tokens_) {
    std::string offered = first("token");
    if (offered.empty()) {
      co_await refuse(conn, Refusal::of(RefusalReason::authRequired), who, metrics_);
      co_return;
    }
    TokenDigest digest = tokenDigest(offered);
    who = fmt::format("{} (token={})", peer, tokenFingerprint(digest));
    const Token* found = (*tokens_)->find(digest);
    if (!found) {
      co_await refuse(conn, Refusal::of(RefusalReason::unknownToken), who, metrics_);
      co_return;
    }
    claim.token = *found;
  }
  ClaimAnswer granted = co_await registry_->claim(std::move(claim));
  if (granted.kind != ClaimAnswer::Kind::granted) {
    if (granted.refusal.reason == RefusalReason::tooManyFromAddress)
      noteLimit(LimitCause::tunnels, client);
    co_await refuse(conn, granted.refusal, who, metrics_);
    co_return;
  }
  if (granted.takeover != Takeover::none) ++metrics_.takeovers;
  const std::string& name = granted.name;
  if (stopping_) {
    registry_->release(name, granted.fence);
    co_await refuse(conn, Refusal::of(RefusalReason::stopping), who, metrics_);
    co_return;
  }
  std::string hello = std::string(ws::grantPrefix) + name;
  base::Status greeted = co_await conn->writeMessage(ws::MessageType::text, hello);
  if (!greeted || !registry_->activate(name, granted.fence)) {
    registry_->release(name, granted.fence);
    conn->close();
    co_return;
  }
  auto t = std::make_shared<Tunnel>();
  t->name = name;
  t->fence = granted.fence;
  t->client = peer;
  mux::Config mcfg;
  mcfg.keepAliveInterval = cfg_.pingInterval;
  mcfg.connectionWriteTimeout = cfg_.pingTimeout;
  mcfg.bufferMeter = meter_;
  t->account = meter_->newAccount(tunnelAccounts);
  auto events = std::make_shared<SessionEvents>(name, metrics_.yamuxEvents);
  mcfg.onEvent = observeSession(events);
  t->session = mux::Session::client(ex_, std::make_shared<ws::wsConnWrapper>(conn), mcfg);
  sessions_[name] = t;
  base::logf("tunnel {} granted to {}", base::quote(name), who);
  asio::co_spawn(ex_, watchTunnel(t), asio::detached);
  asio::co_spawn(ex_, logUnloggedAtEnd(t->session, std::move(events)), asio::detached);
}

asio::awaitable<void> Shard::watchTunnel(std::shared_ptr<Tunnel> t) {
  auto self = shared_from_this();
  base::Error cause = co_await t->session->waitClosed();
  auto it = sessions_.find(t->name);
  if (it != sessions_.end() && it->second == t) sessions_.erase(it);
  registry_->release(t->name, t->fence);
  metrics_.bytesIn += t->bytesIn;
  metrics_.bytesOut += t->bytesOut;
  auto lasted = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                 t->started);
  base::logf("tunnel {} ended after {}: {}; {} stream(s), {} bytes in, {} bytes out",
             base::quote(t->name), base::formatDuration(lasted), cause, t->streams, t->bytesIn,
             t->bytesOut);
}

}  // namespace quorvane::relay
