// TNTxIndex: which active-chain block holds a transaction, kept small enough for chains of
// millions of transactions: the first 8 bytes of each txid (txids are uniformly distributed) and
// the height of its block, 16 bytes a transaction in an open-addressing table. Two txids that
// share those bytes both stay, so a lookup gives candidate heights and the caller checks their
// blocks. The chain state fills it as blocks connect (chain_state.h) and answers
// transactionForTxid with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/hash.h"

class TNTxIndex {
 public:
  // Records that the block at `height` holds `txid`.
  void insert(const TNHash256& txid, uint32_t height);
  // The heights of the blocks that may hold `txid`, oldest record first.
  std::vector<uint32_t> heightsFor(const TNHash256& txid) const;
  size_t size() const { return _size; }
  void reserve(size_t count);
  // The same records, whatever their order in the table.
  bool operator==(const TNTxIndex& other) const;

 private:
  struct Slot {
    uint64_t key = 0;
    uint32_t height = 0;
    uint32_t used = 0;
  };
  static uint64_t keyOf(const TNHash256& txid);
  void grow(size_t capacity);

  std::vector<Slot> _slots;  // a power of two in size, at most 70 % used
  size_t _size = 0;
};
