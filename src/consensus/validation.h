// Transaction validation: may a non-coinbase transaction be added on top of a set of unspent
// outputs, and what fee does it pay. Block connection, the mempool, the miner and the wallet's send
// all judge transactions here. Block-level rules (coinbase reward, repeated txids) live in
// chain_state.h.
#pragma once

#include <cstdint>

#include "consensus/utxo.h"
#include "consensus/verified_signatures.h"
#include "core/error.h"
#include "core/transaction.h"

class TNSignatureChecks;

// Checks `transaction` against the outputs of `baseSet` plus `extraUTXOs` (looked up first), with
// `spentOutpoints` already taken, for inclusion in a block at `nextHeight`. The first failed rule
// ends validation: *error (domain TNChainErrorDomain, code 1) gets its message when given, and no
// message is built otherwise. On success *outFee (when given) receives inputs minus outputs.
// Reads its arguments only; callers apply the effects themselves, and the signature checks do
// with the verdicts of pooled transactions what `memory` says (verified_signatures.h): a
// transaction entering the pool is remembered, one in a block being connected is taken.
[[nodiscard]] bool TNValidateTransaction(
    const TNTransaction& transaction, const TNUTXOView& baseSet, const TNUTXOView& extraUTXOs,
    const TNOutPointSet& spentOutpoints, uint32_t nextHeight, uint64_t* outFee = nullptr,
    TNError* error = nullptr, TNSignatureMemory memory = TNSignatureMemory::none);

// The same rules in the same order, with each signature verdict taken from `checks` (signature
// checks run ahead for the block being connected; signature_checks.h). Same result and message.
[[nodiscard]] bool TNValidateTransaction(const TNTransaction& transaction,
                                         const TNUTXOView& baseSet, const TNUTXOView& extraUTXOs,
                                         const TNOutPointSet& spentOutpoints, uint32_t nextHeight,
                                         TNSignatureChecks& checks, uint64_t* outFee,
                                         TNError* error);

// The same rules but the signatures, for a transaction whose signatures were verified when it
// entered the pool: an input names its coin by txid, which fixes the coin's amount and key, so a
// signature verdict never changes; only which coins exist and are spent can. Used to check pooled
// transactions again against a new tip and when a template takes them.
[[nodiscard]] bool TNRevalidateTransaction(const TNTransaction& transaction,
                                           const TNUTXOView& baseSet, const TNUTXOView& extraUTXOs,
                                           const TNOutPointSet& spentOutpoints, uint32_t nextHeight,
                                           uint64_t* outFee = nullptr, TNError* error = nullptr);

// True when a + b neither wraps nor exceeds TNMaxMoney; *sum receives a + b then.
inline bool TNAddMoney(uint64_t a, uint64_t b, uint64_t* sum) {
  if (a > TNMaxMoney || b > TNMaxMoney - a) return false;
  *sum = a + b;
  return true;
}
