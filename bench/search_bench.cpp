// Nonce-search rate of every kernel this processor runs, per thread and with two threads (each
// with its own copy of the template), in hashes per CPU-second as limits.sh reports its mine_*
// kernels: read "hashes/s" as a ratio to mine_best_1t, and "all threads" (the per-CPU-second rate
// times the threads) to mine_best_2t, of a limits.sh run in the same sitting. The target is out of
// reach, so every range is searched whole.
#include <benchmark/benchmark.h>

#include "core/block.h"
#include "core/header_search.h"

namespace {

constexpr uint64_t kRange = uint64_t{1} << 20;

void searchRate(benchmark::State& state, TNHeaderSearchKernel kernel) {
  if (!TNHeaderSearchKernelSupported(kernel)) {
    state.SkipWithError("kernel not supported on this processor");
    return;
  }
  TNBytes header(TNBlockHeaderSize, 0x5A);
  TNHash256 target{};
  TNHeaderSearch search(header, target, kernel);
  uint64_t nonce = uint64_t(state.thread_index()) << 40, hashes = 0;
  for (auto _ : state) {
    TNHeaderSearchResult result = search.search(nonce, kRange);
    nonce += kRange;
    hashes += result.attempts;
  }
  // Rate counters are summed over the threads and divided by the CPU time of all of them, which
  // gives the rate per thread; times the threads it is the rate of all of them together.
  state.counters["hashes/s"] =
      benchmark::Counter(static_cast<double>(hashes), benchmark::Counter::kIsRate);
  state.counters["all threads"] = benchmark::Counter(static_cast<double>(hashes) * state.threads(),
                                                     benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(searchRate, portable, TNHeaderSearchKernel::Portable)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(searchRate, sha_ni, TNHeaderSearchKernel::SHANI)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(searchRate, avx2, TNHeaderSearchKernel::AVX2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(searchRate, avx512, TNHeaderSearchKernel::AVX512)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(searchRate, best, TNHeaderSearchBestKernel())
    ->Unit(benchmark::kMillisecond)
    ->Threads(1)
    ->Threads(2);
