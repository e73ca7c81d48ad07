// Test chains with real parts: P-256 keys, signed spends, and blocks mined at the proof-of-work
// limit with timestamps 30 s apart (the difficulty stays at the limit, so a block takes
// milliseconds). Used by the consensus, storage, mempool, wallet and node tests and the chain
// benchmarks. Assertions about chains belong in the tests, not here.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "consensus/chain_state.h"
#include "core/ecdsa.h"

// A fresh random key with its 65-byte public key and 20-byte public-key hash.
struct TNTestKey {
  std::shared_ptr<TNECKey> key;
  TNBytes publicKey;
  TNBytes pkh;

  static TNTestKey generate();  // aborts when the generator fails
};

// An output a test can spend: where it is, what it holds and whose key unlocks it.
struct TNTestCoin {
  TNOutPoint outpoint;
  uint64_t amount = 0;
  TNTestKey owner;
};

// Output `index` of `transaction`, owned by `owner`.
TNTestCoin TNCoinOf(const TNTransaction& transaction, uint32_t index, const TNTestKey& owner);

// Fills input i's public key and signature from coins[i] (its owner, amount and pkh); the inputs
// must already name the coins' outpoints.
void TNSignTransaction(TNTransaction& transaction, const std::vector<TNTestCoin>& coins);

// A signed transaction spending `coins` in order to `outputs`.
TNTransactionRef TNMakeSpend(const std::vector<TNTestCoin>& coins,
                             const std::vector<TNTxOutput>& outputs);

// Sets the Merkle root and searches nonces until the header meets its own bits.
void TNSolveBlock(TNBlock& block);

// A solved child of `parent`: 30 s after it, with the bits it requires, a coinbase paying
// `coinbaseAmount` to `coinbasePKH` (payload: height, then `coinbaseTag`), then `transactions`.
TNBlockRef TNMineBlock(const TNBlockIndexEntry& parent, TNByteView coinbasePKH,
                       uint64_t coinbaseAmount, std::vector<TNTransactionRef> transactions = {},
                       TNByteView coinbaseTag = {});

// A chain state and a miner key. Every block it mines carries a distinct coinbase tag, so two
// children of one parent never coincide. Copies are independent chains sharing the blocks mined so
// far.
class TNChainBuilder {
 public:
  TNChainBuilder();
  // A copy of a process-wide builder mined up to `height`: tests that need mature coins start
  // from it instead of mining the same blocks again.
  static TNChainBuilder atHeight(uint32_t height);

  TNChainState& chain() { return _chain; }
  const TNChainState& chain() const { return _chain; }
  const TNTestKey& miner() const { return _miner; }

  // A child of `parent` (default: the tip) paying the subsidy to the miner, not yet accepted.
  TNBlockRef mineOn(const TNBlockIndexEntryRef& parent,
                    std::vector<TNTransactionRef> transactions = {});
  // Mines a child of the tip and offers it to the chain; returns the block, or null when the chain
  // did not take it as its new tip (*error then tells why).
  TNBlockRef mine(std::vector<TNTransactionRef> transactions = {}, TNError* error = nullptr);
  // Extends the tip by n empty blocks; false when one is not taken as the new tip.
  bool mineBlocks(uint32_t n);
  // The coinbase output of the active block at `height`, owned by the miner.
  TNTestCoin coinbaseCoin(uint32_t height) const;

 private:
  TNChainState _chain;
  TNTestKey _miner;
  uint32_t _nextTag = 0;
};
