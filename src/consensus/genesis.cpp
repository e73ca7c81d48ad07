/*
 * Builds the genesis block once and hands out one shared copy. The helper sets the fixed timestamp
 * and limit bits, adds the single coinbase, sets the Merkle root, and then searches for a nonce.
 */
#include "consensus/genesis.h"

#include <cstring>

#include "consensus/target.h"
#include "core/hash.h"

namespace {

TNBlockRef buildGenesisBlock() {
  // The message is both the coinbase payload and, through TNHash160, the pubkey hash the reward
  // pays to.
  TNBytes message = TNBytesFromString(TNGenesisMessage);
  TNBytes pkh = TNHash160(message);
  TNBlockHeader header;
  header.timestamp = TNGenesisTimestamp;
  header.bits = TNProofOfWorkLimitBits;
  auto block = std::make_shared<TNBlock>(header);
  block->transactions().push_back(
      TNTransaction::coinbaseWithHeight(0, TNGenesisReward, pkh, message));
  // This is set before the nonce search, so the nonce that is found belongs to the final header.
  block->mutableHeader().merkleRoot = block->computeMerkleRoot();
  while (!TNCheckProofOfWork(block->blockHash(), header.bits)) block->mutableHeader().nonce++;
  return block;
}

}  // namespace

TNBlockRef TNCreateGenesisBlock() {
  // A function-local static is initialised exactly once, even with concurrent first callers.
  static const TNBlockRef genesis = buildGenesisBlock();
  return genesis;
}
