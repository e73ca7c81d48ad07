// One nonce search shared by every worker thread: the nonce space is handed out in chunks of
// TNNonceChunkSize, the first solution found ends every worker, and the attempts of all of them
// are counted together for the hash rate. Used by TNMiner (miner.h); the hashing itself is
// TNHeaderSearch's, the template and its submission are the node's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/header_search.h"

// Nonces hashed between two readings of the clock.
constexpr uint64_t TNNonceChunkSize = uint64_t{1} << 20;

// The workers of a search when tarnel.conf does not say: one per online processor.
unsigned TNDefaultMinerThreads();

struct TNParallelSearchResult {
  // The solution that was found first (by time, not by size); nothing when the search was
  // abandoned or the whole nonce space was tried.
  std::optional<uint64_t> nonce;
  // Hashes made by all workers, each up to its solution, its abandonment or the end of its chunks.
  uint64_t attempts = 0;
};

// Searches with `threads` workers (the calling thread is one of them; at least one runs even when
// threads is 0 or a thread cannot be started). Chunks go out in nonce order, each to whichever
// worker is free. `abandon` is asked by every worker every TNHeaderSearchStopInterval attempts
// and after each chunk; once it answers true, every worker leaves within one interval. `progress`
// (when given) is called after each chunk with the attempts of all workers so far. Both are
// called from several threads at once and must be safe for that. Returns after every worker has
// ended.
TNParallelSearchResult TNSearchNoncesInParallel(
    const TNHeaderSearch& search, unsigned threads, const std::function<bool()>& abandon,
    const std::function<void(uint64_t attempts)>& progress = {});
