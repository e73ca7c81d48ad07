// Unspent outputs: the UTXO entry, the UTXO view (outpoint → entry) and the consensus amount
// limits. Shared by validation, the chain state, the mempool, the wallet's signing and the snapshot
// file. The rules that judge transactions live in validation.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "core/bytes.h"
#include "core/transaction.h"

inline constexpr char TNChainErrorDomain[] = "Tarnel.Chain";
constexpr uint64_t TNMaxMoney = 2100000000000000;  // 21,000,000 TNL in bits
constexpr uint32_t TNCoinbaseMaturity = 10;
constexpr uint64_t TNBitsPerCoin = 100000000;

// An unspent output as the chain remembers it. Immutable value.
struct TNUTXOEntry {
  uint64_t amount = 0;
  TNBytes pubKeyHash;  // 20 bytes
  uint32_t height = 0;
  bool isCoinbase = false;

  static TNUTXOEntry entryWithAmount(uint64_t amount, TNByteView pkh, uint32_t height,
                                     bool coinbase) {
    return TNUTXOEntry{amount, TNBytes(pkh.begin(), pkh.end()), height, coinbase};
  }
  bool operator==(const TNUTXOEntry&) const = default;
};

struct TNUTXOEntryHash {
  size_t operator()(const TNUTXOEntry& entry) const noexcept {
    uint64_t pkhBits = 0;
    std::memcpy(&pkhBits, entry.pubKeyHash.data(), std::min<size_t>(8, entry.pubKeyHash.size()));
    return static_cast<size_t>(entry.amount ^ pkhBits ^ (uint64_t{entry.height} * 2));
  }
};

using TNUTXOView = std::unordered_map<TNOutPoint, TNUTXOEntry, TNOutPointHash>;
using TNOutPointSet = std::unordered_set<TNOutPoint, TNOutPointHash>;
