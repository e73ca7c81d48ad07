// The pure steps of mining: the block reward, the choice of pooled transactions for a template and
// one chunk of the nonce search. The node's mining operations (node.h: templates, submission, the
// miner loop, the mining address; defined in mining.cpp) are built on them; tests and benchmarks
// call them directly. Nothing here touches node state or queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "consensus/chain_state.h"
#include "consensus/target.h"
#include "core/hash.h"
#include "core/transaction.h"
#include "mempool/mempool.h"

// Bytes a template sets aside for the header and the coinbase before it takes transactions.
constexpr uint64_t TNTemplateReservedBytes = 200;
// The most a template fills up to (reserve included): 1 MiB minus 4 KiB, leaving the coinbase
// room under the block size limit.
constexpr uint64_t TNTemplateSizeLimit = 0xFF000;
// Nonces hashed between two readings of the clock.
constexpr uint64_t TNNonceChunkSize = uint64_t{1} << 20;
// Nonces hashed between two readings of the shared generation counter.
constexpr uint64_t TNGenerationCheckInterval = uint64_t{1} << 14;
// New tips between two UTXO snapshot writes.
constexpr uint32_t TNSnapshotInterval = 16;
// A hash rate measured over less time than this is too noisy to publish.
constexpr double TNMinHashRateSeconds = 0.5;

// What the coinbase at `height` may claim: the subsidy plus the fees, or the subsidy alone when
// that sum would overflow or exceed TNMaxMoney.
uint64_t TNBlockReward(uint32_t height, uint64_t fees);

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
// candidate that fits under TNTemplateSizeLimit, validates against the chain's UTXO set plus the
// outputs already taken (and not spending what was already taken), and keeps the fee total within
// TNMaxMoney; passes repeat while one takes something. A child that precedes its parent is
// therefore taken in a later pass, after it. Reads `chain` only.
TNTemplateSelection TNSelectTemplateTransactions(const TNChainState& chain,
                                                 std::vector<TNMempoolEntry> candidates,
                                                 uint32_t height);
