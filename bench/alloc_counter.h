// Counts the heap a piece of work takes. Include it in exactly one file of a
// benchmark binary: it replaces the global operator new and delete.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace benchalloc {

inline std::atomic<bool> counting{false};
inline std::atomic<int64_t> live{0}, peak{0};

// Each block carries a header saying whether it was counted, so freeing a
// block made before the measurement does not skew it.
inline constexpr size_t kHeader = 16;

struct Usage {
  int64_t peak = 0;      // the most held at once above the start
  int64_t retained = 0;  // still held when the work returned
};

template <typename Work>
Usage Measure(Work&& work) {
  live.store(0);
  peak.store(0);
  counting.store(true);
  work();
  counting.store(false);
  return {peak.load(), live.load()};
}

}  // namespace benchalloc

// The replacements pair malloc with free by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  auto* base = static_cast<unsigned char*>(std::malloc(n + benchalloc::kHeader));
  if (!base) throw std::bad_alloc();
  const bool counted = benchalloc::counting.load(std::memory_order_relaxed);
  base[0] = counted;
  if (counted) {
    const auto size = int64_t(malloc_usable_size(base) - benchalloc::kHeader);
    const int64_t now = benchalloc::live.fetch_add(size) + size;
    int64_t top = benchalloc::peak.load();
    while (now > top && !benchalloc::peak.compare_exchange_weak(top, now)) {
    }
  }
  return base + benchalloc::kHeader;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* base = static_cast<unsigned char*>(p) - benchalloc::kHeader;
  if (base[0]) benchalloc::live.fetch_sub(int64_t(malloc_usable_size(base) - benchalloc::kHeader));
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop
