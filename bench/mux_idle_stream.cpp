// Heap cost of an idle accepted Yamux stream: counts live heap bytes (by the
// allocator's usable sizes) around accepting N streams on an in-memory
// transport, before and after each stream has carried data.
//
//   mux_idle_stream [N]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "mem_stream.hpp"
#include "mux/session.hpp"

namespace {

long long liveBytes = 0;

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  liveBytes += static_cast<long long>(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  liveBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace quorvane;

std::string header(mux::FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  auto b = mux::encodeHeader(mux::makeHeader(t, flags, id, len));
  return std::string(b.begin(), b.end());
}

void settle(asio::io_context& io) {
  while (io.poll() > 0) {
  }
  io.restart();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  asio::io_context io;
  // Incoming bytes are fed by the bench; writes are counted and dropped.
  auto conn = std::make_shared<test::MemStream>(test::CloseMode::full);
  conn->discardWrites();
  mux::Config cfg;
  cfg.enableKeepAlive = false;
  auto sess = mux::Session::server(io.get_executor(), conn, cfg);
  std::vector<std::shared_ptr<mux::Stream>> streams;
  streams.reserve(static_cast<std::size_t>(n));
  settle(io);
  const long long base = liveBytes;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < n; ++i) {
          auto s = co_await sess->accept();
          if (!s) co_return;
          streams.push_back(*s);
        }
      },
      asio::detached);
  for (int i = 0; i < n; i += 200) {
    std::string syns;
    for (int j = i; j < std::min(n, i + 200); ++j) {
      syns += header(mux::FrameType::windowUpdate, mux::flagSyn, static_cast<std::uint32_t>(2 * j + 1), 0);
    }
    conn->feed(syns);
    settle(io);
  }
  const long long accepted = liveBytes - base;

  // Each stream receives and reads 4 KiB, then sits idle again.
  std::vector<char> buf(8192);
  for (auto& s : streams) {
    conn->feed(header(mux::FrameType::data, 0, s->id(), 4096) + std::string(4096, 'x'));
    settle(io);
    asio::co_spawn(
        io, [&, s]() -> asio::awaitable<void> { (void)co_await s->read(std::span<char>(buf)); },
        asio::detached);
    settle(io);
  }
  const long long afterData = liveBytes - base;

  std::printf("sizeof(mux::Stream) = %zu bytes\n", sizeof(mux::Stream));
  std::printf("streams accepted: %zu of %d (transport writes: %zu)\n", streams.size(), n,
              conn->writeCount());
  std::printf("heap per idle accepted stream: %.0f bytes\n", static_cast<double>(accepted) / n);
  std::printf("heap per idle stream after 4 KiB read: %.0f bytes\n",
              static_cast<double>(afterData) / n);
  sess->close();
  streams.clear();
  settle(io);
  return 0;
}
