// The consensus rules that several parts of the node apply, each in one place: the block subsidy
// and the coinbase allowance, coinbase maturity, and the checks a block must pass before its
// parent is looked at. Block connection (chain_state.cpp), transaction validation
// (validation.cpp), the miner's templates and the wallet's coin choice all call these. The block
// index, the active chain and the UTXO set live in chain_state.h; the transaction rules in
// validation.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "consensus/utxo.h"
#include "core/block.h"
#include "core/error.h"

constexpr uint64_t TNInitialSubsidy = 5000000000;  // 50 TNL
constexpr uint32_t TNSubsidyHalvingInterval = 210000;
constexpr size_t TNMinCoinbasePayload = 4;
constexpr size_t TNMaxCoinbasePayload = 100;
constexpr int64_t TNMaxFutureBlockTime = 7200;

// The coinbase allowance before fees at a height: 50 TNL halved every 210,000 blocks, 0 after 64
// halvings.
uint64_t TNBlockSubsidy(uint32_t height);

// What the coinbase at `height` may pay out: the subsidy plus the block's fees; nothing when that
// sum overflows or exceeds TNMaxMoney (such a block cannot pay anything valid).
std::optional<uint64_t> TNCoinbaseAllowance(uint32_t height, uint64_t fees);

// What a miner's coinbase at `height` claims: the allowance, or the subsidy alone when the
// allowance does not fit, so a template never claims more than its block may.
uint64_t TNBlockReward(uint32_t height, uint64_t fees);

// The first height at which a block may spend a coinbase output made at `coinbaseHeight`. Computed
// in 32 bits and wrapping like the heights it is made from.
uint32_t TNCoinbaseSpendableHeight(uint32_t coinbaseHeight);

// True when a transaction in a block at `nextHeight` may spend `entry`: always for ordinary
// outputs, for coinbase outputs once they have matured.
bool TNIsSpendableAtHeight(const TNUTXOEntry& entry, uint32_t nextHeight);

// The checks that need no parent: size, coinbase placement, unique txids, Merkle root, timestamp
// range and drift against the clock (`now`, seconds since 1970; the first form reads the system
// clock), proof of work. Stops at the first failure with its message (domain "Tarnel.Chain").
[[nodiscard]] bool TNCheckBlockIntrinsic(const TNBlock& block, TNError* error = nullptr);
[[nodiscard]] bool TNCheckBlockIntrinsic(const TNBlock& block, int64_t now, TNError* error);
