/*
 * Stores an 8-byte txid prefix and a height in each slot of a linear-probing table whose size
 * stays a power of two, so `key & mask` is the home slot. insert grows the table before use would
 * pass 70 %, and nothing is ever removed, so a lookup can stop at the first empty slot.
 */
#include "consensus/tx_index.h"

#include <algorithm>
#include <cstring>
#include <utility>

uint64_t TNTxIndex::keyOf(const TNHash256& txid) {
  uint64_t key;
  std::memcpy(&key, txid.data(), sizeof key);
  return key;
}

void TNTxIndex::grow(size_t capacity) {
  std::vector<Slot> old = std::move(_slots);
  _slots.assign(capacity, Slot{});
  const size_t mask = capacity - 1;
  for (const Slot& slot : old) {
    if (!slot.used) continue;
    size_t at = slot.key & mask;
    while (_slots[at].used) at = (at + 1) & mask;
    _slots[at] = slot;
  }
}

void TNTxIndex::reserve(size_t count) {
  size_t capacity = 16;
  while (capacity * 7 < count * 10) capacity *= 2;
  if (capacity > _slots.size()) grow(capacity);
}

void TNTxIndex::insert(const TNHash256& txid, uint32_t height) {
  // Growth comes first: at 16 slots the 12th record (120 > 112) doubles the table to 32.
  if (_slots.empty() || (_size + 1) * 10 > _slots.size() * 7) {
    grow(std::max<size_t>(16, _slots.size() * 2));
  }
  const uint64_t key = keyOf(txid);
  const size_t mask = _slots.size() - 1;
  size_t at = key & mask;
  // Probing keeps records of one key in insertion order: each lands after the earlier ones.
  while (_slots[at].used) at = (at + 1) & mask;
  _slots[at] = Slot{key, height, 1};
  _size++;
}

std::vector<uint32_t> TNTxIndex::heightsFor(const TNHash256& txid) const {
  std::vector<uint32_t> heights;
  if (_slots.empty()) return heights;
  const uint64_t key = keyOf(txid);
  const size_t mask = _slots.size() - 1;
  for (size_t at = key & mask; _slots[at].used; at = (at + 1) & mask) {
    if (_slots[at].key == key) heights.push_back(_slots[at].height);
  }
  return heights;
}

bool TNTxIndex::operator==(const TNTxIndex& other) const {
  auto records = [](const TNTxIndex& index) {
    std::vector<std::pair<uint64_t, uint32_t>> all;
    all.reserve(index._size);
    for (const Slot& slot : index._slots) {
      if (slot.used) all.emplace_back(slot.key, slot.height);
    }
    std::sort(all.begin(), all.end());
    return all;
  };
  return _size == other._size && records(*this) == records(other);
}
