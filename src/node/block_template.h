// The pure steps of building a block template: the choice of pooled transactions a template
// carries and the coins they offer each other. The node builds its templates from them
// (TNNode::buildBlockTemplateWithError, mining.cpp); the block reward is a consensus rule
// (consensus/rules.h) and the nonce search lives in nonce_search.h and miner.h. Nothing here
// touches node state or queues.
#pragma once

#include <cstdint>
#include <vector>

#include "consensus/chain_state.h"
#include "core/transaction.h"
#include "mempool/mempool.h"

// Bytes a template sets aside for the header and the coinbase before it takes transactions.
constexpr uint64_t TNTemplateReservedBytes = 200;
// The most a template fills up to (reserve included): 1 MiB minus 4 KiB, leaving the coinbase
// room under the block size limit.
constexpr uint64_t TNTemplateSizeLimit = 0xFF000;

// Adds every output of `tx` to `coins` as an ordinary (not coinbase) coin at `height`: what a
// selected or pooled transaction offers to the transactions after it.
void TNAddOutputsAsCoins(const TNTransaction& tx, uint32_t height, TNUTXOView& coins);

// The transactions a template at `height` carries, in block order, with their total fee and the
// template size (reserve included).
struct TNTemplateSelection {
  std::vector<TNTransactionRef> transactions;
  uint64_t fees = 0;
  uint64_t size = TNTemplateReservedBytes;
};

// Takes `candidates` (highest fee rate first) in passes: each pass takes, in order, every
// candidate that fits under TNTemplateSizeLimit, validates (signatures excepted: pooled
// transactions were verified on entry) against the chain's UTXO set plus the outputs already taken (and not spending what was already taken), and keeps the fee total within
// TNMaxMoney; passes repeat while one takes something. A child that precedes its parent is
// therefore taken in a later pass, after it. Reads `chain` only.
TNTemplateSelection TNSelectTemplateTransactions(const TNChainState& chain,
                                                 std::vector<TNMempoolEntry> candidates,
                                                 uint32_t height);
