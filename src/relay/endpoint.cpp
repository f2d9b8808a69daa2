// The tunnel endpoint: a WebSocket upgrade on /connect becomes a tunnel.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/socket.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "mux/session.hpp"
#include "relay/replies.hpp"
#include "relay/server.hpp"
#include "relay/session_events.hpp"
#include "ws/connection.hpp"
#include "net/net_stream.hpp"
#include "net/tls_conn.hpp"
#include "ws/server_handshake.hpp"
#include "ws/ws_conn_wrapper.hpp"

namespace quorvane::relay {

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Refuses a tunnel after the upgrade: the reason as the first message, then
// a normal close; counted in the metrics by its reason.
// `who`: the client's address, and the fingerprint of its token if any.
asio::awaitable<void> refuse(std::shared_ptr<ws::Connection> conn, const std::string& reason,
                             const std::string& who, Metrics& metrics) {
  ++metrics.refusals[refusalLabel(reason)];
  base::logf("tunnel refused to {}: {}", who, reason);
  std::string msg = "ERROR:" + reason;
  // (Results are kept in locals: GCC 12 miscompiles some co_await
  // expressions used directly as a condition.)
  base::Status sent = co_await conn->writeMessage(ws::MessageType::text, msg);
  if (sent) co_await conn->closeNormally();
  conn->close();
}

}  // namespace

asio::awaitable<void> Server::serveTunnelClient(Link link, const RequestInfo& req,
                                                const base::FieldMap& fields,
                                                std::string bytes, std::string peer) {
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
  if (auto* sock = std::get_if<asio::ip::tcp::socket>(&link)) {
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
    auto& tls = std::get<std::shared_ptr<net::TlsConn>>(link);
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
  if (!net->preload(std::span(reinterpret_cast<const std::uint8_t*>(behind.data()), behind.size()))) {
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
  std::string asked = first("subdomain");
  // With a tokens file the client names its token in the query. A copy: a
  // reload may replace the set while this client waits.
  std::optional<Token> token;
  std::string who = peer;
  if (tokens_) {
    std::string offered = first("token");
    if (offered.empty()) {
      co_await refuse(conn, "authentication required", who, metrics_);
      co_return;
    }
    TokenDigest digest = tokenDigest(offered);
    who = fmt::format("{} (token={})", peer, tokenFingerprint(digest));
    const Token* found = tokens_->find(digest);
    if (!found) {
      co_await refuse(conn, "unknown token", who, metrics_);
      co_return;
    }
    token = *found;
  }
  // The client's address without its port, for the per-address count.
  std::string addr = peer.substr(0, peer.rfind(':'));
  if (addr.size() > 2 && addr.front() == '[') addr = addr.substr(1, addr.size() - 2);
  if (!limits_.admitTunnel(addr, std::chrono::steady_clock::now())) {
    noteLimit(LimitCause::tunnels, addr);
    co_await refuse(conn, "too many tunnels from your address", who, metrics_);
    co_return;
  }
  AddressSlot slot(&limits_, addr, AddressSlot::Kind::tunnel);
  auto claimed = co_await claimName(asked, token ? &*token : nullptr, peer);
  if (!claimed) {
    co_await refuse(conn, claimed.error().text(), who, metrics_);
    co_return;
  }
  std::string name = std::move(*claimed);
  if (stopping_) {
    pending_.erase(name);
    co_await refuse(conn, "the relay is shutting down", who, metrics_);
    co_return;
  }
  std::string hello = "CONNECTED:" + name;
  base::Status greeted = co_await conn->writeMessage(ws::MessageType::text, hello);
  if (!greeted) {
    pending_.erase(name);
    conn->close();
    co_return;
  }
  auto t = std::make_shared<Tunnel>();
  t->name = name;
  t->client = peer;
  if (token) t->token = token->digest;
  t->slot = std::move(slot);
  mux::Config mcfg;
  mcfg.keepAliveInterval = cfg_.pingInterval;
  mcfg.connectionWriteTimeout = cfg_.pingTimeout;
  mcfg.bufferMeter = meter_;
  auto events = std::make_shared<SessionEvents>(name, metrics_.yamuxEvents);
  mcfg.onEvent = observeSession(events);
  t->session = mux::Session::client(ex_, std::make_shared<ws::wsConnWrapper>(conn), mcfg);
  pending_.erase(name);
  tunnels_[name] = t;
  base::logf("tunnel {} granted to {}", base::quote(name), who);
  asio::co_spawn(ex_, watchTunnel(t), asio::detached);
  asio::co_spawn(ex_, logUnloggedAtEnd(t->session, std::move(events)), asio::detached);
}

}  // namespace quorvane::relay
