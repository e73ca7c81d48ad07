// Every nonce-search kernel this processor runs must give exactly what a plain search over
// TNSHA256D gives: the same first nonce, the same attempt count, on many headers and targets,
// across the carry into the high nonce word and the wrap at 2^64, and on the genesis search.
#include "core/header_search.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "consensus/genesis.h"
#include "consensus/target.h"
#include "core/hash.h"

namespace {

constexpr TNHeaderSearchKernel kAllKernels[] = {
    TNHeaderSearchKernel::Portable, TNHeaderSearchKernel::SHANI, TNHeaderSearchKernel::AVX2,
    TNHeaderSearchKernel::AVX512};

std::vector<TNHeaderSearchKernel> supportedKernels() {
  std::vector<TNHeaderSearchKernel> kernels;
  for (TNHeaderSearchKernel kernel : kAllKernels) {
    if (TNHeaderSearchKernelSupported(kernel)) kernels.push_back(kernel);
  }
  return kernels;
}

TNBytes withNonce(TNBytes header, uint64_t nonce) {
  for (int i = 0; i < 8; i++) header[80 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  return header;
}

TNHash256 hashWithNonce(const TNBytes& header, uint64_t nonce) {
  return TNSHA256D(withNonce(header, nonce));
}

// Both little-endian 256-bit numbers.
bool atMost(const TNHash256& hash, const TNHash256& target) {
  for (int i = 31; i >= 0; i--) {
    if (hash[i] != target[i]) return hash[i] < target[i];
  }
  return true;
}

// The plain search the kernels must match.
TNHeaderSearchResult referenceSearch(const TNBytes& header, const TNHash256& target, uint64_t start,
                                     uint64_t count) {
  TNHeaderSearchResult result;
  for (uint64_t i = 0; i < count; i++) {
    if (atMost(hashWithNonce(header, start + i), target)) {
      result.nonce = start + i;
      result.attempts = i + 1;
      return result;
    }
  }
  result.attempts = count;
  return result;
}

TNBytes randomHeader(std::mt19937_64& random) {
  TNBytes header(TNBlockHeaderSize);
  for (uint8_t& byte : header) byte = static_cast<uint8_t>(random());
  return header;
}

// A target that about one nonce in `odds` meets: the top 32 bits at 2^32 / odds, the rest random.
TNHash256 targetWithOdds(std::mt19937_64& random, uint32_t odds) {
  TNHash256 target;
  for (uint8_t& byte : target) byte = static_cast<uint8_t>(random());
  uint32_t top = static_cast<uint32_t>((uint64_t{1} << 32) / odds);
  for (int i = 0; i < 4; i++) target[28 + i] = static_cast<uint8_t>(top >> (8 * i));
  return target;
}

void expectSameResult(const TNHeaderSearchResult& got, const TNHeaderSearchResult& want,
                      const std::string& label) {
  EXPECT_EQ(got.nonce, want.nonce) << label;
  EXPECT_EQ(got.attempts, want.attempts) << label;
  EXPECT_FALSE(got.stopped) << label;
}

}  // namespace

TEST(HeaderSearch, PortableIsAlwaysSupportedAndBestIsSupported) {
  EXPECT_TRUE(TNHeaderSearchKernelSupported(TNHeaderSearchKernel::Portable));
  EXPECT_TRUE(TNHeaderSearchKernelSupported(TNHeaderSearchBestKernel()));
  TNBytes header(TNBlockHeaderSize, 0);
  TNHash256 target{};
  for (TNHeaderSearchKernel kernel : kAllKernels) {
    TNHeaderSearch search(header, target, kernel);
    TNHeaderSearchKernel want =
        TNHeaderSearchKernelSupported(kernel) ? kernel : TNHeaderSearchKernel::Portable;
    EXPECT_EQ(search.kernel(), want) << TNHeaderSearchKernelName(kernel);
  }
}

// Many headers and targets of several difficulties, ranges of odd lengths and starting points
// (so solutions fall in every SIMD lane, in partial last batches, and past the end of the range).
TEST(HeaderSearch, EveryKernelMatchesPlainSearch) {
  std::mt19937_64 random(20260101);
  struct Case {
    std::string name;
    uint32_t odds;
    uint64_t count;
  } cases[] = {
      {"every other nonce", 2, 40},    {"one in 7", 7, 61},         {"one in 50", 50, 333},
      {"one in 400", 400, 1001},       {"one in 3000", 3000, 2500}, {"single attempt", 3, 1},
      {"none in range", 1u << 31, 77},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 12; round++) {
      TNBytes header = randomHeader(random);
      TNHash256 target = targetWithOdds(random, c.odds);
      uint64_t start = random() >> (round % 3 == 0 ? 0 : 40);
      TNHeaderSearchResult want = referenceSearch(header, target, start, c.count);
      for (TNHeaderSearchKernel kernel : supportedKernels()) {
        TNHeaderSearch search(header, target, kernel);
        expectSameResult(search.search(start, c.count), want,
                         c.name + " " + std::string(TNHeaderSearchKernelName(kernel)));
      }
    }
  }
}

// The target equal to one nonce's hash: that nonce meets it exactly (the bound is inclusive), a
// target one less does not, and the top 32 bits alone cannot decide either.
TEST(HeaderSearch, TargetBoundIsInclusiveAndExact) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 40; round++) {
    TNBytes header = randomHeader(random);
    uint64_t nonce = random();
    TNHash256 exact = hashWithNonce(header, nonce);
    TNHash256 below = exact;
    for (int i = 0; i < 32 && below[i]-- == 0; i++) {
    }
    for (TNHeaderSearchKernel kernel : supportedKernels()) {
      std::string label(TNHeaderSearchKernelName(kernel));
      TNHeaderSearchResult hit = TNHeaderSearch(header, exact, kernel).search(nonce, 1);
      EXPECT_EQ(hit.nonce, nonce) << label;
      EXPECT_EQ(hit.attempts, 1u) << label;
      TNHeaderSearchResult miss = TNHeaderSearch(header, below, kernel).search(nonce, 1);
      EXPECT_FALSE(miss.nonce.has_value()) << label;
      EXPECT_EQ(miss.attempts, 1u) << label;
    }
  }
}

// Ranges across the carry from the low into the high nonce word, and across the wrap at 2^64.
TEST(HeaderSearch, NoncesCrossTheHighWordAndWrap) {
  std::mt19937_64 random(99);
  const uint64_t starts[] = {(uint64_t{1} << 32) - 37, (uint64_t{5} << 32) - 3,
                             (uint64_t{0xFFFFFFFF} << 32) - 20, ~uint64_t{0} - 40};
  for (uint64_t start : starts) {
    for (int round = 0; round < 6; round++) {
      TNBytes header = randomHeader(random);
      TNHash256 target = targetWithOdds(random, 60);
      TNHeaderSearchResult want = referenceSearch(header, target, start, 200);
      for (TNHeaderSearchKernel kernel : supportedKernels()) {
        TNHeaderSearch search(header, target, kernel);
        expectSameResult(
            search.search(start, 200), want,
            std::to_string(start) + " " + std::string(TNHeaderSearchKernelName(kernel)));
      }
    }
    // Every nonce of a window straddling the boundary, each found as the one meeting its own hash.
    TNBytes header = randomHeader(random);
    for (uint64_t i = 0; i < 40; i++) {
      uint64_t nonce = start + i;
      for (TNHeaderSearchKernel kernel : supportedKernels()) {
        TNHeaderSearch search(header, hashWithNonce(header, nonce), kernel);
        EXPECT_EQ(search.search(nonce, 1).nonce, nonce) << TNHeaderSearchKernelName(kernel);
      }
    }
  }
}

// The stop check is asked after every 16,384 attempts without a solution, and a true answer ends
// the search there with the attempts made; a solution inside an interval wins over the check.
TEST(HeaderSearch, StopCheckEveryIntervalAndFirstSolutionWins) {
  TNBytes header(TNBlockHeaderSize, 0x42);
  const TNHash256 impossible{};  // only a hash of zero meets it
  const uint64_t interval = TNHeaderSearchStopInterval;
  struct Case {
    std::string name;
    uint64_t count;
    int stopOnCall;  // 0: never
    uint64_t wantAttempts;
    int wantCalls;
    bool wantStopped;
  } cases[] = {
      {"never stops", 3 * interval + 5, 0, 3 * interval + 5, 3, false},
      {"stops at the second check", 5 * interval, 2, 2 * interval, 2, true},
      {"stops at the first check", interval + 1, 1, interval, 1, true},
      {"shorter than an interval", interval - 1, 1, interval - 1, 0, false},
      {"ends on a check", 2 * interval, 2, 2 * interval, 2, true},
  };
  for (const Case& c : cases) {
    for (TNHeaderSearchKernel kernel : supportedKernels()) {
      std::string label = c.name + " " + std::string(TNHeaderSearchKernelName(kernel));
      int calls = 0;
      TNHeaderSearch search(header, impossible, kernel);
      TNHeaderSearchResult result = search.search(1000, c.count, [&] {
        calls++;
        return calls == c.stopOnCall;
      });
      EXPECT_FALSE(result.nonce.has_value()) << label;
      EXPECT_EQ(result.attempts, c.wantAttempts) << label;
      EXPECT_EQ(calls, c.wantCalls) << label;
      EXPECT_EQ(result.stopped, c.wantStopped) << label;
    }
  }
  // A solution is taken where it falls, after as many checks as whole intervals preceded it.
  std::mt19937_64 random(3);
  TNHash256 target = targetWithOdds(random, 1000);
  TNHeaderSearchResult want = referenceSearch(header, target, 0, 100000);
  ASSERT_TRUE(want.nonce.has_value());
  for (TNHeaderSearchKernel kernel : supportedKernels()) {
    int calls = 0;
    TNHeaderSearchResult got = TNHeaderSearch(header, target, kernel).search(0, 100000, [&] {
      calls++;
      return false;
    });
    expectSameResult(got, want, std::string(TNHeaderSearchKernelName(kernel)));
    EXPECT_EQ(calls, static_cast<int>(*want.nonce / interval)) << TNHeaderSearchKernelName(kernel);
  }
}

// The genesis nonce is the smallest that meets the proof-of-work limit: every kernel, searching
// from zero in the target form consensus uses, finds exactly it.
TEST(HeaderSearch, GenesisSearchFindsTheGenesisNonce) {
  TNBlockRef genesis = TNCreateGenesisBlock();
  TNBlockHeader header = genesis->header();
  header.nonce = 0;
  TNHash256 target = TNUInt256ToHash(TNProofOfWorkLimit);
  for (TNHeaderSearchKernel kernel : supportedKernels()) {
    TNHeaderSearch search(header.serialize(), target, kernel);
    TNHeaderSearchResult result = search.search(0, uint64_t{1} << 40);
    EXPECT_EQ(result.nonce, genesis->header().nonce) << TNHeaderSearchKernelName(kernel);
    EXPECT_EQ(result.attempts, genesis->header().nonce + 1) << TNHeaderSearchKernelName(kernel);
  }
}

// One search shared by several threads, each on its own share of the nonces.
TEST(HeaderSearch, ThreadsShareOneSearch) {
  std::mt19937_64 random(11);
  TNBytes header = randomHeader(random);
  TNHash256 target = targetWithOdds(random, 5000);
  TNHeaderSearch search(header, target);
  std::vector<TNHeaderSearchResult> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] { results[i] = search.search(uint64_t(i) * 20000, 20000); });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 4; i++) {
    TNHeaderSearchResult want = referenceSearch(header, target, uint64_t(i) * 20000, 20000);
    expectSameResult(results[i], want, "thread " + std::to_string(i));
  }
}
