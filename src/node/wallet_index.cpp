#include "node/wallet_index.h"

#include <algorithm>

#include "consensus/rules.h"

namespace {

constexpr size_t kMinimumSlots = 16;
// Spent records are dropped once they are this many for every four live ones (and the table is
// not tiny): the records stay within 1.25 times the live coins, and each record is moved a
// bounded number of times on average.
constexpr size_t kCompactAbove = 1024;

size_t slotCountFor(size_t coins) {
  size_t count = kMinimumSlots;
  while (count < 2 * coins) count *= 2;
  return count;
}

}  // namespace

void TNWalletIndex::reset(std::set<TNBytes> pkhs, TNBlockTimeAt blockTime) {
  *this = TNWalletIndex();
  _pkhs = std::move(pkhs);
  _blockTime = std::move(blockTime);
}

uint32_t TNWalletIndex::keyNumber(const TNBytes& pkh) {
  auto [found, inserted] = _keyNumbers.emplace(pkh, static_cast<uint32_t>(_keyHashes.size()));
  if (inserted) _keyHashes.push_back(pkh);
  return found->second;
}

size_t TNWalletIndex::slotFor(const TNOutPoint& outpoint) const {
  const size_t mask = _slots.size() - 1;
  size_t slot = TNOutPointHash()(outpoint) & mask;
  // A spent record keeps its slot until compaction; a coin made again at the same outpoint (a
  // repeated txid) is a new record further along.
  while (_slots[slot] != 0) {
    const Coin& coin = _coins[_slots[slot] - 1];
    if (!coin.spent && coin.outpoint == outpoint) return slot;
    slot = (slot + 1) & mask;
  }
  return slot;
}

void TNWalletIndex::rebuildSlots(size_t capacity) {
  // A new vector, so that a smaller table gives the larger one's memory back.
  _slots = std::vector<uint32_t>(capacity, 0);
  const size_t mask = capacity - 1;
  for (size_t i = 0; i < _coins.size(); i++) {
    if (_coins[i].spent) continue;
    size_t slot = TNOutPointHash()(_coins[i].outpoint) & mask;
    while (_slots[slot] != 0) slot = (slot + 1) & mask;
    _slots[slot] = static_cast<uint32_t>(i + 1);
  }
}

void TNWalletIndex::compact() {
  std::vector<Coin> live;
  live.reserve(_liveCount);
  for (size_t i = _firstLive; i < _coins.size(); i++) {
    if (!_coins[i].spent) live.push_back(_coins[i]);
  }
  // A new vector rather than erasing in place: the old one's memory goes back as a whole.
  _coins = std::move(live);
  _firstLive = 0;
  rebuildSlots(slotCountFor(_coins.size()));
}

void TNWalletIndex::addCoin(const Coin& coin) {
  // Slots hold live and spent records alike; keep them at most half full.
  if (2 * (_coins.size() + 1) > _slots.size()) rebuildSlots(slotCountFor(_coins.size() + 1));
  _slots[slotFor(coin.outpoint)] = static_cast<uint32_t>(_coins.size() + 1);
  _coins.push_back(coin);
  _liveCount++;
  _total += coin.amount;
  if (coin.coinbase) _recentCoinbase[coin.height] += coin.amount;
}

std::optional<uint64_t> TNWalletIndex::spendCoin(const TNOutPoint& outpoint) {
  if (_slots.empty()) return std::nullopt;
  uint32_t record = _slots[slotFor(outpoint)];
  if (record == 0) return std::nullopt;
  Coin& coin = _coins[record - 1];
  coin.spent = true;
  _liveCount--;
  _total -= coin.amount;
  if (coin.coinbase) {
    auto recent = _recentCoinbase.find(coin.height);
    if (recent != _recentCoinbase.end() && (recent->second -= coin.amount) == 0) {
      _recentCoinbase.erase(recent);
    }
  }
  // Coins are mostly spent oldest first: step over the spent ones at the front at once.
  while (_firstLive < _coins.size() && _coins[_firstLive].spent) _firstLive++;
  return coin.amount;
}

void TNWalletIndex::connectBlock(const TNBlock& block, uint32_t height) {
  const std::vector<TNTransactionRef>& transactions = block.transactions();
  const int64_t time = block.header().timestamp;
  for (uint32_t t = 0; t < transactions.size(); t++) {
    const TNTransaction& tx = *transactions[t];
    int64_t delta = 0;
    bool involved = false;
    if (!tx.isCoinbase()) {
      for (const TNTxInput& input : tx.inputs()) {
        if (std::optional<uint64_t> amount = spendCoin(input.outpoint)) {
          delta -= static_cast<int64_t>(*amount);
          involved = true;
        }
      }
    }
    const std::vector<TNTxOutput>& outputs = tx.outputs();
    for (uint32_t n = 0; n < outputs.size(); n++) {
      if (_pkhs.count(outputs[n].pubKeyHash) == 0) continue;
      addCoin(Coin{TNOutPoint{tx.txid(), n}, height, outputs[n].amount,
                   keyNumber(outputs[n].pubKeyHash), tx.isCoinbase(), false});
      delta += static_cast<int64_t>(outputs[n].amount);
      involved = true;
    }
    if (!involved) continue;
    TNWalletHistoryEntry entry{height, t, delta};
    // Block times mostly grow; an earlier one goes before the later entries it precedes.
    auto place = _history.end();
    if (!_history.empty() && _blockTime && _blockTime(_history.back().height) > time) {
      place = std::upper_bound(_history.begin(), _history.end(), time,
                               [this](int64_t time, const TNWalletHistoryEntry& other) {
                                 return time < _blockTime(other.height);
                               });
    }
    _history.insert(place, entry);
  }
  _height = height;
  if (_coins.size() > kCompactAbove && _coins.size() - _liveCount > _liveCount / 4) compact();
  // Coinbase coins that a block after this one can spend are mature for good on this chain.
  while (!_recentCoinbase.empty() &&
         TNCoinbaseSpendableHeight(_recentCoinbase.begin()->first) <= height + 1) {
    _recentCoinbase.erase(_recentCoinbase.begin());
  }
}

uint64_t TNWalletIndex::immatureAt(uint32_t nextHeight) const {
  uint64_t immature = 0;
  for (auto it = _recentCoinbase.rbegin(); it != _recentCoinbase.rend(); ++it) {
    if (TNCoinbaseSpendableHeight(it->first) <= nextHeight) break;
    immature += it->second;
  }
  return immature;
}

TNUTXOEntry TNWalletIndex::entryFor(const Coin& coin) const {
  return TNUTXOEntry::entryWithAmount(coin.amount, _keyHashes[coin.key], coin.height,
                                      coin.coinbase);
}

std::optional<TNUTXOEntry> TNWalletIndex::coin(const TNOutPoint& outpoint) const {
  if (_slots.empty()) return std::nullopt;
  uint32_t record = _slots[slotFor(outpoint)];
  if (record == 0) return std::nullopt;
  return entryFor(_coins[record - 1]);
}

void TNWalletIndex::forEachCoinOldestFirst(
    const std::function<bool(const TNOutPoint&, const TNUTXOEntry&)>& visit,
    const std::function<bool(const TNOutPoint&)>& skip) const {
  for (size_t i = _firstLive; i < _coins.size(); i++) {
    const Coin& coin = _coins[i];
    if (coin.spent || (skip && skip(coin.outpoint))) continue;
    if (!visit(coin.outpoint, entryFor(coin))) return;
  }
}
