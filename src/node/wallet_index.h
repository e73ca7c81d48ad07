// TNWalletIndex: the wallet's confirmed coins and its confirmed history, kept up to date as blocks
// join the active chain, so that balances, coin choice and history cost what they return rather
// than what the chain's length costs. The node owns one and uses it on its state queue
// (wallet_services.cpp): it builds it once for a set of keys (a pass over the active chain),
// connects each new tip's block, adds new keys (which have no past) as they are made, and
// rebuilds after a reorganisation or an import. Pooled transactions are not indexed here: the
// services join them in per call, at the pool's own cost.
//
// It is what grows with the wallet's life, so it is kept small: a coin is one 52-byte record in a
// table addressed by 4-byte slots, and the history takes 8 bytes for each block that moved the
// wallet's coins (up to 16 of its transactions). A history entry's amount is not kept: deltaOf
// works it out again from the transaction and the outputs it spent, which the chain still has.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "consensus/utxo.h"
#include "core/block.h"
#include "core/bytes.h"

// One confirmed transaction that moved the wallet's coins. Its time is its block's.
struct TNWalletHistoryEntry {
  uint32_t height = 0;
  uint32_t position = 0;  // of the transaction in its block; 0 is the coinbase
  bool coinbase() const { return position == 0; }
  bool operator==(const TNWalletHistoryEntry&) const = default;
};

// The output an input spent, wherever it is now; null when it cannot be found.
using TNSpentOutputLookup = std::function<const TNTxOutput*(const TNOutPoint& outpoint)>;

// The timestamp of the active-chain block at a height the index has connected.
using TNBlockTimeAt = std::function<int64_t(uint32_t height)>;

class TNWalletIndex {
 public:
  // Empty, for no keys, with no block connected.
  TNWalletIndex() = default;

  // Starts over for `pkhs` with no block connected; `blockTime` orders the history.
  void reset(std::set<TNBytes> pkhs, TNBlockTimeAt blockTime = {});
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
  // `visit` answers false, passing over those `skip` (when given) answers true for before their
  // entry is made.
  void forEachCoinOldestFirst(
      const std::function<bool(const TNOutPoint&, const TNUTXOEntry&)>& visit,
      const std::function<bool(const TNOutPoint&)>& skip = {}) const;
  size_t coinCount() const { return _liveCount; }

  // Visits the confirmed history newest first by block time (equal times in reverse chain order)
  // until `visit` answers false.
  void forEachHistoryEntryNewestFirst(
      const std::function<bool(const TNWalletHistoryEntry&)>& visit) const;
  // Bits the wallet's keys gain from `tx` minus the bits of theirs it spends: what the transaction
  // moved when it was connected, as long as the keys are the same. Nothing when an output it
  // spent cannot be found (its block could not be read): whose it was is then unknown.
  std::optional<int64_t> deltaOf(const TNTransaction& tx,
                                 const TNSpentOutputLookup& spentOutput) const;

 private:
  // Four-byte aligned, so that 52 bytes need no padding.
  struct Coin {
    TNHash256 txid;
    uint32_t index;
    uint32_t height;
    uint32_t amountLow;
    uint32_t amountHigh;
    uint32_t keyAndFlags;  // index into _keyHashes, then the two flags in the top bits

    static constexpr uint32_t kCoinbase = 1u << 31;
    static constexpr uint32_t kSpent = 1u << 30;
    static Coin make(const TNOutPoint& outpoint, uint32_t height, uint64_t amount, uint32_t key,
                     bool coinbase);
    TNOutPoint outpoint() const { return TNOutPoint{txid, index}; }
    bool matches(const TNOutPoint& outpoint) const {
      return index == outpoint.index && txid == outpoint.txid;
    }
    uint64_t amount() const { return uint64_t{amountHigh} << 32 | amountLow; }
    uint32_t key() const { return keyAndFlags & ~(kCoinbase | kSpent); }
    bool coinbase() const { return (keyAndFlags & kCoinbase) != 0; }
    bool spent() const { return (keyAndFlags & kSpent) != 0; }
  };
  static_assert(sizeof(Coin) == 52);
  // The transactions of one block that moved the wallet's coins: bit i of `positions` stands for
  // the transaction at firstPosition + i (firstPosition a multiple of 16).
  struct HistoryRun {
    uint32_t height;
    uint16_t firstPosition;
    uint16_t positions;
  };
  void addCoin(const Coin& coin);
  // Places the runs of the block just connected, made in chain order, by their block's time.
  void addHistory(const std::vector<HistoryRun>& runs, int64_t time);
  // Marks the coin at `outpoint` spent; false when it is not a wallet coin.
  bool spendCoin(const TNOutPoint& outpoint);
  uint32_t keyNumber(const TNBytes& pkh);
  TNUTXOEntry entryFor(const Coin& coin) const;
  // The slot of `outpoint` in _slots, or of the empty slot where it would go.
  size_t slotFor(const TNOutPoint& outpoint) const;
  // Drops spent records from _coins and rebuilds the slots for the survivors.
  void compact();
  void rebuildSlots(size_t capacity);

  std::set<TNBytes> _pkhs;
  TNBlockTimeAt _blockTime;
  bool _built = false;
  std::optional<uint32_t> _height;
  std::vector<TNBytes> _keyHashes;
  std::map<TNBytes, uint32_t> _keyNumbers;
  // Coins in the order they were made; spent ones stay (marked) until compacted. _firstLive skips
  // the spent ones at the front, where coins are mostly spent.
  std::vector<Coin> _coins;
  size_t _firstLive = 0;
  size_t _liveCount = 0;
  // Open addressing over _coins: 1 + the record's position, 0 for an empty slot. At most 70 % used,
  // probed linearly; a spent coin leaves its slot until compaction.
  std::vector<uint32_t> _slots;
  // Unspent coinbase coins by height, only for heights that may still be immature.
  std::map<uint32_t, uint64_t> _recentCoinbase;
  uint64_t _total = 0;
  // Oldest first by block time (equal times in chain order).
  std::vector<HistoryRun> _history;
};
