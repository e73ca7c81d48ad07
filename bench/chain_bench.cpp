// Connecting and reloading a signed chain of 1,010 blocks and 6,994 signed inputs, reported as
// blocks/s and signature checks/s beside the raw OpenSSL P-256 verify rate of the same run
// (`of_raw`: the share of that ceiling reached). Rates count this thread's CPU time, so a busy
// machine does not skew the ratio. Reload is the node's start-up path: read
// blocks.dat, accept every block into a fresh chain, compare the UTXO snapshot.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "chain_builder.h"
#include "consensus/chain_state.h"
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

void report(benchmark::State& state, double seconds) {
  const ChainFixture& chain = fixture();
  double iterations = static_cast<double>(state.iterations());
  double signatureRate = chain.signedInputs * iterations / seconds;
  double raw = TNBenchRawVerifyRate();
  state.counters["blocks/s"] = chain.blocks.size() * iterations / seconds;
  state.counters["sigchecks/s"] = signatureRate;
  state.counters["raw_verify/s"] = raw;
  state.counters["of_raw"] = signatureRate / raw;
  state.counters["blocks"] = static_cast<double>(chain.blocks.size());
  state.counters["inputs"] = static_cast<double>(chain.signedInputs);
}

}  // namespace

// Blocks already in memory (parsed, txids known) accepted into a fresh chain state.
static void BM_ChainConnect(benchmark::State& state) {
  const ChainFixture& chain = fixture();
  TNBenchRawVerifyRate();
  double busy = 0;  // thread CPU seconds of the timed work
  for (auto _ : state) {
    double start = TNBenchThreadSeconds();
    auto fresh = std::make_unique<TNChainState>();
    for (const TNBlockRef& block : chain.blocks) {
      if (fresh->acceptBlock(block) != TNAcceptNewTip) state.SkipWithError("block refused");
    }
    busy += TNBenchThreadSeconds() - start;
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
  report(state, busy);
}
BENCHMARK(BM_ChainConnect)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The node's start-up: read and parse blocks.dat, accept every block but genesis into a fresh
// chain state, load utxo.dat for the rebuilt tip and compare it with the rebuilt set.
static void BM_ChainReload(benchmark::State& state) {
  const ChainFixture& chain = fixture();
  const TNStorage& stored = fixtureStorage();
  TNBenchRawVerifyRate();
  double busy = 0;  // thread CPU seconds of the timed work
  for (auto _ : state) {
    double start = TNBenchThreadSeconds();
    auto storage = TNStorage::createWithDataDir(stored.dataDir());
    uint64_t dropped = 0;
    std::vector<TNBlockRef> blocks = storage->loadBlocksWithTruncatedBytes(&dropped);
    auto fresh = std::make_unique<TNChainState>();
    const TNHash256 genesis = fresh->tip()->blockHash;
    for (const TNBlockRef& block : blocks) {
      if (block->blockHash() == genesis) continue;
      if (fresh->acceptBlock(block) != TNAcceptNewTip) state.SkipWithError("block refused");
    }
    std::optional<TNUTXOView> snapshot =
        storage->loadUTXOSnapshotForTip(TNBytesFromHash(fresh->tip()->blockHash), fresh->height());
    if (dropped != 0 || blocks.size() != chain.blocks.size() || !snapshot ||
        *snapshot != fresh->utxo()) {
      state.SkipWithError("reload differs from the fixture");
    }
    busy += TNBenchThreadSeconds() - start;
    state.PauseTiming();
    fresh.reset();
    blocks.clear();
    state.ResumeTiming();
  }
  report(state, busy);
}
BENCHMARK(BM_ChainReload)->Unit(benchmark::kMillisecond)->MinTime(2.0);
