// Heap accounting for the benchmarks: the global allocation functions count what they hand
// out, and peakDuring(fn) reports the peak heap growth while fn runs. Include it in exactly one
// file of a benchmark executable (it defines operator new and delete).
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
std::atomic<int64_t> g_in_use{0};
std::atomic<int64_t> g_peak{0};

void noteAlloc(void* p) {
  if (p == nullptr) return;
  int64_t now = g_in_use.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void noteFree(void* p) {
  if (p != nullptr) g_in_use.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}

// The peak heap growth while fn runs.
template <class Fn>
int64_t peakDuring(Fn&& fn) {
  const int64_t base = g_in_use.load();
  g_peak.store(base);
  fn();
  return g_peak.load() - base;
}
}  // namespace

// The global allocation functions count what they hand out (malloc and free underneath them are
// exactly what a replacement must use).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  noteFree(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  noteFree(p);
  std::free(p);
}
#pragma GCC diagnostic pop
