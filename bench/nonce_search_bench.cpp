// The miner's whole search: TNSearchNoncesInParallel with one worker and with one per online
// processor, over a target no digest meets, each run abandoned after a fixed number of chunks.
// Time is the CPU time of the whole process (every worker), so "hashes/s" is per CPU-second and
// "all threads" (that times the workers) compares to limits.sh's mine_best_2t; a busy machine
// lowers the wall-clock rate but not these.
#include <benchmark/benchmark.h>

#include <atomic>

#include "core/block.h"
#include "node/block_template.h"
#include "node/nonce_search.h"

namespace {

void BM_MinerSearch(benchmark::State& state) {
  const unsigned threads = static_cast<unsigned>(state.range(0));
  TNBytes header(TNBlockHeaderSize, 0x3C);
  TNHeaderSearch search(header, TNHash256{});
  uint64_t hashes = 0;
  for (auto _ : state) {
    // Eight chunks per worker, then the template counts as stale.
    const uint64_t enough = 8 * threads * TNNonceChunkSize;
    std::atomic<uint64_t> done{0};
    TNParallelSearchResult result = TNSearchNoncesInParallel(
        search, threads, [&] { return done.load() >= enough; },
        [&](uint64_t attempts) {
          uint64_t seen = done.load();
          while (attempts > seen && !done.compare_exchange_weak(seen, attempts)) {
          }
        });
    hashes += result.attempts;
  }
  state.counters["threads"] = threads;
  state.counters["hashes/s"] =
      benchmark::Counter(static_cast<double>(hashes), benchmark::Counter::kIsRate);
  state.counters["all threads"] =
      benchmark::Counter(static_cast<double>(hashes) * threads, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_MinerSearch)
    ->Arg(1)
    ->Arg(TNDefaultMinerThreads())
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
