#include "node/nonce_search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "consensus/target.h"
#include "core/block.h"
#include "node/block_template.h"

namespace {

TNBlockHeader headerWithRoot(uint8_t fill) {
  TNBlockHeader header;
  header.timestamp = 1700000000;
  header.bits = TNProofOfWorkLimitBits;
  header.merkleRoot.fill(fill);
  return header;
}

// The top limb of a target; the lower limbs are zero.
TNUInt256 targetWithTopLimb(uint64_t top) { return TNUInt256{{0, 0, 0, top}}; }

// Whether the header with `nonce` hashes, by TNSHA256D, to at most `target`.
bool meets(TNBlockHeader header, uint64_t nonce, const TNUInt256& target) {
  header.nonce = nonce;
  TNHash256 hash = header.blockHash();
  return TNUInt256Compare(TNUInt256FromHash(hash), target) <= 0;
}

TEST(NonceSearch, FindsASolutionThatTheOneThreadSearchConfirms) {
  // About one solution per 65,536 nonces (every chunk has several), and one per 2^20 (solutions
  // usually lie beyond the first chunk, so workers race on different chunks).
  const uint64_t easy = 0x0000FFFF00000000ull, harder = 0x00000FFFF0000000ull;
  struct {
    const char* name;
    unsigned threads;
    uint64_t top;
    uint8_t fill;
  } cases[] = {
      {"one thread, easy", 1, easy, 0x11},       {"two threads, easy", 2, easy, 0x22},
      {"one thread, harder", 1, harder, 0x33},   {"two threads, harder", 2, harder, 0x44},
      {"four threads, harder", 4, harder, 0x55}, {"zero threads means one", 0, easy, 0x66},
  };
  for (const auto& c : cases) {
    TNBlockHeader header = headerWithRoot(c.fill);
    TNUInt256 target = targetWithTopLimb(c.top);
    TNHeaderSearch search(header.serialize(), TNUInt256ToHash(target));
    TNParallelSearchResult result =
        TNSearchNoncesInParallel(search, c.threads, [] { return false; });
    ASSERT_TRUE(result.nonce) << c.name;
    EXPECT_TRUE(meets(header, *result.nonce, target)) << c.name;

    // The winner is the first solution of its own chunk: a worker searches its chunk in order.
    uint64_t chunkBase = *result.nonce / TNNonceChunkSize * TNNonceChunkSize;
    TNHeaderSearchResult inChunk = search.search(chunkBase, TNNonceChunkSize);
    EXPECT_EQ(inChunk.nonce, result.nonce) << c.name;
    EXPECT_GE(result.attempts, *result.nonce - chunkBase + 1) << c.name;
    if (c.threads <= 1) {
      // Alone, the search is the plain one: the smallest solution, every attempt before it counted.
      TNHeaderSearchResult plain = search.search(0, uint64_t{1} << 32);
      EXPECT_EQ(plain.nonce, result.nonce) << c.name;
      EXPECT_EQ(result.attempts, plain.attempts) << c.name;
    }
  }
}

TEST(NonceSearch, AnAbandonedTemplateEndsEveryWorkerAtItsFirstCheck) {
  TNBlockHeader header = headerWithRoot(0x77);
  TNHeaderSearch search(header.serialize(), TNHash256{});  // out of reach
  for (unsigned threads : {1u, 2u, 3u}) {
    std::atomic<uint64_t> generation{5};
    const uint64_t expected = 4;  // the template is stale before the search starts
    TNParallelSearchResult result =
        TNSearchNoncesInParallel(search, threads, [&] { return generation.load() != expected; });
    EXPECT_FALSE(result.nonce) << threads;
    EXPECT_EQ(result.attempts, threads * TNHeaderSearchStopInterval) << threads;
  }
}

TEST(NonceSearch, AGenerationChangeOrStopDuringTheSearchEndsIt) {
  TNBlockHeader header = headerWithRoot(0x88);
  TNHeaderSearch search(header.serialize(), TNHash256{});  // out of reach
  for (bool byStop : {false, true}) {
    std::atomic<uint64_t> generation{9};
    std::atomic<bool> stopRequested{false};
    std::atomic<uint64_t> lastProgress{0};
    std::atomic<int> progressCalls{0};
    std::thread changer([&] {
      // Let the workers finish a few chunks first, so the change lands mid-search.
      while (progressCalls.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (byStop) {
        stopRequested.store(true);
      } else {
        generation.fetch_add(1);
      }
    });
    TNParallelSearchResult result = TNSearchNoncesInParallel(
        search, 2, [&] { return generation.load() != 9 || stopRequested.load(); },
        [&](uint64_t attempts) {
          uint64_t seen = lastProgress.load();
          while (attempts > seen && !lastProgress.compare_exchange_weak(seen, attempts)) {
          }
          progressCalls.fetch_add(1);
        });
    changer.join();
    EXPECT_FALSE(result.nonce) << byStop;
    // Whole chunks plus, per worker, whole check intervals: nothing is lost from the count.
    EXPECT_GE(result.attempts, 4 * TNNonceChunkSize) << byStop;
    EXPECT_EQ(result.attempts % TNHeaderSearchStopInterval, 0u) << byStop;
    EXPECT_EQ(lastProgress.load(), result.attempts) << byStop;
  }
}

}  // namespace
