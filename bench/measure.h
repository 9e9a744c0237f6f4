// Throughput and peak heap of one reader pass, reported the same way by the reader benchmarks:
// "input_bytes", "peak_heap_bytes", "peak_per_input", bytes per second and the growth with size.
// Include after bench/heap_accounting.h, in the one file that includes that.
//
//   bench::Measure(state, text.size(), [&] { benchmark::DoNotOptimize(ReadAll(text)); });
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "bench/heap_accounting.h"

namespace tarnwick::bench {

inline void ReportPass(benchmark::State& state, size_t bytes, int64_t peak) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.counters["input_bytes"] = static_cast<double>(bytes);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_input"] = static_cast<double>(peak) / static_cast<double>(bytes);
  state.SetComplexityN(static_cast<int64_t>(bytes));
}

// The timed loop runs without the heap accounting; one more pass under it gives the peak.
template <class Fn>
void Measure(benchmark::State& state, size_t bytes, Fn&& pass) {
  for (auto _ : state) pass();
  ReportPass(state, bytes, PeakDuring(pass));
}

}  // namespace tarnwick::bench
