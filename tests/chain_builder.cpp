/*
 * Builds signed test spends and mined blocks, and a builder that grows a chain state with them.
 * TNMakeSpend adds one input per coin and signs each with that coin's owner. TNMineBlock puts a
 * coinbase first, then the given transactions, and TNSolveBlock sets the Merkle root before it
 * searches nonces. TNChainBuilder offers its own mined children to its chain state. atHeight keeps
 * one static builder that is only mined forward.
 */
#include "chain_builder.h"

#include <cstdlib>

#include "core/hash.h"

TNTestKey TNTestKey::generate() {
  std::shared_ptr<TNECKey> key = TNECKey::generate();
  // Any failure aborts the process, so callers never get a key without its public data.
  if (!key) std::abort();
  std::optional<TNBytes> publicKey = key->publicKeyData();
  if (!publicKey) std::abort();
  return TNTestKey{key, *publicKey, TNHash160(*publicKey)};
}

TNTestCoin TNCoinOf(const TNTransaction& transaction, uint32_t index, const TNTestKey& owner) {
  return TNTestCoin{TNOutPoint{transaction.txid(), index}, transaction.outputs().at(index).amount,
                    owner};
}

void TNSignTransaction(TNTransaction& transaction, const std::vector<TNTestCoin>& coins) {
  for (size_t i = 0; i < coins.size(); i++) {
    // Input i is paired with coins[i] by position; a sighash or signature that cannot be made
    // aborts.
    std::optional<TNHash256> sighash =
        transaction.sighashForInput(i, coins[i].amount, coins[i].owner.pkh);
    std::optional<TNBytes> signature =
        sighash ? coins[i].owner.key->signDigest(*sighash) : std::nullopt;
    if (!signature) std::abort();
    transaction.inputs()[i].publicKey = coins[i].owner.publicKey;
    transaction.inputs()[i].signature = std::move(*signature);
  }
  // The signatures are part of the wire form, so the txid changes with them.
  transaction.invalidateCache();
}

TNTransactionRef TNMakeSpend(const std::vector<TNTestCoin>& coins,
                             const std::vector<TNTxOutput>& outputs) {
  auto transaction = std::make_shared<TNTransaction>();
  for (const TNTestCoin& coin : coins) {
    transaction->inputs().push_back(TNTxInput::inputWithOutpoint(coin.outpoint));
  }
  transaction->outputs() = outputs;
  TNSignTransaction(*transaction, coins);
  return transaction;
}

void TNSolveBlock(TNBlock& block) {
  TNBlockHeader& header = block.mutableHeader();
  header.merkleRoot = block.computeMerkleRoot();
  // Hash one serialised header with the nonce patched in place: tens of thousands of tries per
  // block at the limit, so allocation per try would dominate the test suite's mining time.
  TNBytes encoded = header.serialize();
  // The loop writes the nonce little-endian into the final 8 bytes of the encoding, e.g. nonce
  // 0x0102 puts 0x02 at kNonceOffset and 0x01 after it.
  constexpr size_t kNonceOffset = TNBlockHeaderSize - 8;
  // Starts from the header's current nonce with no bound, so it returns only once a hash meets the
  // bits.
  for (uint64_t nonce = header.nonce;; nonce++) {
    for (int i = 0; i < 8; i++) encoded[kNonceOffset + i] = static_cast<uint8_t>(nonce >> (8 * i));
    if (TNCheckProofOfWork(TNSHA256D(encoded), header.bits)) {
      header.nonce = nonce;
      return;
    }
  }
}

TNBlockRef TNMineBlock(const TNBlockIndexEntry& parent, TNByteView coinbasePKH,
                       uint64_t coinbaseAmount, std::vector<TNTransactionRef> transactions,
                       TNByteView coinbaseTag) {
  TNBlockHeader header;
  header.prevHash = parent.blockHash;
  // Each child is exactly one target spacing after its parent.
  header.timestamp = parent.timestamp + TNTargetSpacingSeconds;
  header.bits = TNChainState::nextWorkRequiredForParent(parent);
  auto block = std::make_shared<TNBlock>(header);
  // The coinbase takes slot 0 at height parent+1, ahead of the moved-in transactions.
  block->transactions().push_back(TNTransaction::coinbaseWithHeight(
      parent.height + 1, coinbaseAmount, coinbasePKH, coinbaseTag));
  for (TNTransactionRef& transaction : transactions) {
    block->transactions().push_back(std::move(transaction));
  }
  TNSolveBlock(*block);
  return block;
}

TNChainBuilder::TNChainBuilder() : _miner(TNTestKey::generate()) {}

TNChainBuilder TNChainBuilder::atHeight(uint32_t height) {
  // Created on the first call and only ever mined forward; a lower height is served by replaying
  // its blocks.
  static TNChainBuilder shared;
  if (shared._chain.height() < height && !shared.mineBlocks(height - shared._chain.height())) {
    std::abort();
  }
  if (shared._chain.height() == height) return shared;
  // Asked for a lower height than already mined: replay the prefix into a fresh chain.
  TNChainBuilder copy;
  // The same miner key keeps coinbaseCoin valid on the copy, and the copied counter keeps its next
  // tag clear of the replayed blocks' tags.
  copy._miner = shared._miner;
  copy._nextTag = shared._nextTag;
  for (uint32_t h = 1; h <= height; h++) {
    // Each replayed block must become the new tip; any other result aborts.
    if (copy._chain.acceptBlock(shared._chain.indexAtHeight(h)->block) != TNAcceptResult::newTip) {
      std::abort();
    }
  }
  return copy;
}

TNBlockRef TNChainBuilder::mineOn(const TNBlockIndexEntryRef& parent,
                                  std::vector<TNTransactionRef> transactions) {
  const TNBlockIndexEntryRef& base = parent ? parent : _chain.tip();
  // The counter advances even when the block is later refused.
  uint32_t value = _nextTag++;
  // Little-endian: tag 258 becomes bytes 02 01 00 00.
  uint8_t tag[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                    static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  // The subsidy is taken at the child's height, base height plus one.
  return TNMineBlock(*base, _miner.pkh, TNBlockSubsidy(base->height + 1), std::move(transactions),
                     TNByteView(tag, sizeof tag));
}

TNBlockRef TNChainBuilder::mine(std::vector<TNTransactionRef> transactions, TNError* error) {
  TNBlockRef block = mineOn(_chain.tip(), std::move(transactions));
  TNError reason;
  if (_chain.acceptBlock(block, &reason) == TNAcceptResult::newTip) return block;
  // *error is written only on failure.
  if (error) *error = reason;
  return nullptr;
}

bool TNChainBuilder::mineBlocks(uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    // Stops at the first refused block; the blocks accepted before it stay on the chain.
    if (!mine()) return false;
  }
  return true;
}

TNTestCoin TNChainBuilder::coinbaseCoin(uint32_t height) const {
  // Index 0 is the coinbase that TNMineBlock puts first, and its output 0 pays the miner.
  const TNTransaction& coinbase = *_chain.indexAtHeight(height)->block->transactions().at(0);
  return TNCoinOf(coinbase, 0, _miner);
}
