// TNMempool: validated unconfirmed transactions, free of conflicts, ordered by fee rate on demand.
// It checks only duplicates and double spends; callers validate a transaction against the chain
// (with virtualUTXOs and spentOutpoints as the extra layer) before adding it. Template building
// and re-validation after a new tip belong to the node (node/mining).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "consensus/chain_state.h"
#include "consensus/utxo.h"
#include "core/block.h"
#include "core/transaction.h"

struct TNMempoolEntry {
  TNTransactionRef tx;
  uint64_t fee = 0;   // bits: inputs minus outputs, as validation computed it
  uint64_t size = 0;  // serialized size in bytes
  std::chrono::system_clock::time_point added;

  // Bits per byte; 0 for size 0.
  double feeRate() const { return size == 0 ? 0.0 : static_cast<double>(fee) / size; }
};

// No lock of its own: the node uses it only on its serial state queue.
class TNMempool {
 public:
  uint64_t count() const { return _entries.size(); }
  uint64_t totalBytes() const { return _totalBytes; }
  bool containsTxid(const TNHash256& txid) const { return _entries.count(txid) != 0; }
  std::optional<TNMempoolEntry> entryForTxid(const TNHash256& txid) const;

  // False, changing nothing, when the txid is pooled already or any input is already spent by a
  // pooled transaction (the first claim stands; no replacement by fee).
  [[nodiscard]] bool addTransaction(const TNTransactionRef& tx, uint64_t fee);
  // Removes one entry and its spends; its children stay. Unknown txids are ignored.
  void removeTxid(const TNHash256& txid);
  // Removes the block's transactions and the pooled transactions that spend what the block spends.
  void removeTransactionsInBlock(const TNBlock& block);
  void clear();

  // Highest fee rate first; equal rates (exactly) by earlier insertion.
  std::vector<TNMempoolEntry> entriesByFeeRateDescending() const;
  // Oldest first (equal times in fee-rate order): the order in which a parent comes before its
  // children, for re-checking the pool and for the wallet's history.
  std::vector<TNMempoolEntry> entriesOldestFirst() const;
  // Every output of every pooled transaction as a coin at height 0, not coinbase (spent or not).
  // Kept as transactions come and go, so reading it costs nothing.
  const TNUTXOView& virtualUTXOs() const { return _coins; }
  // Whether a pooled transaction spends `outpoint`.
  bool spends(const TNOutPoint& outpoint) const { return _spentBy.count(outpoint) != 0; }
  // The outpoints that pooled transactions spend.
  const TNOutPointSet& spentOutpoints() const { return _spent; }

 private:
  std::unordered_map<TNHash256, TNMempoolEntry, TNHash256Hash> _entries;
  std::unordered_map<TNOutPoint, TNHash256, TNOutPointHash> _spentBy;
  TNUTXOView _coins;     // every output of every pooled transaction
  TNOutPointSet _spent;  // the keys of _spentBy
  uint64_t _totalBytes = 0;
};
