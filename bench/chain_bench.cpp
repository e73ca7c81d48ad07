// Connecting and reloading a signed chain of 1,010 blocks and 6,994 signed inputs, reported as
// blocks/s and signature checks/s beside the one-core OpenSSL P-256 verify rate with parsed keys,
// measured in bursts between the iterations (`raw_verify/s`; `of_raw`: the multiple of it
// reached). Signatures are checked on every core, so `sigchecks/s` counts the CPU time of the whole
// process (connecting thread and check workers) spread over the checking threads: what the cores
// give when nothing else runs on them, unskewed by other processes sharing the machine.
// `wall_sigchecks/s` is the same work over elapsed time, load and all. Connect offers blocks one
// at a time, as mining does, so each block's checks are shared out but none run ahead into the
// next block and the cores idle between blocks: its CPU-time rate is an upper bound there. Reload
// is the node's start-up path (read blocks.dat, accept every block in one run with checks running
// ahead across blocks, compare the UTXO snapshot), where both cores stay busy.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "chain_builder.h"
#include "consensus/chain_state.h"
#include "consensus/signature_checks.h"
#include "storage/block_log.h"
#include "storage/storage.h"
#include "testkit.h"
#include "verify_support.h"

namespace {

constexpr uint32_t kSpendingBlocks = 1000;
constexpr uint32_t kSplitOutputs = 6;
constexpr size_t kKeyCount = 8;

struct ChainFixture {
  std::vector<TNBlockRef> blocks;  // heights 1 to the tip, in order
  uint64_t signedInputs = 0;
  TNBlockIndexEntryRef tip;
  TNUTXOView utxo;
};

// Ten empty blocks for maturity, then 1,000 blocks that each split the coinbase of ten blocks
// earlier into six outputs and spend the previous block's six outputs in pairs: seven signed
// inputs per block from the second one on, over eight keys. Mined once per process (seconds).
const ChainFixture& fixture() {
  static const ChainFixture made = [] {
    TNChainBuilder builder;
    std::vector<TNTestKey> keys;
    for (size_t i = 0; i < kKeyCount; i++) keys.push_back(TNTestKey::generate());
    if (!builder.mineBlocks(TNCoinbaseMaturity)) std::abort();
    ChainFixture chain;
    std::vector<TNTestCoin> pending;
    for (uint32_t n = 0; n < kSpendingBlocks; n++) {
      uint32_t height = builder.chain().height() + 1;
      TNTestCoin reward = builder.coinbaseCoin(height - TNCoinbaseMaturity);
      std::vector<TNTxOutput> parts;
      for (uint32_t j = 0; j < kSplitOutputs; j++) {
        parts.push_back(TNTxOutput::outputWithAmount(reward.amount / kSplitOutputs - 1000,
                                                     keys[(height + j) % kKeyCount].pkh));
      }
      std::vector<TNTransactionRef> transactions{TNMakeSpend({reward}, parts)};
      chain.signedInputs += 1;
      for (size_t j = 0; j + 1 < pending.size(); j += 2) {
        const TNTestKey& to = keys[(height + j) % kKeyCount];
        uint64_t amount = pending[j].amount + pending[j + 1].amount - 500;
        transactions.push_back(TNMakeSpend({pending[j], pending[j + 1]},
                                           {TNTxOutput::outputWithAmount(amount, to.pkh)}));
        chain.signedInputs += 2;
      }
      pending.clear();
      for (uint32_t j = 0; j < kSplitOutputs; j++) {
        pending.push_back(TNCoinOf(*transactions[0], j, keys[(height + j) % kKeyCount]));
      }
      TNError error;
      if (!builder.mine(std::move(transactions), &error)) {
        std::fprintf(stderr, "fixture block refused: %s\n", error.message.c_str());
        std::abort();
      }
    }
    const std::vector<TNBlockIndexEntryRef>& active = builder.chain().activeChain();
    for (size_t h = 1; h < active.size(); h++) chain.blocks.push_back(active[h]->block);
    chain.tip = builder.chain().tip();
    chain.utxo = builder.chain().utxo();
    return chain;
  }();
  return made;
}

// The fixture written as blocks.dat, with a matching utxo.dat, in a directory kept for the whole
// process.
const TNStorage& fixtureStorage() {
  static TNTempDir dir;
  static const std::shared_ptr<TNStorage> storage = [] {
    const ChainFixture& chain = fixture();
    auto made = TNStorage::createWithDataDir(dir.path());
    std::ofstream out(made->blocksPath(), std::ios::binary);
    for (const TNBlockRef& block : chain.blocks) {
      TNBytes record = TNBlockLogRecord(block->serialize());
      out.write(reinterpret_cast<const char*>(record.data()),
                static_cast<std::streamsize>(record.size()));
    }
    out.close();
    TNBytes tipHash = TNBytesFromHash(chain.tip->blockHash);
    if (!made->saveUTXOSnapshot(chain.utxo, tipHash, chain.tip->height)) std::abort();
    // scripts/perf-daemon restarts a real daemon on this chain: it asks for a copy to be left.
    if (const char* keep = std::getenv("TARNEL_BENCH_CHAIN_DIR")) {
      std::error_code ignored;
      std::filesystem::create_directories(keep, ignored);
      std::filesystem::copy(dir.path(), keep,
                            std::filesystem::copy_options::recursive |
                                std::filesystem::copy_options::overwrite_existing,
                            ignored);
    }
    return made;
  }();
  return *storage;
}

double processSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The one-core OpenSSL verify rate with parsed keys (thread CPU time), measured in short bursts
// between the iterations of a benchmark so that it sees the same load on the machine as the work
// it is compared with.
class InterleavedRawRate {
 public:
  void burst() {
    static const std::vector<EVP_PKEY_CTX*> verifiers = [] {
      std::vector<EVP_PKEY_CTX*> made;
      for (const auto& item : TNBenchSignedDigests()) {
        made.push_back(TNBenchParsedVerifier(item.publicKey));
      }
      return made;
    }();
    const auto& items = TNBenchSignedDigests();
    const double start = TNBenchThreadSeconds();
    while (TNBenchThreadSeconds() - start < kBurstSeconds) {
      for (size_t k = 0; k < items.size(); k++, _verified++) {
        if (EVP_PKEY_verify(verifiers[k], items[k].signature.data(), items[k].signature.size(),
                            items[k].digest.data(), items[k].digest.size()) != 1) {
          std::abort();
        }
      }
    }
    _seconds += TNBenchThreadSeconds() - start;
  }
  double rate() const { return static_cast<double>(_verified) / _seconds; }

 private:
  static constexpr double kBurstSeconds = 0.15;
  uint64_t _verified = 0;
  double _seconds = 0;
};

// CPU and elapsed seconds of the timed work, summed over the iterations.
struct Spent {
  double cpu = 0, wall = 0;
  double cpuStart = 0, wallStart = 0;
  void start() {
    cpuStart = processSeconds();
    wallStart = wallSeconds();
  }
  void stop() {
    cpu += processSeconds() - cpuStart;
    wall += wallSeconds() - wallStart;
  }
};

void report(benchmark::State& state, const Spent& spent, const InterleavedRawRate& rawRate) {
  const ChainFixture& chain = fixture();
  double iterations = static_cast<double>(state.iterations());
  double threads = static_cast<double>(TNSignatureCheckThreads());
  double seconds = spent.cpu / threads;
  double signatureRate = chain.signedInputs * iterations / seconds;
  double raw = rawRate.rate();
  state.counters["blocks/s"] = chain.blocks.size() * iterations / seconds;
  state.counters["sigchecks/s"] = signatureRate;
  state.counters["raw_verify/s"] = raw;
  state.counters["of_raw"] = signatureRate / raw;
  state.counters["wall_sigchecks/s"] = chain.signedInputs * iterations / spent.wall;
  state.counters["threads"] = threads;
  state.counters["blocks"] = static_cast<double>(chain.blocks.size());
  state.counters["inputs"] = static_cast<double>(chain.signedInputs);
}

}  // namespace

// Blocks already in memory (parsed, txids known) accepted one at a time into a fresh chain state,
// as mined blocks arrive: each block's checks are shared out, none run ahead into the next block.
static void BM_ChainConnect(benchmark::State& state) {
  const ChainFixture& chain = fixture();
  Spent spent;
  InterleavedRawRate raw;
  for (auto _ : state) {
    spent.start();
    auto fresh = std::make_unique<TNChainState>();
    for (const TNBlockRef& block : chain.blocks) {
      if (fresh->acceptBlock(block) != TNAcceptResult::newTip) state.SkipWithError("block refused");
    }
    spent.stop();
    state.PauseTiming();
    fresh.reset();
    raw.burst();
    state.ResumeTiming();
  }
  report(state, spent, raw);
}
BENCHMARK(BM_ChainConnect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->MeasureProcessCPUTime();

// The node's start-up: read and parse blocks.dat, accept every block but genesis into a fresh
// chain state in one run (checks run ahead across blocks), load utxo.dat for the rebuilt tip and
// compare it with the rebuilt set.
static void BM_ChainReload(benchmark::State& state) {
  const ChainFixture& chain = fixture();
  const TNStorage& stored = fixtureStorage();
  Spent spent;
  InterleavedRawRate raw;
  for (auto _ : state) {
    spent.start();
    auto storage = TNStorage::createWithDataDir(stored.dataDir());
    uint64_t dropped = 0;
    std::vector<TNBlockRef> blocks = storage->loadBlocksWithTruncatedBytes(&dropped);
    auto fresh = std::make_unique<TNChainState>();
    const TNHash256 genesis = fresh->tip()->blockHash;
    std::vector<TNBlockRef> offered;
    for (const TNBlockRef& block : blocks) {
      if (block->blockHash() != genesis) offered.push_back(block);
    }
    for (TNAcceptResult code : fresh->acceptBlocks(offered)) {
      if (code != TNAcceptResult::newTip) state.SkipWithError("block refused");
    }
    std::optional<TNUTXOView> snapshot =
        storage->loadUTXOSnapshotForTip(TNBytesFromHash(fresh->tip()->blockHash), fresh->height());
    if (dropped != 0 || blocks.size() != chain.blocks.size() || !snapshot ||
        *snapshot != fresh->utxo()) {
      state.SkipWithError("reload differs from the fixture");
    }
    spent.stop();
    state.PauseTiming();
    fresh.reset();
    blocks.clear();
    offered.clear();
    raw.burst();
    state.ResumeTiming();
  }
  report(state, spent, raw);
}
BENCHMARK(BM_ChainReload)->Unit(benchmark::kMillisecond)->MinTime(2.0)->MeasureProcessCPUTime();
