#include "relay/public_conn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/byte_meter.hpp"
#include "base/deadlines.hpp"
#include "mem_stream.hpp"
#include "mux/harness.hpp"
#include "net/socket_conn.hpp"
#include "relay/buffer_accounts.hpp"

namespace quorvane::relay {
namespace {

using mux::flagAck;
using mux::flagFin;
using mux::flagRst;
using mux::FrameType;
using mux::testing::dataHdr;
using mux::testing::Harness;
using mux::testing::hdr;
using mux::testing::wu;

// The public side as a scripted stream: a MemStream with the socket's
// three operations counted (a reset also ends the stream, as a RST does).
class ScriptedSocket : public net::SocketConn {
 public:
  asio::awaitable<base::Result<std::size_t>> read(std::span<char> buf) override {
    return mem.read(buf);
  }
  std::optional<base::Result<std::size_t>> readNow(std::span<char> buf) override {
    return mem.readNow(buf);
  }
  asio::awaitable<base::Result<std::size_t>> write(std::span<const char> data) override {
    return mem.write(data);
  }
  asio::awaitable<base::Status> writeBatch(std::span<const std::span<const char>> pieces,
                                           std::size_t& failedAt) override {
    return mem.writeBatch(pieces, failedAt);
  }
  asio::awaitable<base::Status> close() override { return mem.close(); }
  bool writeClosed() const override { return mem.writeClosed(); }
  void whenGone(std::function<void()> f) override { mem.whenGone(std::move(f)); }
  asio::awaitable<void> waitReadable() override { return mem.waitReadable(); }

  void stopReading() override {
    ++stops;
    mem.feedEnd(base::Error("read: reading stopped"));
  }
  void shutdownSend() override { ++shutdowns; }
  void reset() override {
    ++resets;
    mem.reset();
  }

  test::MemStream mem;
  int stops = 0, shutdowns = 0, resets = 0;
};

struct Outcome {
  bool failed = false;  // the injected failure fired
  std::string toPublic;
  std::string toTunnel;  // the transport's bytes
  int shutdowns = 0, resets = 0, closes = 0;
  bool streamReset = false;  // the relay sent RST for the stream
  bool connGone = false;     // the PublicConn was freed
  Metrics metrics;
};

// One public connection over a session in the relay's role: the stream is
// opened, the head handed over, and the tunnel's side scripted by `peer`
// (frames fed to the transport); the public client sends `fromPublic`, then
// ends its side; its n-th operation fails (none with n = npos).
Outcome runOne(std::size_t n, const std::string& peer, const std::string& fromPublic) {
  Outcome o;
  // The session counts what the stream and the copies hold, charged to the
  // tunnel and the client's address, as the relay's does.
  auto meter = std::make_shared<base::ByteMeter>(1 << 20);
  mux::Config cfg = mux::testing::quietConfig();
  cfg.bufferMeter = meter;
  Harness h(cfg, mux::Session::Role::opening);
  auto t = std::make_shared<Tunnel>();
  t->name = "demo";
  t->session = h.sess;
  t->account = meter->newAccount(tunnelAccounts);
  const base::Charge charge(t->account, meter->account(addressAccounts, 1));
  auto opened = h.spawn(h.sess->open(&charge));
  EXPECT_TRUE(h.runUntil([&] { return opened->has_value(); }));
  EXPECT_TRUE(**opened);
  std::shared_ptr<mux::Stream> stream = ***opened;
  h.conn->feed(peer);

  auto side = std::make_shared<ScriptedSocket>();
  if (!fromPublic.empty()) side->mem.feed(fromPublic);
  side->mem.feedEnd();
  if (n != std::string::npos) side->mem.failAt(n);
  base::DeadlineList idle(h.io.get_executor());
  auto pc = std::make_shared<PublicConn>(
      PublicContext{h.io.get_executor(), &idle, std::chrono::minutes(1), &o.metrics}, t, side,
      stream);
  std::weak_ptr<PublicConn> weak = pc;
  auto done = h.spawn([](std::shared_ptr<PublicConn> c) -> asio::awaitable<bool> {
    co_await c->run("GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n");
    co_return true;
  }(std::move(pc)));
  EXPECT_TRUE(h.runUntil([&] { return done->has_value(); }, std::chrono::seconds(5)))
      << "the connection hangs";
  h.settle();
  o.failed = side->mem.failed();
  o.toPublic = side->mem.written();
  o.toTunnel = h.conn->written();
  o.shutdowns = side->shutdowns;
  o.resets = side->resets;
  o.closes = side->mem.closes();
  o.streamReset = o.toTunnel.find(hdr(FrameType::windowUpdate, flagRst, 1, 0)) != std::string::npos;
  stream.reset();
  h.settle();
  o.connGone = weak.expired();
  EXPECT_EQ(meter->bytes(), 0u) << "bytes left counted as buffered";
  return o;
}

// A public connection served whole, with the public side failing at its
// n-th read or write for every n until the scenario runs clean: every
// failure cuts the connection with resets both ways (never a silent end),
// nothing hangs, nothing is left behind; the clean run passes every byte
// both ways and ends both sides in order.
TEST(PublicConn, EveryFailureOfThePublicSideResetsBothWays) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string peer = wu(flagAck, 1) +
                           dataHdr(0, 1, static_cast<std::uint32_t>(reply.size())) + reply +
                           wu(flagFin, 1);
  bool clean = false;
  std::size_t walked = 0;
  for (std::size_t n = 0; n < 32 && !clean; ++n, ++walked) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    Outcome o = runOne(n, peer, "body");
    EXPECT_THAT(o.toTunnel, ::testing::HasSubstr("GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n"));
    EXPECT_TRUE(o.connGone) << "the public connection outlived its run";
    if (!o.failed) {
      clean = true;
      EXPECT_EQ(o.toPublic, reply);
      EXPECT_THAT(o.toTunnel, ::testing::HasSubstr("body"));
      EXPECT_EQ(o.shutdowns, 1);  // the tunnel's FIN, passed on
      EXPECT_EQ(o.resets, 0);
      EXPECT_EQ(o.closes, 1);
      EXPECT_FALSE(o.streamReset);
      EXPECT_EQ(o.metrics.connections["served"], 1u);
    } else {
      EXPECT_EQ(o.resets, 1) << "the public side ended without a reset";
      EXPECT_TRUE(o.streamReset) << "the stream ended without a reset";
      EXPECT_EQ(o.closes, 0);
    }
  }
  EXPECT_TRUE(clean) << "the scenario never ran without a failure";
  // At least: the read of the body, the read of the end, the write of the reply.
  EXPECT_GE(walked, 3u);
}

// The tunnel refuses the stream (RST): the public client gets the relay's
// 502, whichever of its operations fails; a failed write ends it at once.
TEST(PublicConn, ARefusedStreamAnswers502WhateverFails) {
  bool clean = false;
  for (std::size_t n = 0; n < 16 && !clean; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    Outcome o = runOne(n, wu(flagRst, 1), "");
    EXPECT_TRUE(o.connGone);
    EXPECT_EQ(o.metrics.connections["502"], 1u);
    EXPECT_EQ(o.metrics.connections["served"], 0u);
    EXPECT_EQ(o.closes, 1) << "the public side was not closed";
    if (!o.failed) {
      clean = true;
      EXPECT_THAT(o.toPublic, ::testing::StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
      EXPECT_THAT(o.toPublic,
                  ::testing::EndsWith("\r\n\r\ntunnel \"demo\" could not take the connection\n"));
      EXPECT_EQ(o.shutdowns, 1);
    }
  }
  EXPECT_TRUE(clean);
}

}  // namespace
}  // namespace quorvane::relay
