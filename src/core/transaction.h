// Transactions: outpoints, inputs, outputs, the one wire encoding, the txid, the per-input
// signature hash that wallets sign and validation verifies, and coinbase construction and
// recognition. Validation rules do not belong here (consensus/validation.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/codec.h"

constexpr uint64_t TNMaxTxInOutCount = 4096;
constexpr uint64_t TNMaxScriptItemLength = 520;  // public key or signature field
constexpr size_t TNMaxTransactionSize = 102400;
constexpr uint32_t TNCoinbaseOutputIndex = 0xFFFFFFFF;

// The output a transaction input spends: txid (internal byte order) and output index.
struct TNOutPoint {
  TNHash256 txid{};
  uint32_t index = 0;

  static TNOutPoint outPointWithTxid(TNByteView txid, uint32_t index);
  bool operator==(const TNOutPoint&) const = default;
  // "<txid in display order>:<index>", as validation messages show it.
  std::string description() const;
};

struct TNOutPointHash {
  // Txids are uniformly distributed already; their first eight bytes make a good table hash.
  size_t operator()(const TNOutPoint& outPoint) const noexcept {
    uint64_t txidBits;
    std::memcpy(&txidBits, outPoint.txid.data(), sizeof txidBits);
    return static_cast<size_t>(uint64_t{outPoint.index} * 0x9E3779B97F4A7C15ull ^ txidBits);
  }
};

struct TNTxInput {
  TNOutPoint outpoint;
  TNBytes publicKey;  // 65-byte public key; the payload for a coinbase input
  TNBytes signature;  // DER signature; empty for a coinbase input

  static TNTxInput inputWithOutpoint(const TNOutPoint& outpoint) {
    return TNTxInput{outpoint, {}, {}};
  }
};

struct TNTxOutput {
  uint64_t amount = 0;
  TNBytes pubKeyHash;

  static TNTxOutput outputWithAmount(uint64_t amount, TNByteView pubKeyHash) {
    return TNTxOutput{amount, TNBytes(pubKeyHash.begin(), pubKeyHash.end())};
  }
  bool operator==(const TNTxOutput&) const = default;
};

class TNTransaction;
using TNTransactionRef = std::shared_ptr<TNTransaction>;

// A transaction is mutable while it is built (templates, wallet sends) and treated as immutable
// once it sits in a block, the mempool or the chain state. The txid is memoised: code that changes
// a transaction after reading its txid calls invalidateCache() before reading it again.
class TNTransaction {
 public:
  enum SerializeMode : int32_t { wire = 0, signing = 1 };

  uint32_t version() const { return _version; }
  void setVersion(uint32_t version) { _version = version; }
  std::vector<TNTxInput>& inputs() { return _inputs; }
  const std::vector<TNTxInput>& inputs() const { return _inputs; }
  std::vector<TNTxOutput>& outputs() { return _outputs; }
  const std::vector<TNTxOutput>& outputs() const { return _outputs; }

  // Mode wire: the wire form (the other arguments are ignored). Mode signing: the form whose hash
  // input signingIndex signs, committing to the spent output's amount and pkh.
  TNBytes serializeMode(SerializeMode mode, uint64_t signingIndex, uint64_t spentAmount,
                        TNByteView spentPKH) const;
  TNBytes serialize() const { return serializeMode(wire, 0, 0, {}); }
  void serializeTo(TNByteWriter& writer) const;
  uint64_t serializedSize() const;

  const TNHash256& txid() const;
  std::string txidHex() const;
  void invalidateCache() { _cachedTxid.reset(); }

  // The digest input k signs; nothing when k is out of range or the pkh is not 20 bytes.
  std::optional<TNHash256> sighashForInput(uint64_t index, uint64_t spentAmount,
                                           TNByteView spentPubKeyHash) const;
  // One input spending the null outpoint (32 zero bytes, index 0xFFFFFFFF).
  bool isCoinbase() const;

  // Parses one transaction; the reader stands just after it. Nothing for any malformed input.
  static TNTransactionRef transactionFromReader(TNByteReader& reader);
  // Parses a byte string holding exactly one transaction (at most 102,400 bytes).
  static TNTransactionRef transactionFromData(TNByteView data);
  // Coinbase paying reward to pubKeyHash; its input carries height (4 bytes LE) ‖ extraData.
  static TNTransactionRef coinbaseWithHeight(uint32_t height, uint64_t reward,
                                             TNByteView pubKeyHash, TNByteView extraData = {});

 private:
  uint32_t _version = 1;
  std::vector<TNTxInput> _inputs;
  std::vector<TNTxOutput> _outputs;
  // Derived state, filled on first use; mutable so a const transaction can memoise its id.
  mutable std::optional<TNHash256> _cachedTxid;
};

// The shared 32 zero bytes of the null outpoint.
const TNHash256& TNNullHash();
