// Replaces the global operator new so that a benchmark can report heap allocations per report.
// Include it in exactly one translation unit of a benchmark program: the replacement is
// program-wide.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qv::bench {
inline std::atomic<uint64_t> gAllocations{0};

inline uint64_t AllocationCount() { return gAllocations.load(std::memory_order_relaxed); }
}  // namespace qv::bench

// The replacement pair below is malloc/free by design; once inlined, gcc cannot see that both
// sides match and warns about every delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  qv::bench::gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
