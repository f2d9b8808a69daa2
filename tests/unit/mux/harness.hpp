// A session over an in-memory transport (tests/support/mem_stream.hpp) on a
// private io_context, with the log
// captured and helpers to run the loop until a condition holds.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/log.hpp"
#include "mux/frame.hpp"
#include "mux/session.hpp"
#include "mem_stream.hpp"

namespace quorvane::mux::testing {

inline std::string hdr(FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  const HeaderBytes b = encodeHeader(makeHeader(t, flags, id, len));
  return std::string(b.begin(), b.end());
}
inline std::string rawHdr(std::uint8_t version, std::uint8_t type, std::uint16_t flags,
                          std::uint32_t id, std::uint32_t len) {
  const HeaderBytes b = encodeHeader(Header{version, type, flags, id, len});
  return std::string(b.begin(), b.end());
}
inline std::string wu(std::uint16_t flags, std::uint32_t id, std::uint32_t len = 0) {
  return hdr(FrameType::windowUpdate, flags, id, len);
}
inline std::string dataHdr(std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  return hdr(FrameType::data, flags, id, len);
}
inline std::string goAway(std::uint32_t code) { return hdr(FrameType::goAway, 0, 0, code); }

// Long timers and no keep-alive, so nothing runs that a test did not ask for.
inline Config quietConfig() {
  Config c;
  c.enableKeepAlive = false;
  return c;
}

class Harness {
 public:
  explicit Harness(Config cfg = quietConfig(), Session::Role role = Session::Role::accepting)
      : conn(std::make_shared<quorvane::test::MemStream>(quorvane::test::CloseMode::full)),
        sess(role == Session::Role::opening ? Session::client(io.get_executor(), conn, cfg)
                                            : Session::server(io.get_executor(), conn, cfg)) {
    base::setLogSink([this](std::string_view line) {
      // Drop "YYYY/MM/DD HH:MM:SS " and the line break.
      std::string_view msg = line.substr(20);
      if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
      logs.emplace_back(msg);
    });
    settle();
  }
  ~Harness() {
    sess->close();
    settle();
    base::setLogSink({});
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Runs every handler that is ready, without waiting for timers.
  void settle() {
    while (io.poll() > 0) {
    }
    io.restart();
  }

  // Runs the loop until pred holds or the limit passes; returns pred().
  bool runUntil(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    settle();
    while (!pred() && std::chrono::steady_clock::now() < end) {
      io.run_one_for(std::chrono::milliseconds(5));
      settle();
    }
    return pred();
  }

  template <class T>
  std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> a) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(
        io,
        [out, a = std::move(a)]() mutable -> asio::awaitable<void> {
          out->emplace(co_await std::move(a));
        },
        asio::detached);
    settle();
    return out;
  }

  // Accepts one stream (the caller has fed its SYN).
  std::shared_ptr<Stream> acceptOne() {
    auto r = spawn(sess->accept());
    if (!runUntil([&] { return r->has_value(); }) || !**r) return nullptr;
    return ***r;
  }

  // Writes since index `from`.
  std::vector<std::string> writesFrom(std::size_t from) const {
    const auto& w = conn->writes();
    return std::vector<std::string>(w.begin() + static_cast<std::ptrdiff_t>(from), w.end());
  }

  asio::io_context io;
  std::vector<std::string> logs;
  std::shared_ptr<quorvane::test::MemStream> conn;
  std::shared_ptr<Session> sess;
};

// Reads until n bytes came or the stream failed.
inline asio::awaitable<base::Result<std::string>> readN(std::shared_ptr<Stream> s, std::size_t n) {
  std::string out;
  std::vector<char> buf(n);
  while (out.size() < n) {
    auto r = co_await s->read(std::span<char>(buf.data(), n - out.size()));
    if (!r) co_return base::fail(r.error());
    out.append(buf.data(), *r);
  }
  co_return out;
}

inline asio::awaitable<base::Result<std::size_t>> writeStr(std::shared_ptr<Stream> s,
                                                          std::string data) {
  co_return co_await s->write(std::span<const char>(data));
}

// The bytes handed over to the stream (Stream::writeOwned) in a buffer of
// their own.
inline asio::awaitable<base::Result<std::size_t>> handOverStr(std::shared_ptr<Stream> s,
                                                              std::string data) {
  char* p = new char[data.size()];
  std::copy(data.begin(), data.end(), p);
  co_return co_await s->writeOwned(base::OwnedBytes(p, data.size(), [](char* q) { delete[] q; }));
}

}  // namespace quorvane::mux::testing
