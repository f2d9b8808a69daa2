// What httpwire::ExchangeTracker costs the relay per request and per GiB:
// keep-alive exchanges as wrk makes them through the relay (a small GET,
// nginx's 16-byte reply, 64 in flight so that a read holds 64 of them), the
// forwarding rewrite of each head included; then 1 GiB passed through each
// side in 32 KiB reads (Content-Length and chunked). Counts heap allocations
// per exchange once the connection is warm. Single thread, in-memory.
//
//   bench-exchange-tracker [--exchanges N] [--gib G]
#include "httpwire/exchange_tracker.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "relay/forwarding.hpp"

namespace {

std::size_t allocations = 0;

}  // namespace

void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;
using K = httpwire::ExchangeTracker::RequestStep::Kind;

const std::string_view request = "GET / HTTP/1.1\r\nHost: bench.localhost:8080\r\n\r\n";
const std::string_view reply =
    "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Wed, 16 Dec 2026 10:00:00 GMT\r\n"
    "Content-Type: application/octet-stream\r\nContent-Length: 16\r\nLast-Modified: Wed, 16 Dec "
    "2026 09:00:00 GMT\r\nConnection: keep-alive\r\nETag: \"6757e2c1-10\"\r\nAccept-Ranges: "
    "bytes\r\n\r\n0123456789abcdef";

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Feeds one read to the request side, rewriting every head; returns the
// bytes that would be sent.
std::size_t requestRead(httpwire::ExchangeTracker& t, std::string_view in) {
  std::size_t sent = 0;
  while (!in.empty()) {
    auto s = t.request(in);
    if (s.kind == K::head) {
      sent += relay::addForwardingFields(t.headBytes(), "127.0.0.1", "http", t.head().host).size();
    } else if (s.kind == K::body || s.kind == K::raw) {
      sent += s.size;
    } else if (s.kind != K::held) {
      std::fprintf(stderr, "request side stopped: %s\n", t.requestError().c_str());
      std::exit(1);
    }
    in.remove_prefix(s.size);
  }
  return sent;
}

std::size_t responseRead(httpwire::ExchangeTracker& t, std::string_view in, std::size_t& answered) {
  std::size_t sent = 0;
  while (!in.empty()) {
    auto s = t.response(in);
    if (s.invalid) {
      std::fprintf(stderr, "response side stopped: %s\n", t.responseError().c_str());
      std::exit(1);
    }
    answered += s.answered ? 1 : 0;
    sent += s.size;
    in.remove_prefix(s.size);
  }
  return sent;
}

void keepAlive(std::size_t exchanges) {
  constexpr std::size_t inFlight = 64;
  std::string reqs, reps;
  for (std::size_t i = 0; i < inFlight; ++i) {
    reqs += request;
    reps += reply;
  }
  httpwire::ExchangeTracker t;
  std::size_t answered = 0, sink = 0;
  // Warm up: the queue and the reader's strings reach their size.
  sink += requestRead(t, reqs);
  sink += responseRead(t, reps, answered);

  const std::size_t rounds = exchanges / inFlight;
  double upSeconds = 0, downSeconds = 0, headSeconds = 0;
  const std::size_t before = allocations;
  for (std::size_t r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    sink += requestRead(t, reqs);
    upSeconds += seconds(t0);
    t0 = Clock::now();
    sink += responseRead(t, reps, answered);
    downSeconds += seconds(t0);
  }
  const std::size_t allocs = allocations - before;
  // The rewrite alone, to tell the tracker's share from it.
  auto t0 = Clock::now();
  for (std::size_t r = 0; r < rounds * inFlight; ++r) {
    sink += relay::addForwardingFields(request, "127.0.0.1", "http", "bench.localhost:8080").size();
  }
  headSeconds = seconds(t0);
  const double n = static_cast<double>(rounds * inFlight);
  std::printf("keep-alive, %zu in flight, %zu exchanges (answered %zu, sink %zu):\n", inFlight,
              rounds * inFlight, answered, sink % 10);
  std::printf("  request side incl. rewrite  %7.1f ns/request\n", upSeconds / n * 1e9);
  std::printf("    of which the rewrite      %7.1f ns/request\n", headSeconds / n * 1e9);
  std::printf("  response side               %7.1f ns/response\n", downSeconds / n * 1e9);
  std::printf("  heap allocations            %7.2f per exchange (the rewritten head's string: 1)\n",
              static_cast<double>(allocs) / n);
}

void download(double gib, bool chunked) {
  constexpr std::size_t readSize = 32 * 1024;
  const auto total = static_cast<std::uint64_t>(gib * (1u << 30));
  std::string piece(readSize, 'x');
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
  if (chunked) {
    // One 32 KiB chunk per read, as a server that writes 32 KiB at a time
    // sends it.
    piece = "8000\r\n" + std::string(readSize, 'x') + "\r\n";
    head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  }
  httpwire::ExchangeTracker t;
  requestRead(t, request);
  std::size_t answered = 0, sent = responseRead(t, head, answered);
  const std::uint64_t reads = total / readSize;
  const auto t0 = Clock::now();
  for (std::uint64_t i = 0; i < reads; ++i) sent += responseRead(t, piece, answered);
  const double s = seconds(t0);
  std::printf("download, %s, %.2f GiB in 32 KiB reads: %.4f CPU-s per GiB (%.1f ns per read)\n",
              chunked ? "chunked" : "Content-Length", gib, s / gib,
              s / static_cast<double>(reads) * 1e9);
  if (sent == 0) std::abort();
}

void upload(double gib) {
  constexpr std::size_t readSize = 32 * 1024;
  const auto total = static_cast<std::uint64_t>(gib * (1u << 30));
  const std::string head =
      "PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
  const std::string piece(readSize, 'x');
  httpwire::ExchangeTracker t;
  std::size_t sent = requestRead(t, head);
  const std::uint64_t reads = total / readSize;
  const auto t0 = Clock::now();
  for (std::uint64_t i = 0; i < reads; ++i) sent += requestRead(t, piece);
  const double s = seconds(t0);
  std::printf(
      "upload, Content-Length, %.2f GiB in 32 KiB reads: %.4f CPU-s per GiB (%.1f ns per read)\n",
      gib, s / gib, s / static_cast<double>(reads) * 1e9);
  if (sent == 0) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t exchanges = 2'000'000;
  double gib = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--exchanges") == 0)
      exchanges = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--gib") == 0) gib = std::strtod(argv[i + 1], nullptr);
  }
  std::printf("sizeof(ExchangeTracker) = %zu bytes\n", sizeof(httpwire::ExchangeTracker));
  keepAlive(exchanges);
  download(gib, false);
  download(gib, true);
  upload(gib);
  return 0;
}
