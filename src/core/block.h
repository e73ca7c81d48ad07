// Block headers and blocks: the 88-byte header encoding, the block encoding, the block hash and the
// Merkle root over txids. The genesis block is a consensus constant (consensus/genesis.h); block
// validation lives in consensus/chain_state.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/codec.h"
#include "core/transaction.h"

constexpr size_t TNBlockHeaderSize = 88;
constexpr size_t TNMaxBlockSize = 1048576;
constexpr uint64_t TNMaxBlockTransactions = 65536;
constexpr int64_t TNMaxBlockTimestamp = 4102444800;  // 2100-01-01T00:00:00Z

struct TNBlockHeader {
  uint32_t version = 1;
  TNHash256 prevHash{};
  TNHash256 merkleRoot{};
  int64_t timestamp = 0;
  uint32_t bits = 0;
  uint64_t nonce = 0;

  TNBytes serialize() const;
  void serializeTo(TNByteWriter& writer) const;
  // Recomputed on every call: headers keep no cached hash, so the miner may vary the nonce freely.
  TNHash256 blockHash() const;
  // Nothing when the reader runs short or the timestamp is negative or after 2100-01-01.
  static std::optional<TNBlockHeader> headerFromReader(TNByteReader& reader);
};

class TNBlock;
using TNBlockRef = std::shared_ptr<TNBlock>;

class TNBlock {
 public:
  explicit TNBlock(const TNBlockHeader& header) : _header(header) {}

  const TNBlockHeader& header() const { return _header; }
  // The miner varies the nonce and timestamp of its own template before submitting it.
  TNBlockHeader& mutableHeader() { return _header; }
  std::vector<TNTransactionRef>& transactions() { return _transactions; }
  const std::vector<TNTransactionRef>& transactions() const { return _transactions; }

  TNBytes serialize() const;
  // serialize().size(), counted without writing the bytes.
  uint64_t serializedSize() const;
  TNHash256 blockHash() const { return _header.blockHash(); }
  std::string blockHashHex() const;
  TNHash256 computeMerkleRoot() const;

  // Nothing for more than 1,048,576 bytes, a bad header, 0 or more than 65,536 transactions, any
  // bad transaction, or bytes left over.
  static TNBlockRef blockFromData(TNByteView data);

 private:
  TNBlockHeader _header;
  std::vector<TNTransactionRef> _transactions;
};

// Pairs SHA-256d(left ‖ right) level by level, an odd last element paired with itself; empty gives
// zeros.
TNHash256 TNMerkleRoot(std::vector<TNHash256> hashes);
