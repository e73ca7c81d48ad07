// The multi-threaded nonce search: chunk hand-out, first solution wins, attempts summed.
#include "node/nonce_search.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Chunks in the 64-bit nonce space: past the last one, every nonce of the template was tried.
constexpr uint64_t kChunkCount = uint64_t{1} << (64 - 20);
static_assert(TNNonceChunkSize == uint64_t{1} << 20);

}  // namespace

unsigned TNDefaultMinerThreads() {
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online >= 1 ? static_cast<unsigned>(online) : 1;
}

TNParallelSearchResult TNSearchNoncesInParallel(
    const TNHeaderSearch& search, unsigned threads, const std::function<bool()>& abandon,
    const std::function<void(uint64_t attempts)>& progress) {
  std::atomic<uint64_t> nextChunk{0};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> solved{false};
  std::mutex solutionLock;
  std::optional<uint64_t> solution;

  // A worker that found a solution makes the others leave at their next check instead of
  // finishing chunks that can no longer matter.
  auto over = [&] { return solved.load(std::memory_order_relaxed) || abandon(); };
  auto worker = [&] {
    for (;;) {
      uint64_t chunk = nextChunk.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= kChunkCount) return;
      TNHeaderSearchResult result = search.search(chunk * TNNonceChunkSize, TNNonceChunkSize, over);
      uint64_t sum = total.fetch_add(result.attempts, std::memory_order_relaxed) + result.attempts;
      if (progress) progress(sum);
      if (result.nonce) {
        std::lock_guard<std::mutex> hold(solutionLock);
        if (!solution) solution = result.nonce;
        solved.store(true);
        return;
      }
      if (over()) return;
    }
  };

  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < threads; i++) {
    try {
      helpers.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer workers than asked for still find the same kind of solution
    }
  }
  worker();
  for (std::thread& helper : helpers) helper.join();

  TNParallelSearchResult result;
  result.nonce = solution;
  result.attempts = total.load();
  return result;
}
