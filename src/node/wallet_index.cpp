#include "node/wallet_index.h"

#include <algorithm>

#include "consensus/rules.h"

void TNWalletIndex::reset(std::set<TNBytes> pkhs) {
  *this = TNWalletIndex();
  _pkhs = std::move(pkhs);
}

uint32_t TNWalletIndex::keyNumber(const TNBytes& pkh) {
  auto [found, inserted] = _keyNumbers.emplace(pkh, static_cast<uint32_t>(_keyHashes.size()));
  if (inserted) _keyHashes.push_back(pkh);
  return found->second;
}

void TNWalletIndex::addCoin(const TNOutPoint& outpoint, const Coin& coin) {
  _coins[outpoint] = coin;
  _order.emplace_back(coin.height, outpoint);
  _total += coin.amount;
  if (coin.coinbase) _recentCoinbase[coin.height] += coin.amount;
}

bool TNWalletIndex::live(const std::pair<uint32_t, TNOutPoint>& made) const {
  auto found = _coins.find(made.second);
  return found != _coins.end() && found->second.height == made.first;
}

std::optional<uint64_t> TNWalletIndex::spendCoin(const TNOutPoint& outpoint) {
  auto found = _coins.find(outpoint);
  if (found == _coins.end()) return std::nullopt;
  const Coin coin = found->second;
  _coins.erase(found);
  _total -= coin.amount;
  if (coin.coinbase) {
    auto recent = _recentCoinbase.find(coin.height);
    if (recent != _recentCoinbase.end() && (recent->second -= coin.amount) == 0) {
      _recentCoinbase.erase(recent);
    }
  }
  // Coins are mostly spent oldest first: step over the spent ones at the front at once.
  while (_firstLive < _order.size() && !live(_order[_firstLive])) _firstLive++;
  return coin.amount;
}

void TNWalletIndex::connectBlock(const TNBlock& block, uint32_t height) {
  const std::vector<TNTransactionRef>& transactions = block.transactions();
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
      addCoin(TNOutPoint{tx.txid(), n},
              Coin{outputs[n].amount, height, keyNumber(outputs[n].pubKeyHash), tx.isCoinbase()});
      delta += static_cast<int64_t>(outputs[n].amount);
      involved = true;
    }
    if (!involved) continue;
    TNWalletHistoryEntry entry{height, t, block.header().timestamp, delta, tx.isCoinbase()};
    // Block times mostly grow; an earlier one goes before the later entries it precedes.
    auto place = std::upper_bound(
        _history.begin(), _history.end(), entry.time,
        [](int64_t time, const TNWalletHistoryEntry& other) { return time < other.time; });
    _history.insert(place, entry);
  }
  _height = height;
  // Coinbase coins that a block after this one can spend are mature for good on this chain.
  while (!_recentCoinbase.empty() &&
         TNCoinbaseSpendableHeight(_recentCoinbase.begin()->first) <= height + 1) {
    _recentCoinbase.erase(_recentCoinbase.begin());
  }
  if (_order.size() > 1024 && _coins.size() < _order.size() / 2) compactOrder();
}

uint64_t TNWalletIndex::immatureAt(uint32_t nextHeight) const {
  uint64_t immature = 0;
  for (auto it = _recentCoinbase.rbegin(); it != _recentCoinbase.rend(); ++it) {
    if (TNCoinbaseSpendableHeight(it->first) <= nextHeight) break;
    immature += it->second;
  }
  return immature;
}

std::optional<TNUTXOEntry> TNWalletIndex::coin(const TNOutPoint& outpoint) const {
  auto found = _coins.find(outpoint);
  if (found == _coins.end()) return std::nullopt;
  const Coin& coin = found->second;
  return TNUTXOEntry::entryWithAmount(coin.amount, _keyHashes[coin.key], coin.height,
                                      coin.coinbase);
}

void TNWalletIndex::forEachCoinOldestFirst(
    const std::function<bool(const TNOutPoint&, const TNUTXOEntry&)>& visit) const {
  for (size_t i = _firstLive; i < _order.size(); i++) {
    const auto& [height, outpoint] = _order[i];
    auto found = _coins.find(outpoint);
    if (found == _coins.end() || found->second.height != height) continue;  // spent
    const Coin& coin = found->second;
    if (!visit(outpoint, TNUTXOEntry::entryWithAmount(coin.amount, _keyHashes[coin.key],
                                                      coin.height, coin.coinbase))) {
      return;
    }
  }
}

void TNWalletIndex::compactOrder() {
  std::vector<std::pair<uint32_t, TNOutPoint>> live;
  live.reserve(_coins.size());
  for (size_t i = _firstLive; i < _order.size(); i++) {
    if (this->live(_order[i])) live.push_back(_order[i]);
  }
  _order = std::move(live);
  _firstLive = 0;
}
