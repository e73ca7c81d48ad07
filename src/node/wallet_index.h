// TNWalletIndex: the wallet's confirmed coins and its confirmed history, kept up to date as blocks
// join the active chain, so that balances, coin choice and history cost what they return rather
// than what the chain's length costs. The node owns one and uses it on its state queue
// (wallet_services.cpp): it builds it once for a set of keys (a pass over the active chain),
// connects each new tip's block, adds new keys (which have no past) as they are made, and
// rebuilds after a reorganisation or an import. Pooled transactions are not indexed here: the
// services join them in per call, at the pool's own cost.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "consensus/utxo.h"
#include "core/block.h"
#include "core/bytes.h"

// One confirmed transaction that moved the wallet's coins.
struct TNWalletHistoryEntry {
  uint32_t height = 0;
  uint32_t position = 0;  // of the transaction in its block
  int64_t time = 0;       // the block's timestamp
  int64_t delta = 0;      // bits in minus bits out
  bool coinbase = false;
};

class TNWalletIndex {
 public:
  // Empty, for no keys, with no block connected.
  TNWalletIndex() = default;

  // Starts over for `pkhs` with no block connected.
  void reset(std::set<TNBytes> pkhs);
  // Whether the index was built for exactly these keys (and has not been dropped since).
  bool covers(const std::set<TNBytes>& pkhs) const { return _built && pkhs == _pkhs; }
  // Forgets everything; the next use rebuilds.
  void drop() { _built = false; }
  bool built() const { return _built; }
  // The last block connected; nothing before the first.
  std::optional<uint32_t> height() const { return _height; }
  // A key that has never been paid (a fresh random key): indexed without looking back.
  void addKey(const TNBytes& pkh) { _pkhs.insert(pkh); }
  bool owns(TNByteView pkh) const { return _pkhs.count(TNBytes(pkh.begin(), pkh.end())) != 0; }

  // Applies the active-chain block at `height`, whose parent is the last block connected.
  void connectBlock(const TNBlock& block, uint32_t height);
  // Marks the index complete after a build.
  void finishBuild() { _built = true; }

  // Sum of every confirmed coin, mature or not.
  uint64_t total() const { return _total; }
  // Sum of the coinbase coins a block at `nextHeight` could not spend yet.
  uint64_t immatureAt(uint32_t nextHeight) const;
  // The confirmed coin at `outpoint` when it is the wallet's and unspent.
  std::optional<TNUTXOEntry> coin(const TNOutPoint& outpoint) const;
  // Visits confirmed coins oldest first (equal heights in the order they were made) until
  // `visit` answers false.
  void forEachCoinOldestFirst(
      const std::function<bool(const TNOutPoint&, const TNUTXOEntry&)>& visit) const;
  size_t coinCount() const { return _coins.size(); }

  // Confirmed history, oldest first by block time (equal times in chain order).
  const std::vector<TNWalletHistoryEntry>& history() const { return _history; }

 private:
  struct Coin {
    uint64_t amount;
    uint32_t height;
    uint32_t key;  // index into _keyHashes
    bool coinbase;
  };
  void addCoin(const TNOutPoint& outpoint, const Coin& coin);
  // The amount of the coin it removes, or nothing when `outpoint` is not a wallet coin.
  std::optional<uint64_t> spendCoin(const TNOutPoint& outpoint);
  uint32_t keyNumber(const TNBytes& pkh);
  bool live(const std::pair<uint32_t, TNOutPoint>& made) const;
  void compactOrder();

  std::set<TNBytes> _pkhs;
  bool _built = false;
  std::optional<uint32_t> _height;
  std::vector<TNBytes> _keyHashes;
  std::map<TNBytes, uint32_t> _keyNumbers;
  std::unordered_map<TNOutPoint, Coin, TNOutPointHash> _coins;
  // Coins in the order they were made; spent ones stay until compacted (a coin is live while
  // _coins holds it with the same height). _firstLive skips the spent ones at the front.
  std::vector<std::pair<uint32_t, TNOutPoint>> _order;
  size_t _firstLive = 0;
  // Unspent coinbase coins by height, only for heights that may still be immature.
  std::map<uint32_t, uint64_t> _recentCoinbase;
  uint64_t _total = 0;
  std::vector<TNWalletHistoryEntry> _history;
};
