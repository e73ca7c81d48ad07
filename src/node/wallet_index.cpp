#include "node/wallet_index.h"

#include <algorithm>

#include "consensus/rules.h"

namespace {

constexpr size_t kMinimumSlots = 16;
// Spent records are dropped once they are one for every sixteen live ones (and the table is not
// tiny): the records stay within 1.0625 times the live coins, and each record is moved a bounded
// number of times on average.
constexpr size_t kCompactAbove = 1024;
constexpr size_t kLivePerSpentRecord = 16;
constexpr uint32_t kPositionsPerRun = 16;

// Slots for `records` records: at most 70 % used, and rebuilt to half use when that is passed.
bool slotsFull(size_t records, size_t slots) { return 10 * records > 7 * slots; }
size_t slotCountFor(size_t records) { return std::max(kMinimumSlots, 2 * records); }

// A hash spread over any table size (not only powers of two), from its high bits.
size_t homeSlot(const TNOutPoint& outpoint, size_t slots) {
  return static_cast<size_t>((static_cast<unsigned __int128>(TNOutPointHash()(outpoint)) * slots) >>
                             64);
}

}  // namespace

TNWalletIndex::Coin TNWalletIndex::Coin::make(const TNOutPoint& outpoint, uint32_t height,
                                              uint64_t amount, uint32_t key, bool coinbase) {
  return Coin{outpoint.txid,
              outpoint.index,
              height,
              static_cast<uint32_t>(amount),
              static_cast<uint32_t>(amount >> 32),
              key | (coinbase ? kCoinbase : 0)};
}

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
  const size_t slots = _slots.size();
  size_t slot = homeSlot(outpoint, slots);
  // A spent record keeps its slot until compaction; a coin made again at the same outpoint (a
  // repeated txid) is a new record further along.
  while (_slots[slot] != 0) {
    const Coin& coin = _coins[_slots[slot] - 1];
    if (!coin.spent() && coin.matches(outpoint)) return slot;
    if (++slot == slots) slot = 0;
  }
  return slot;
}

void TNWalletIndex::rebuildSlots(size_t capacity) {
  // A new vector, so that a smaller table gives the larger one's memory back.
  _slots = std::vector<uint32_t>(capacity, 0);
  for (size_t i = 0; i < _coins.size(); i++) {
    if (_coins[i].spent()) continue;
    size_t slot = homeSlot(_coins[i].outpoint(), capacity);
    while (_slots[slot] != 0) {
      if (++slot == capacity) slot = 0;
    }
    _slots[slot] = static_cast<uint32_t>(i + 1);
  }
}

void TNWalletIndex::compact() {
  std::vector<Coin> live;
  live.reserve(_liveCount);
  for (size_t i = _firstLive; i < _coins.size(); i++) {
    if (!_coins[i].spent()) live.push_back(_coins[i]);
  }
  // A new vector rather than erasing in place: the old one's memory goes back as a whole.
  _coins = std::move(live);
  _firstLive = 0;
  rebuildSlots(slotCountFor(_coins.size()));
}

void TNWalletIndex::addCoin(const Coin& coin) {
  // Slots hold live and spent records alike.
  if (slotsFull(_coins.size() + 1, _slots.size())) rebuildSlots(slotCountFor(_coins.size() + 1));
  _slots[slotFor(coin.outpoint())] = static_cast<uint32_t>(_coins.size() + 1);
  _coins.push_back(coin);
  _liveCount++;
  _total += coin.amount();
  if (coin.coinbase()) _recentCoinbase[coin.height] += coin.amount();
}

bool TNWalletIndex::spendCoin(const TNOutPoint& outpoint) {
  if (_slots.empty()) return false;
  uint32_t record = _slots[slotFor(outpoint)];
  if (record == 0) return false;
  Coin& coin = _coins[record - 1];
  coin.keyAndFlags |= Coin::kSpent;
  _liveCount--;
  _total -= coin.amount();
  if (coin.coinbase()) {
    auto recent = _recentCoinbase.find(coin.height);
    if (recent != _recentCoinbase.end() && (recent->second -= coin.amount()) == 0) {
      _recentCoinbase.erase(recent);
    }
  }
  // Coins are mostly spent oldest first: step over the spent ones at the front at once.
  while (_firstLive < _coins.size() && _coins[_firstLive].spent()) _firstLive++;
  return true;
}

void TNWalletIndex::connectBlock(const TNBlock& block, uint32_t height) {
  const std::vector<TNTransactionRef>& transactions = block.transactions();
  std::vector<HistoryRun> runs;
  for (uint32_t t = 0; t < transactions.size(); t++) {
    const TNTransaction& tx = *transactions[t];
    bool involved = false;
    if (!tx.isCoinbase()) {
      for (const TNTxInput& input : tx.inputs()) {
        if (spendCoin(input.outpoint)) involved = true;
      }
    }
    const std::vector<TNTxOutput>& outputs = tx.outputs();
    for (uint32_t n = 0; n < outputs.size(); n++) {
      if (_pkhs.count(outputs[n].pubKeyHash) == 0) continue;
      addCoin(Coin::make(TNOutPoint{tx.txid(), n}, height, outputs[n].amount,
                         keyNumber(outputs[n].pubKeyHash), tx.isCoinbase()));
      involved = true;
    }
    if (!involved) continue;
    const uint32_t first = t - t % kPositionsPerRun;
    if (runs.empty() || runs.back().firstPosition != first) {
      runs.push_back(HistoryRun{height, static_cast<uint16_t>(first), 0});
    }
    runs.back().positions |= static_cast<uint16_t>(1u << (t - first));
  }
  if (!runs.empty()) addHistory(runs, block.header().timestamp);
  _height = height;
  if (_coins.size() > kCompactAbove &&
      _coins.size() - _liveCount > _liveCount / kLivePerSpentRecord) {
    compact();
  }
  // Coinbase coins that a block after this one can spend are mature for good on this chain.
  while (!_recentCoinbase.empty() &&
         TNCoinbaseSpendableHeight(_recentCoinbase.begin()->first) <= height + 1) {
    _recentCoinbase.erase(_recentCoinbase.begin());
  }
}

void TNWalletIndex::addHistory(const std::vector<HistoryRun>& runs, int64_t time) {
  // Block times mostly grow; an earlier one goes before the later entries it precedes.
  auto place = _history.end();
  if (!_history.empty() && _blockTime && _blockTime(_history.back().height) > time) {
    place = std::upper_bound(_history.begin(), _history.end(), time,
                             [this](int64_t time, const HistoryRun& other) {
                               return time < _blockTime(other.height);
                             });
  }
  _history.insert(place, runs.begin(), runs.end());
}

void TNWalletIndex::forEachHistoryEntryNewestFirst(
    const std::function<bool(const TNWalletHistoryEntry&)>& visit) const {
  for (auto run = _history.rbegin(); run != _history.rend(); ++run) {
    for (uint32_t bit = kPositionsPerRun; bit-- > 0;) {
      if ((run->positions & (1u << bit)) == 0) continue;
      if (!visit(TNWalletHistoryEntry{run->height, run->firstPosition + bit})) return;
    }
  }
}

std::optional<int64_t> TNWalletIndex::deltaOf(const TNTransaction& tx,
                                              const TNSpentOutputLookup& spentOutput) const {
  int64_t delta = 0;
  if (!tx.isCoinbase()) {
    for (const TNTxInput& input : tx.inputs()) {
      const TNTxOutput* spent = spentOutput(input.outpoint);
      if (!spent) return std::nullopt;
      if (owns(spent->pubKeyHash)) delta -= static_cast<int64_t>(spent->amount);
    }
  }
  for (const TNTxOutput& output : tx.outputs()) {
    if (owns(output.pubKeyHash)) delta += static_cast<int64_t>(output.amount);
  }
  return delta;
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
  return TNUTXOEntry::entryWithAmount(coin.amount(), _keyHashes[coin.key()], coin.height,
                                      coin.coinbase());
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
    if (coin.spent()) continue;
    const TNOutPoint outpoint = coin.outpoint();
    if (skip && skip(outpoint)) continue;
    if (!visit(outpoint, entryFor(coin))) return;
  }
}
