/*
 * Times two core steps: parsing a serialized one-input, two-output payment and taking its txid,
 * and building the Merkle root of 1,000 txids. The wire bytes and the txid list are made once
 * before each timed loop, so only the parsing, hashing and root building are measured.
 */
#include <benchmark/benchmark.h>

#include "core/block.h"
#include "core/hash.h"

namespace {

// A typical one-input, two-output payment.
TNBytes paymentWire() {
  TNTransaction tx;
  TNTxInput input = TNTxInput::inputWithOutpoint(TNOutPoint::outPointWithTxid(TNBytes(32, 7), 1));
  input.publicKey = TNBytes(65, 0x04);
  input.signature = TNBytes(71, 0x30);
  tx.inputs().push_back(input);
  tx.outputs().push_back(TNTxOutput::outputWithAmount(100000000, TNBytes(20, 1)));
  tx.outputs().push_back(TNTxOutput::outputWithAmount(49000000, TNBytes(20, 2)));
  return tx.serialize();
}

void BM_TransactionParseAndTxid(benchmark::State& state) {
  TNBytes wire = paymentWire();
  for (auto _ : state) {
    TNTransactionRef tx = TNTransaction::transactionFromData(wire);
    benchmark::DoNotOptimize(tx->txid());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransactionParseAndTxid);

void BM_MerkleRoot1000(benchmark::State& state) {
  std::vector<TNHash256> txids(1000);
  // The cast wraps past 255, so i = 256 hashes the same byte as i = 0 and txids repeat every 256
  // entries.
  for (size_t i = 0; i < txids.size(); i++)
    txids[i] = TNSHA256(TNBytes(1, static_cast<uint8_t>(i)));
  for (auto _ : state) benchmark::DoNotOptimize(TNMerkleRoot(txids));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MerkleRoot1000);

}  // namespace
