// The programs' operator new and delete (block_cache.cpp): freed blocks of up
// to `cachedMax` bytes are kept per thread, up to `perClass` of each size
// class (16 bytes apart up to `smallMax`, eight classes per doubling above)
// and `cachedBytesMax` bytes in all, and handed out again before malloc is
// asked. Linked into the programs only (glibc builds without sanitizers),
// never into the libraries.
#pragma once

#include <cstddef>

namespace quorvane::alloc {

inline constexpr std::size_t smallMax = 1032;
inline constexpr std::size_t cachedMax = 32768;
inline constexpr std::size_t perClass = 256;
inline constexpr std::size_t cachedBytesMax = std::size_t{1} << 22;

// How many blocks the calling thread holds for a request of `size` bytes
// (0 for sizes that are not cached).
std::size_t cachedBlocks(std::size_t size);
// The bytes of all blocks the calling thread holds.
std::size_t cachedBytes();

}  // namespace quorvane::alloc
