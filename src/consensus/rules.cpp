/*
 * Implements the shared consensus formulas and the block checks that need no parent. The subsidy
 * halves by a right shift per interval. The allowance adds fees through TNAddMoney, and the reward
 * falls back to the bare subsidy when that sum fails. TNCheckBlockIntrinsic goes from size and
 * structure through the Merkle root and timestamps to proof of work. It returns the first failure
 * through fail, which tags the chain error domain.
 */
#include "consensus/rules.h"

#include <ctime>
#include <string>
#include <unordered_set>

#include "consensus/chain_state.h"
#include "consensus/target.h"
#include "consensus/validation.h"

namespace {

bool fail(TNError* error, std::string message) {
  return TNFail(error, TNChainErrorDomain, std::move(message));
}

}  // namespace

uint64_t TNBlockSubsidy(uint32_t height) {
  uint32_t halvings = height / TNSubsidyHalvingInterval;
  // A 64-bit shift by 64 or more is undefined, hence the cap. For example, height 420000 gives 2
  // halvings, and 5000000000 >> 2 = 1250000000.
  return halvings < 64 ? TNInitialSubsidy >> halvings : 0;
}

std::optional<uint64_t> TNCoinbaseAllowance(uint32_t height, uint64_t fees) {
  uint64_t allowed = 0;
  if (!TNAddMoney(TNBlockSubsidy(height), fees, &allowed)) return std::nullopt;
  return allowed;
}

uint64_t TNBlockReward(uint32_t height, uint64_t fees) {
  return TNCoinbaseAllowance(height, fees).value_or(TNBlockSubsidy(height));
}

uint32_t TNCoinbaseSpendableHeight(uint32_t coinbaseHeight) {
  // This wraps in 32 bits: UINT32_MAX - 3 plus a maturity of 10 gives 6.
  return coinbaseHeight + TNCoinbaseMaturity;
}

bool TNIsSpendableAtHeight(const TNUTXOEntry& entry, uint32_t nextHeight) {
  return !entry.isCoinbase || nextHeight >= TNCoinbaseSpendableHeight(entry.height);
}

bool TNCheckBlockIntrinsic(const TNBlock& block, TNError* error) {
  return TNCheckBlockIntrinsic(block, static_cast<int64_t>(std::time(nullptr)), error);
}

bool TNCheckBlockIntrinsic(const TNBlock& block, int64_t now, TNError* error) {
  uint64_t size = block.serializedSize();
  if (size > TNMaxBlockSize) {
    return fail(error, "block too large (" + std::to_string(size) + " bytes)");
  }
  const std::vector<TNTransactionRef>& transactions = block.transactions();
  if (transactions.empty()) return fail(error, "block has no transactions");
  if (!transactions[0]->isCoinbase()) return fail(error, "first transaction is not a coinbase");
  for (size_t i = 1; i < transactions.size(); i++) {
    if (transactions[i]->isCoinbase()) return fail(error, "multiple coinbase transactions");
  }
  // Covers every transaction including the coinbase; the first insert that finds its txid already
  // present fails the block.
  std::unordered_set<TNHash256, TNHash256Hash> txids;
  txids.reserve(transactions.size());
  for (const TNTransactionRef& transaction : transactions) {
    if (!txids.insert(transaction->txid()).second) return fail(error, "duplicate txid in block");
  }
  const TNBlockHeader& header = block.header();
  if (block.computeMerkleRoot() != header.merkleRoot) return fail(error, "merkle root mismatch");
  if (header.timestamp < 1 || header.timestamp > TNMaxBlockTimestamp) {
    return fail(error, "timestamp out of range");
  }
  // At the boundary, a timestamp of exactly now + TNMaxFutureBlockTime still passes.
  if (header.timestamp > now + TNMaxFutureBlockTime) {
    return fail(error, "timestamp too far in the future");
  }
  if (!TNCheckProofOfWork(block.blockHash(), header.bits)) {
    return fail(error, "proof of work invalid");
  }
  return true;
}
