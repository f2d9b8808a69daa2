// The per-address table's admitConnection when the table is full, against
// a table of entries with nothing open (each newcomer takes an entry's
// place), one where every entry has a connection open (newcomers are turned
// away), and for an address already in the table. Each iteration is one
// admission and, when it counted, its release; the clock moves 1 ns a call,
// so no bucket refills during a run.
//
//   bench-address-table [--benchmark_min_time=2]
#include <benchmark/benchmark.h>

#include <vector>

#include "relay/limits.hpp"

namespace {

using quorvane::relay::AddressSlot;
using quorvane::relay::AddressTable;
using quorvane::relay::ClientAddress;
using Clock = AddressTable::Clock;

constexpr std::uint32_t capacity = 65536;
const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

ClientAddress v4(std::uint32_t i) { return ClientAddress(asio::ip::address_v4(0x0a000000 + i)); }

// Admits addresses[n], [n+1], ... one per iteration.
void run(benchmark::State& state, AddressTable& table, const std::vector<ClientAddress>& addresses) {
  std::size_t n = 0;
  auto now = t0 + std::chrono::milliseconds(1);
  const std::uint64_t examined = table.examined();
  for (auto _ : state) {
    now += std::chrono::nanoseconds(1);
    auto got = table.admitConnection(addresses[n++ % addresses.size()], now);
    benchmark::DoNotOptimize(got.verdict);
    got.slot.release(now);
  }
  state.counters["examined/call"] = benchmark::Counter(static_cast<double>(table.examined() - examined) /
                                                      static_cast<double>(state.iterations()));
}

std::vector<ClientAddress> newcomers() {
  std::vector<ClientAddress> out;
  for (std::uint32_t i = 0; i < 1 << 20; ++i) out.push_back(v4(capacity + i));
  return out;
}

void BM_NewAddressFullOfIdle(benchmark::State& state) {
  AddressTable table({.entries = capacity});
  // Nothing open, buckets not refilled yet: no entry may simply go.
  for (std::uint32_t i = 0; i < capacity; ++i) table.admitConnection(v4(i), t0).slot.release(t0);
  run(state, table, newcomers());
}
BENCHMARK(BM_NewAddressFullOfIdle);

void BM_NewAddressFullOfBusy(benchmark::State& state) {
  AddressTable table({.entries = capacity});
  std::vector<AddressSlot> held;
  for (std::uint32_t i = 0; i < capacity; ++i) held.push_back(table.admitConnection(v4(i), t0).slot);
  run(state, table, newcomers());
}
BENCHMARK(BM_NewAddressFullOfBusy);

void BM_KnownAddressFullOfBusy(benchmark::State& state) {
  AddressTable table({.rate = 1000000000, .entries = capacity});
  std::vector<AddressSlot> held;
  for (std::uint32_t i = 0; i < capacity; ++i) held.push_back(table.admitConnection(v4(i), t0).slot);
  std::vector<ClientAddress> known;
  for (std::uint32_t i = 0; i < 4096; ++i) known.push_back(v4(i * 7 % capacity));
  run(state, table, known);
}
BENCHMARK(BM_KnownAddressFullOfBusy);

}  // namespace

BENCHMARK_MAIN();
