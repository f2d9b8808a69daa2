// A per-thread cache of freed blocks in front of malloc, as the programs'
// replacement of the global operator new and delete.
//
// glibc's own per-thread cache keeps seven blocks of each size. The client
// with 64 requests in flight frees and allocates 64 to 200 blocks of each of
// its hot sizes (coroutine frames, stream state, header fields) within one
// turn of its event loop, so most of those calls fell through to malloc's
// slower paths: about a fifth of its instructions per request. Here up to
// 256 blocks of each class up to 32 KiB are kept, `cachedBytesMax` at most in
// all, in singly linked lists threaded through the blocks themselves; larger
// blocks go straight to malloc and free.
//
// A block's class is found from its size: the one operator delete was given,
// or malloc_usable_size (glibc), which is at least the size that was asked of
// malloc, and that was always a whole class. A block freed by another thread
// than the one that allocated it joins the freeing thread's cache, which is
// as good as any: malloc takes its blocks back from any thread.
#include "alloc/block_cache.hpp"

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t granule = 16;
constexpr std::size_t smallClasses = (quorvane::alloc::smallMax - 8) / granule;
// Above smallMax, eight classes per doubling: (1 KiB, 2 KiB] to (16 KiB, 32 KiB].
constexpr unsigned firstOctave = 10;
constexpr unsigned lastOctave = 14;
constexpr std::size_t perOctave = 8;
constexpr std::size_t classes = smallClasses + (lastOctave - firstOctave + 1) * perOctave;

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

// Small class c holds blocks of c * 16 + 8 bytes: the sizes of glibc's
// chunks less their 8-byte header, so rounding a request up to its class
// costs no memory that malloc would not have spent anyway. A large class
// holds 2^p + k * 2^(p-3) bytes (k = 1 to 8): at most an eighth more than was
// asked, and the powers of two (4 KiB buffers, 32 KiB buffers) exactly.
constexpr std::size_t blockSize(std::size_t c) {
  if (c <= smallClasses) return c * granule + 8;
  const std::size_t j = c - smallClasses - 1;
  const unsigned p = firstOctave + static_cast<unsigned>(j / perOctave);
  return (std::size_t{1} << p) + (j % perOctave + 1) * (std::size_t{1} << (p - 3));
}
static_assert(blockSize(smallClasses) == quorvane::alloc::smallMax);
static_assert(blockSize(smallClasses + 1) == 1152);
static_assert(blockSize(classes) == quorvane::alloc::cachedMax);

constexpr std::size_t largeClass(unsigned p, std::size_t k) {
  return smallClasses + (p - firstOctave) * perOctave + k;
}

// The class of a request of n bytes: 1 to `classes`, or 0 when not cached.
std::size_t classOf(std::size_t n) {
  if (n <= blockSize(1)) return 1;
  if (n <= quorvane::alloc::smallMax) return (n - 8 + granule - 1) / granule;
  if (n > quorvane::alloc::cachedMax) return 0;
  const unsigned p = static_cast<unsigned>(std::bit_width(n - 1)) - 1;  // 2^p < n <= 2^(p+1)
  const std::size_t step = std::size_t{1} << (p - 3);
  return largeClass(p, (n - (std::size_t{1} << p) + step - 1) / step);
}

// The largest class a block of `usable` bytes can serve in full, 0 for none.
std::size_t classOfBlock(std::size_t usable) {
  if (usable < blockSize(1)) return 0;
  if (usable < blockSize(smallClasses + 1)) return std::min((usable - 8) / granule, smallClasses);
  const unsigned p = static_cast<unsigned>(std::bit_width(usable)) - 1;  // 2^p <= usable < 2^(p+1)
  // (k = 0 gives the last class of the doubling below, whose size is 2^p.)
  const std::size_t c = largeClass(p, (usable - (std::size_t{1} << p)) >> (p - 3));
  return c <= classes ? c : 0;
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
