// Heap accounting for benchmarks: replaces the global allocation functions so that a benchmark
// can report the peak heap in use while one pass runs. Include it in exactly one file of a
// benchmark binary (it defines operator new and delete).
//
//   int64_t peak = bench::PeakHeapDuring([&] { benchmark::DoNotOptimize(ReadAll(text)); });
//   state.counters["peak_heap_bytes"] = static_cast<double>(peak);
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tarnwick::bench {
namespace heap_detail {
inline std::atomic<int64_t> g_in_use{0};
inline std::atomic<int64_t> g_peak{0};

inline void noteAlloc(void* p) {
  if (p == nullptr) return;
  int64_t now = g_in_use.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
inline void noteFree(void* p) {
  if (p != nullptr) g_in_use.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}
}  // namespace heap_detail

// The peak heap growth while fn runs.
template <class Fn>
int64_t PeakHeapDuring(Fn&& fn) {
  const int64_t base = heap_detail::g_in_use.load();
  heap_detail::g_peak.store(base);
  fn();
  return heap_detail::g_peak.load() - base;
}

}  // namespace tarnwick::bench

// The global allocation functions count what they hand out (malloc and free underneath them are
// exactly what a replacement must use).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  tarnwick::bench::heap_detail::noteAlloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  tarnwick::bench::heap_detail::noteFree(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  tarnwick::bench::heap_detail::noteFree(p);
  std::free(p);
}
#pragma GCC diagnostic pop
