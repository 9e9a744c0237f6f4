// Heap accounting for benchmarks: replaces the global allocation functions with ones that count
// the bytes in use, so a benchmark can report the peak heap growth of one pass. Include it in
// exactly one file of a benchmark executable.
//
//   int64_t peak = bench::PeakDuring([&] { benchmark::DoNotOptimize(Parse(text)); });
//   state.counters["peak_heap_bytes"] = static_cast<double>(peak);
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tarnwick::bench {

inline std::atomic<int64_t> g_in_use{0};
inline std::atomic<int64_t> g_peak{0};
// Counting costs time of its own: it is on only while PeakDuring runs, so that the timed loops of
// a benchmark measure the code alone.
inline std::atomic<bool> g_counting{false};

inline void NoteAlloc(void* p) {
  if (p == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  const auto n = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = g_in_use.fetch_add(n) + n;
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

inline void NoteFree(void* p) {
  if (p != nullptr && g_counting.load(std::memory_order_relaxed)) {
    g_in_use.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  }
}

// The peak heap growth while fn runs (allocations of other threads count too).
template <class Fn>
int64_t PeakDuring(Fn&& fn) {
  const int64_t base = g_in_use.load();
  g_peak.store(base);
  g_counting.store(true);
  fn();
  g_counting.store(false);
  return g_peak.load() - base;
}

}  // namespace tarnwick::bench

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  tarnwick::bench::NoteAlloc(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  tarnwick::bench::NoteFree(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop
