/*
 * Lends fixed-size buffers from a per-thread pool, allocating when its free list is empty. Each
 * returns through giveBack(), called by the destructor or by the OwnedBytes that took it over.
 */
#include "httpwire/relay_buffer.hpp"

#include <vector>

namespace quorvane::httpwire {
namespace {

struct Pool {
  std::vector<std::unique_ptr<char[]>> free;
  std::size_t inUse = 0;
};

Pool& pool() {
  thread_local Pool p;
  return p;
}

}  // namespace

RelayBuffer::RelayBuffer() {
  Pool& p = pool();
  if (p.free.empty()) {
    data_ = std::make_unique_for_overwrite<char[]>(size);
  } else {
    data_ = std::move(p.free.back());
    p.free.pop_back();
  }
  ++p.inUse;
}

namespace {

// Works on the calling thread's pool, so inUse balances only if that thread borrowed the buffer.
// With 8 already free, owned deletes it.
void giveBack(char* data) {
  std::unique_ptr<char[]> owned(data);
  Pool& p = pool();
  --p.inUse;
  if (p.free.size() < RelayBuffer::keptFree) p.free.push_back(std::move(owned));
}

}  // namespace

RelayBuffer::~RelayBuffer() {
  if (data_) giveBack(data_.release());
}

base::OwnedBytes RelayBuffer::handOver(std::size_t n) && {
  return base::OwnedBytes(data_.release(), n, &giveBack);
}

std::size_t RelayBuffer::inUse() { return pool().inUse; }

}  // namespace quorvane::httpwire
