// The miner's template selection from a pool of independent payments (validation of each
// candidate dominates). The nonce search has its own benchmarks (search_bench, nonce_search_bench).
#include <benchmark/benchmark.h>

#include "chain_builder.h"
#include "node/block_template.h"

namespace {

// `count` one-input payments, each spending one output of a confirmed fan-out transaction.
void BM_SelectTemplate(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  TNChainBuilder builder = TNChainBuilder::atHeight(12);
  TNTestCoin coin = builder.coinbaseCoin(1);
  std::vector<TNTxOutput> fanOut(
      count, TNTxOutput::outputWithAmount(coin.amount / count - 1000, builder.miner().pkh));
  TNTransactionRef funding = TNMakeSpend({coin}, fanOut);
  if (!builder.mine({funding})) {
    state.SkipWithError("funding block refused");
    return;
  }
  std::vector<TNMempoolEntry> candidates;
  for (uint32_t i = 0; i < count; i++) {
    TNTestCoin input = TNCoinOf(*funding, i, builder.miner());
    TNMempoolEntry entry;
    entry.tx = TNMakeSpend(
        {input}, {TNTxOutput::outputWithAmount(input.amount - 500 - i, builder.miner().pkh)});
    entry.size = entry.tx->serializedSize();
    entry.fee = 500 + i;
    candidates.push_back(entry);
  }
  uint32_t height = builder.chain().height() + 1;
  for (auto _ : state) {
    TNTemplateSelection selection =
        TNSelectTemplateTransactions(builder.chain(), candidates, height);
    benchmark::DoNotOptimize(selection.fees);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_SelectTemplate)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
