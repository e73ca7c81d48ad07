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

// The miner's per-attempt cost: midstate of the first 64 bytes, nonce patched in place.
static void BM_HeaderHasher_Nonce(benchmark::State& state) {
  TNBytes header(TNHeaderHasherInputSize, 0x5A);
  TNHeaderHasher hasher(header);
  TNHash256 digest;
  uint64_t nonce = 0;
  for (auto _ : state) {
    hasher.hashWithNonce(nonce++, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.counters["hashes/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HeaderHasher_Nonce);
