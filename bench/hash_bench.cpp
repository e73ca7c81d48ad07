/*
 * Times double SHA-256 of an 88-byte header; byte 80 is bumped each round so consecutive inputs
 * differ, and the rate is hashes per second.
 */
#include <benchmark/benchmark.h>

#include "core/hash.h"

static void BM_SHA256D_Header88(benchmark::State& state) {
  TNBytes header(88, 0x5A);
  for (auto _ : state) {
    header[80]++;
    benchmark::DoNotOptimize(TNSHA256D(header));
  }
  state.counters["hashes/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SHA256D_Header88);
