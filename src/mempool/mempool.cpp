/*
 * Implements the pool as a map from txid to entry, plus derived structures kept in step on every
 * change: _spentBy maps each claimed outpoint to the pooled txid that claims it, _spent holds the
 * same outpoints, _coins holds every pooled output, and _totalBytes sums the entry sizes. An add
 * checks for duplicates and conflicts before touching anything and then updates all of them;
 * removal undoes exactly what the add did.
 */
#include "mempool/mempool.h"

#include <algorithm>

std::optional<TNMempoolEntry> TNMempool::entryForTxid(const TNHash256& txid) const {
  auto found = _entries.find(txid);
  if (found == _entries.end()) return std::nullopt;
  // Returns a copy of the entry, so later pool changes do not affect it.
  return found->second;
}

bool TNMempool::addTransaction(const TNTransactionRef& tx, uint64_t fee) {
  const TNHash256& txid = tx->txid();
  if (_entries.count(txid) != 0) return false;
  // Every input is checked before anything changes, so a refused transaction leaves no trace.
  for (const TNTxInput& input : tx->inputs()) {
    if (_spentBy.count(input.outpoint) != 0) return false;
  }
  TNMempoolEntry entry;
  entry.tx = tx;
  entry.fee = fee;
  entry.size = tx->serializedSize();
  // The insertion time is the tie-break in fee-rate order and the key of oldest-first order.
  entry.added = std::chrono::system_clock::now();
  _totalBytes += entry.size;
  _entries.emplace(txid, std::move(entry));
  for (const TNTxInput& input : tx->inputs()) {
    _spentBy[input.outpoint] = txid;
    _spent.insert(input.outpoint);
  }
  const std::vector<TNTxOutput>& outputs = tx->outputs();
  for (uint32_t i = 0; i < outputs.size(); i++) {
    // Pooled outputs are coins at height 0 and never coinbase, whether or not another pooled
    // transaction spends them.
    _coins[TNOutPoint{txid, i}] =
        TNUTXOEntry::entryWithAmount(outputs[i].amount, outputs[i].pubKeyHash, 0, false);
  }
  return true;
}

void TNMempool::removeTxid(const TNHash256& txid) {
  auto found = _entries.find(txid);
  if (found == _entries.end()) return;
  const TNTransaction& tx = *found->second.tx;
  for (const TNTxInput& input : tx.inputs()) {
    // Only this transaction's claims are released; children's claims on its outputs stay in
    // _spentBy.
    _spentBy.erase(input.outpoint);
    _spent.erase(input.outpoint);
  }
  for (uint32_t i = 0; i < tx.outputs().size(); i++) _coins.erase(TNOutPoint{txid, i});
  // Each entry's size was added when it was inserted, so this subtraction cannot go below zero.
  _totalBytes -= found->second.size;
  _entries.erase(found);
}

void TNMempool::removeTransactionsInBlock(const TNBlock& block) {
  for (const TNTransactionRef& tx : block.transactions()) {
    // Removing the block's own transaction first drops its claims, so any claim still found on one
    // of its inputs belongs to a different, conflicting transaction.
    removeTxid(tx->txid());
    for (const TNTxInput& input : tx->inputs()) {
      auto claim = _spentBy.find(input.outpoint);
      // A pooled transaction that spends what the block spends can never be mined now. Copy the
      // txid: removing the entry erases the very map slot it is read from.
      if (claim != _spentBy.end()) {
        TNHash256 conflicting = claim->second;
        removeTxid(conflicting);
      }
    }
  }
}

void TNMempool::clear() {
  _entries.clear();
  _spentBy.clear();
  _coins.clear();
  _spent.clear();
  _totalBytes = 0;
}

std::vector<TNMempoolEntry> TNMempool::entriesByFeeRateDescending() const {
  std::vector<TNMempoolEntry> sorted;
  sorted.reserve(_entries.size());
  for (const auto& [txid, entry] : _entries) sorted.push_back(entry);
  // The comparison is exact, so two rates differing only by rounding do not count as a tie.
  std::sort(sorted.begin(), sorted.end(), [](const TNMempoolEntry& a, const TNMempoolEntry& b) {
    double rateA = a.feeRate();
    double rateB = b.feeRate();
    if (rateA == rateB) return a.added < b.added;
    return rateA > rateB;
  });
  return sorted;
}

std::vector<TNMempoolEntry> TNMempool::entriesOldestFirst() const {
  // Starting from fee-rate order and sorting stably keeps that order among entries added at the
  // same instant.
  std::vector<TNMempoolEntry> entries = entriesByFeeRateDescending();
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const TNMempoolEntry& a, const TNMempoolEntry& b) { return a.added < b.added; });
  return entries;
}
