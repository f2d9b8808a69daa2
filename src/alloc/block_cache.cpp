// A per-thread cache of freed blocks in front of malloc, as the programs'
// replacement of the global operator new and delete.
//
// glibc's own per-thread cache keeps seven blocks of each size. The client
// with 64 requests in flight frees and allocates 64 to 200 blocks of each of
// its hot sizes (coroutine frames, stream state, header fields) within one
// turn of its event loop, so most of those calls fell through to malloc's
// slower paths: about a fifth of its instructions per request. Here up to
// 256 blocks of each 16-byte class up to 1032 bytes are kept, 1 MiB at most
// in all, in singly linked lists threaded through the blocks themselves;
// larger blocks go straight to malloc and free.
//
// A block's class is found from its size: the one operator delete was given,
// or malloc_usable_size (glibc), which is at least the size that was asked of
// malloc, and that was always a whole class. A block freed by another thread
// than the one that allocated it joins the freeing thread's cache, which is
// as good as any: malloc takes its blocks back from any thread.
#include "alloc/block_cache.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t granule = 16;
constexpr std::size_t classes = (quorvane::alloc::cachedMax - 8) / granule;

struct FreeBlock {
  FreeBlock* next;
};

struct Bin {
  FreeBlock* head;
  std::size_t count;
};

// Trivially constructed and destroyed, so it can be used at any moment of a
// thread's life, before the flusher below exists and after it is gone.
struct ThreadCache {
  Bin bins[classes + 1];  // bins[c]: blocks of at least blockSize(c) bytes; bins[0] unused
  std::size_t bytes;      // of all blocks held
  bool armed;             // the flusher is registered for this thread
  bool closed;            // the thread is ending: blocks go back to malloc at once
};

constinit thread_local ThreadCache cache{};

// Gives the thread's blocks back to malloc when the thread ends (for the main
// thread: at exit, before the static objects are destroyed). A thread_local
// with a destructor is registered on its first use, by the first block kept.
struct Flusher {
  bool used = false;
  ~Flusher() {
    cache.closed = true;
    for (Bin& b : cache.bins) {
      while (FreeBlock* f = b.head) {
        b.head = f->next;
        std::free(f);
      }
      b.count = 0;
    }
    cache.bytes = 0;
  }
};

thread_local Flusher flusher;

// Class c holds blocks of c * 16 + 8 bytes: the sizes of glibc's chunks
// less their 8-byte header, so rounding a request up to its class costs no
// memory that malloc would not have spent anyway.
constexpr std::size_t blockSize(std::size_t c) { return c * granule + 8; }
static_assert(blockSize(classes) == quorvane::alloc::cachedMax);

// The class of a request of n bytes: 1 to `classes`, or 0 when not cached.
std::size_t classOf(std::size_t n) {
  if (n <= blockSize(1)) return 1;
  std::size_t c = (n - 8 + granule - 1) / granule;
  return c <= classes ? c : 0;
}

// The class a block of `usable` bytes can serve in full, 0 for none.
std::size_t classOfBlock(std::size_t usable) {
  if (usable < blockSize(1)) return 0;
  return (usable - 8) / granule;
}

// Null when malloc fails and no new-handler is installed; a handler's
// std::bad_alloc passes through.
void* allocate(std::size_t n) {
  if (std::size_t c = classOf(n); c != 0) {
    Bin& b = cache.bins[c];
    if (FreeBlock* f = b.head) {
      b.head = f->next;
      --b.count;
      cache.bytes -= blockSize(c);
      return f;
    }
    n = blockSize(c);  // a whole class, so the block can serve any request of it later
  }
  for (;;) {
    if (void* p = std::malloc(n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) return nullptr;
    handler();  // may throw std::bad_alloc
  }
}

void release(void* p, std::size_t c) noexcept {
  if (c != 0 && c <= classes && !cache.closed) {
    Bin& b = cache.bins[c];
    if (b.count < quorvane::alloc::perClass &&
        cache.bytes + blockSize(c) <= quorvane::alloc::cachedBytesMax) {
      if (!cache.armed) {
        cache.armed = true;
        flusher.used = true;
      }
      auto* f = static_cast<FreeBlock*>(p);
      f->next = b.head;
      b.head = f;
      ++b.count;
      cache.bytes += blockSize(c);
      return;
    }
  }
  std::free(p);
}

void releaseUnsized(void* p) noexcept {
  if (p == nullptr) return;
  release(p, classOfBlock(malloc_usable_size(p)));
}

void releaseSized(void* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  release(p, classOf(n));
}

void* allocateOrThrow(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}

void* allocateOrNull(std::size_t n) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

namespace quorvane::alloc {

std::size_t cachedBlocks(std::size_t size) {
  std::size_t c = classOf(size);
  return c == 0 ? 0 : cache.bins[c].count;
}

std::size_t cachedBytes() { return cache.bytes; }

}  // namespace quorvane::alloc

// The replaceable allocation functions (the aligned forms keep the library's).
void* operator new(std::size_t n) { return allocateOrThrow(n); }
void* operator new[](std::size_t n) { return allocateOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocateOrNull(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocateOrNull(n); }
void operator delete(void* p) noexcept { releaseUnsized(p); }
void operator delete[](void* p) noexcept { releaseUnsized(p); }
void operator delete(void* p, std::size_t n) noexcept { releaseSized(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { releaseSized(p, n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { releaseUnsized(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { releaseUnsized(p); }
