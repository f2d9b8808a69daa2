// The programs' operator new and delete with the per-thread block cache
// (linked into this test program as into the programs).
#include "alloc/block_cache.hpp"

#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::alloc {
namespace {

// Writes every byte of the block, so that a block smaller than was asked for
// shows under AddressSanitizer.
void fill(void* p, std::size_t n, unsigned char value) { std::memset(p, value, n); }

// A block's address as a number, to compare with after the block is freed.
std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST(BlockCache, AFreedBlockServesTheNextRequestOfItsClassWhicheverDeleteFreedIt) {
  struct Case {
    std::size_t size;   // first request
    std::size_t again;  // a later request of the same class
    bool sized;         // freed by the sized delete (else the unsized one)
  };
  const Case cases[] = {
      {1, 24, true},      {1, 24, false},     {25, 40, true},      {100, 89, false},
      {1000, 985, true},  {985, 1000, false}, {1032, 1017, false},
      // Above 1032 bytes, eight classes per doubling: (1024, 1152], (1280, 1408], ...
      {1033, 1152, true}, {1401, 1281, false}, {4096, 3841, false}, {32768, 30721, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << "/" << c.again << (c.sized ? " sized" : " unsized"));
    const std::size_t before = cachedBlocks(c.size);
    ASSERT_LT(before, perClass);
    void* p = ::operator new(c.size);
    fill(p, c.size, 0xab);
    const auto freed = address(p);
    if (c.sized) {
      ::operator delete(p, c.size);
    } else {
      ::operator delete(p);
    }
    // The request took a held block if there was one; the free put it back.
    ASSERT_EQ(cachedBlocks(c.size), before == 0 ? 1 : before);
    void* q = ::operator new(c.again);
    EXPECT_EQ(address(q), freed);
    fill(q, c.again, 0xcd);
    ::operator delete(q, c.again);
  }
}

TEST(BlockCache, OtherSizesAndOtherClassesAreNotServedFromAClass) {
  void* p = ::operator new(64);
  const auto freed = address(p);
  ::operator delete(p, 64);
  void* q = ::operator new(80);  // the next class up
  EXPECT_NE(address(q), freed);
  void* r = ::operator new(48);  // the class below
  EXPECT_NE(address(r), freed);
  ::operator delete(q, 80);
  ::operator delete(r, 48);

  // Beyond the cached sizes every block goes back to malloc at once.
  EXPECT_EQ(cachedBlocks(cachedMax + 1), 0u);
  void* big = ::operator new(cachedMax + 1);
  fill(big, cachedMax + 1, 1);
  ::operator delete(big, cachedMax + 1);
  EXPECT_EQ(cachedBlocks(cachedMax + 1), 0u);
}

TEST(BlockCache, KeepsAtMostPerClassBlocksOfAClassAndHandsEachOutOnce) {
  constexpr std::size_t size = 200;
  constexpr std::size_t n = perClass + 40;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < n; ++i) {
    blocks.push_back(::operator new(size));
    fill(blocks.back(), size, static_cast<unsigned char>(i));
  }
  std::set<std::uintptr_t> freed;
  for (void* p : blocks) freed.insert(address(p));
  for (void* p : blocks) ::operator delete(p, size);
  ASSERT_EQ(cachedBlocks(size), perClass);

  std::set<void*> handed;
  for (std::size_t i = 0; i < perClass; ++i) {
    void* p = ::operator new(size);
    EXPECT_TRUE(freed.contains(address(p)));
    EXPECT_TRUE(handed.insert(p).second) << "handed out twice";
  }
  EXPECT_EQ(cachedBlocks(size), 0u);
  for (void* p : handed) ::operator delete(p, size);
}

TEST(BlockCache, HoldsAtMostCachedBytesMaxInAll) {
  // Enough blocks of the largest class to pass the limit on bytes long
  // before the limit per class.
  constexpr std::size_t n = cachedBytesMax / cachedMax + 10;
  static_assert(n < perClass);
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < n; ++i) blocks.push_back(::operator new(cachedMax));
  for (void* p : blocks) ::operator delete(p);
  EXPECT_LE(cachedBytes(), cachedBytesMax);
  EXPECT_GT(cachedBytes(), cachedBytesMax - cachedMax);
  // Taking blocks out makes room again.
  for (std::size_t i = 0; i < 4; ++i) blocks[i] = ::operator new(cachedMax);
  const std::size_t afterTaking = cachedBytes();
  EXPECT_LE(afterTaking, cachedBytesMax - 4 * cachedMax);
  for (std::size_t i = 0; i < 4; ++i) ::operator delete(blocks[i], cachedMax);
  EXPECT_EQ(cachedBytes(), afterTaking + 4 * cachedMax);
}

TEST(BlockCache, BlocksFreedOnAnotherThreadAreKeptThereAndGivenBackWhenItEnds) {
  constexpr std::size_t size = 1000;
  constexpr std::size_t n = perClass;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < n; ++i) blocks.push_back(::operator new(size));
  const std::size_t mine = cachedBlocks(size);
#if !defined(__SANITIZE_ADDRESS__)
  const auto heldBefore = mallinfo2().uordblks;
#endif
  std::size_t keptThere = 0;
  std::thread([&] {
    for (void* p : blocks) ::operator delete(p);
    keptThere = cachedBlocks(size);
  }).join();
  EXPECT_EQ(keptThere, n);
  EXPECT_EQ(cachedBlocks(size), mine);
  // The ended thread's blocks went back to malloc. (Under AddressSanitizer
  // the leak check at exit reports them if they did not.)
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(mallinfo2().uordblks + n * size / 2, heldBefore);
#endif
}

TEST(BlockCache, NothrowAndArrayFormsUseTheSameCache) {
  char* a = new char[300];
  fill(a, 300, 7);
  const auto first = address(a);
  delete[] a;
  void* b = ::operator new(297, std::nothrow);
  EXPECT_EQ(address(b), first);
  ::operator delete(b, std::nothrow);
  void* c = ::operator new[](300);
  EXPECT_EQ(address(c), first);
  ::operator delete[](c, 300);
}

}  // namespace
}  // namespace quorvane::alloc
